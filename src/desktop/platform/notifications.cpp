/*
 * Turns incoming offers into desktop notifications and clicks on them back into accept, decline or
 * show. An offer passes through a chain of asynchronous calls: NameHasOwner, then GetCapabilities
 * unless cached, then Notify, whose answer supplies the id. entries_ maps session ids to that
 * progress, with id 0 meaning no answer yet. An offer can vanish between two steps, so the
 * continuations look its entry up again, and the gone flag tells a late answer to clean up.
 * Signals from the server carry the id and are matched back to a session through sessionOf().
 */
#include "desktop/platform/notifications.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>
#include <cstdio>

#include "desktop/app/desktop_app.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

OfferNotifier::OfferNotifier(DesktopApp& app, QDBusConnection bus, Options options)
    : app_(app), bus_(std::move(bus)), options_(options) {
  connect(&app_, &DesktopApp::incomingOffer, this, &OfferNotifier::onOffer);
  // Offers leave the pending list through the engine, whoever handled them.
  subscription_ = app_.engine().Subscribe([this](const engine::Event& ev) {
    if (const auto* gone = std::get_if<engine::OfferGone>(&ev)) onOfferGone(gone->sessionId);
  });
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(onNotificationClosed(uint, uint)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
               SLOT(onActivationToken(uint, QString)));
  // Another server (or none) takes over: what we know of the old one no longer holds.
  watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
    caps_.reset();
    // Ids of the old server mean nothing to the new one, so entries with an id go. Those still at
    // 0 stay, because the answer handler of a call in flight looks them up.
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->second.id ? entries_.erase(it) : std::next(it);
  });
}

OfferNotifier::~OfferNotifier() {
  // Ends the events before the members the callback uses are torn down.
  subscription_.Detach();
}

std::optional<uint> OfferNotifier::notificationId(const std::string& sessionId) const {
  auto it = entries_.find(sessionId);
  if (it == entries_.end() || it->second.id == 0) return std::nullopt;
  return it->second.id;
}

std::string OfferNotifier::sessionOf(uint id) const {
  for (const auto& [sid, e] : entries_)
    if (e.id == id) return sid;
  return {};
}

void OfferNotifier::onOffer(const engine::PendingOffer& offer) {
  // A repeated event for an offer already tracked would otherwise show a second notification.
  if (app_.closing() || entries_.contains(offer.SessionID)) return;
  // Entered before the first call goes out, so that onOfferGone() can mark an offer that is
  // handled while the bus is still being asked.
  entries_[offer.SessionID] = Entry{};
  // Present = the name has an owner; asked anew for every offer, so a service started later is
  // found and one that went away is not called.
  QDBusMessage ask = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
  ask << kService;
  ++pending_;
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(ask, options_.callTimeoutMs), this);
  // The offer is captured by value, since the reference may be gone by the time the answer comes.
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, offer] {
    w->deleteLater();
    --pending_;
    QDBusPendingReply<bool> reply = *w;
    auto it = entries_.find(offer.SessionID);
    if (it == entries_.end() || it->second.gone) {
      entries_.erase(offer.SessionID);
      return;
    }
    if (reply.isError() || !reply.value()) {
      entries_.erase(it);
      emit unsupported(QString::fromStdString(offer.SessionID));
      return;
    }
    withCapabilities([this, offer](const QStringList& caps) { notify(offer, caps); });
  });
}

void OfferNotifier::withCapabilities(std::function<void(const QStringList&)> then) {
  if (caps_) {
    then(*caps_);
    return;
  }
  QDBusMessage ask =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
  ++pending_;
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(ask, options_.callTimeoutMs), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, then = std::move(then)] {
    w->deleteLater();
    --pending_;
    QDBusPendingReply<QStringList> reply = *w;
    // Without an answer, assume the least: plain text, no actions.
    if (!reply.isError()) caps_ = reply.value();
    // A failed call leaves caps_ unset, so this offer goes out with the least and the next one
    // asks again. Offers that get here before the first answer each send their own
    // GetCapabilities.
    then(reply.isError() ? QStringList() : reply.value());
  });
}

void OfferNotifier::notify(const engine::PendingOffer& offer, const QStringList& caps) {
  // Checked again because GetCapabilities may have taken a round trip since the last look.
  auto it = entries_.find(offer.SessionID);
  if (it == entries_.end() || it->second.gone) {
    entries_.erase(offer.SessionID);
    return;
  }
  const std::string tag = app_.displayLocale();
  const OfferNotificationText text =
      OfferNotificationFor(tag, offer, caps.contains(QStringLiteral("body-markup")));
  // The list alternates key and label. "default" goes out whether or not the server lists actions,
  // while the two buttons need that capability.
  QStringList actions{QStringLiteral("default"), QString()};
  if (caps.contains(QStringLiteral("actions"))) {
    actions << QStringLiteral("accept") << QString::fromStdString(locales::Format(tag, "btnAccept"))
            << QStringLiteral("decline") << QString::fromStdString(locales::Format(tag, "btnDecline"));
  }
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kAppId));
  hints.insert(QStringLiteral("category"), QStringLiteral("transfer"));
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The explicit uint and int give the arguments the D-Bus types Notify expects. 0 replaces no
  // earlier notification, so two offers stand side by side, and -1 leaves the display time to the
  // server.
  call << QStringLiteral("Quornale") << uint(0) << QString::fromLatin1(kAppId) << text.summary << text.body
       << actions << hints << int(-1);
  ++pending_;
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call, options_.callTimeoutMs), this);
  const std::string sid = offer.SessionID;
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, sid] {
    w->deleteLater();
    --pending_;
    QDBusPendingReply<uint> reply = *w;
    auto it = entries_.find(sid);
    // An id of 0 counts as failure too: stored, it would look like an answer still to come.
    if (reply.isError() || reply.value() == 0) {
      if (reply.isError())
        std::fprintf(stderr, "notification failed: %s\n", qPrintable(reply.error().message()));
      if (it != entries_.end()) entries_.erase(it);
      return;
    }
    const uint id = reply.value();
    if (it == entries_.end() || it->second.gone) {
      // The offer was handled while the server was busy: its notification goes at once.
      entries_.erase(sid);
      close(id);
      return;
    }
    it->second.id = id;
    emit notified(QString::fromStdString(sid), id);
  });
}

void OfferNotifier::close(uint id) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
  call << id;
  // Nobody waits for the answer; a lost close leaves a stale notification whose actions find no
  // offer and do nothing.
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call, options_.callTimeoutMs), this);
  connect(w, &QDBusPendingCallWatcher::finished, w, &QObject::deleteLater);
}

void OfferNotifier::closeDelivered() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Without an id there is nothing to close yet. The mark either stops the chain before Notify
    // is sent or makes its answer handler close the notification.
    if (it->second.id == 0) {
      it->second.gone = true;
      ++it;
      continue;
    }
    close(it->second.id);
    it = entries_.erase(it);
  }
}

void OfferNotifier::onOfferGone(const std::string& sessionId) {
  auto it = entries_.find(sessionId);
  if (it == entries_.end()) return;
  if (it->second.id == 0) {
    it->second.gone = true;  // closed once the server names it
    return;
  }
  const uint id = it->second.id;
  // Erased first, so the NotificationClosed that follows finds no session and does nothing.
  entries_.erase(it);
  close(id);
}

void OfferNotifier::onActionInvoked(uint id, const QString& action) {
  // An empty result covers ids that are not ours and offers already gone, so a late click does
  // nothing.
  const std::string sid = sessionOf(id);
  if (sid.empty() || app_.closing()) return;
  if (action == QLatin1String("accept")) {
    AcceptOfferKeepingBoth(app_, sid);
  } else if (action == QLatin1String("decline")) {
    DeclineOffer(app_, sid);
  } else if (action == QLatin1String("default")) {
    // On Wayland only a token handed over by the server lets the window take the focus.
    if (!activationToken_.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken_.toUtf8());
    // Cleared after use so that a later click without a token does not reuse this one.
    activationToken_.clear();
    app_.setActiveTab(QStringLiteral("receive"));
    app_.showWindow();
  } else {
    // An unknown action leaves the notification and its entry as they are.
    return;
  }
  entries_.erase(sid);
  close(id);
}

void OfferNotifier::onNotificationClosed(uint id, uint) {
  // Forgetting the id means that a later OfferGone sends no close for a notification the server
  // has already dropped. The offer itself is not touched.
  const std::string sid = sessionOf(id);
  if (!sid.empty()) entries_.erase(sid);
}

void OfferNotifier::onActivationToken(uint id, const QString& token) {
  // Sent just before ActionInvoked for the same notification.
  if (!sessionOf(id).empty()) activationToken_ = token;
}

}  // namespace quornale::desktop
