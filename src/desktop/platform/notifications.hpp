#pragma once
// A desktop notification for every incoming offer, through the freedesktop notification service
// on the session bus (org.freedesktop.Notifications). Every call is asynchronous with a bounded
// wait, so a service that is missing, slow or broken never holds up the window.
//
// The service counts as present while its name has an owner. Notifications carry the app's name
// "Quornale", its icon and desktop-entry hint (the app id) and the category "transfer"; the body
// "<name> (<size>)" is escaped when the server reads markup in bodies, since the name comes from
// the sender. "default" (a click) brings the window forward on Receive; when the server offers
// actions, "accept" approves keeping both copies of conflicting files and without trusting the
// sender (files are never replaced unseen) and "decline" rejects. A notification is closed when
// its offer leaves the pending list, whichever way it was handled.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <string>

#include "engine/engine.hpp"

class QDBusServiceWatcher;

namespace quornale::desktop {

class DesktopApp;

inline constexpr char kAppId[] = "app.quornale.didizevuvavez";

class OfferNotifier : public QObject {
  Q_OBJECT
 public:
  struct Options {
    int callTimeoutMs = 5000;  // the longest wait for any answer of the service
  };
  OfferNotifier(DesktopApp& app, QDBusConnection bus, Options options);
  OfferNotifier(DesktopApp& app, QDBusConnection bus) : OfferNotifier(app, std::move(bus), Options{}) {}
  ~OfferNotifier() override;

  // The server's notification id of an offer's notification, once it answered.
  std::optional<uint> notificationId(const std::string& sessionId) const;
  // The window came forward, where every offer has its sheet: closes every notification shown
  // (and those whose Notify is still unanswered, once answered).
  void closeDelivered();
  // Calls to the bus that have not been answered yet.
  int pendingCalls() const { return pending_; }

 signals:
  // The service answered a Notify (tests and diagnostics).
  void notified(const QString& sessionId, uint id);
  // The service's presence was checked and found missing (nothing is shown).
  void unsupported(const QString& sessionId);

 private slots:
  void onActionInvoked(uint id, const QString& action);
  void onNotificationClosed(uint id, uint reason);
  void onActivationToken(uint id, const QString& token);

 private:
  struct Entry {
    uint id = 0;        // 0 until the server answered
    bool gone = false;  // the offer left the pending list before the answer
  };
  void onOffer(const engine::PendingOffer& offer);
  void onOfferGone(const std::string& sessionId);
  void withCapabilities(std::function<void(const QStringList&)> then);
  void notify(const engine::PendingOffer& offer, const QStringList& caps);
  void close(uint id);
  std::string sessionOf(uint id) const;

  DesktopApp& app_;
  QDBusConnection bus_;
  Options options_;
  QDBusServiceWatcher* watcher_;
  std::optional<QStringList> caps_;  // cached while the same service owns the name
  std::map<std::string, Entry> entries_;
  QString activationToken_;
  int pending_ = 0;
  engine::Subscription subscription_;
};

}  // namespace quornale::desktop
