/*
 * Reads the desktop's appearance and animation settings from the settings portal and keeps them
 * current. Start() subscribes to SettingChanged and sends four asynchronous reads; answers and
 * later signals both end in store(), which unwraps the value, updates values_ and emits Changed()
 * when something differs. pending_ counts the open reads, and WaitInitial() can wait on it for a
 * bounded time so that the first values are known early.
 */
#include "desktop/platform/portal.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

namespace quornale::desktop {
namespace {

constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
constexpr const char* kGnomeA11y = "org.gnome.desktop.a11y.interface";
constexpr const char* kKdeGlobals = "org.kde.kdeglobals.KDE";

}  // namespace

// Peels variant layers one per pass and stops at the first plain value. A layer may be a decoded
// QDBusVariant or a QDBusArgument still to be read, hence the two branches. A uint 1 wrapped twice
// takes two passes, and the third ends the loop.
QVariant UnwrapPortalValue(const QVariant& value) {
  QVariant v = value;
  // Bounded: a malicious bus peer could nest deeply.
  for (int i = 0; i < 8; ++i) {
    if (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>()) {
      v = qvariant_cast<QDBusVariant>(v).variant();
      continue;
    }
    if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
      const auto arg = qvariant_cast<QDBusArgument>(v);
      if (arg.currentType() == QDBusArgument::VariantType) {
        QDBusVariant inner;
        arg >> inner;
        v = inner.variant();
        continue;
      }
    }
    break;
  }
  return v;
}

SchemePreference ParseColorScheme(const QVariant& value) {
  const QVariant v = UnwrapPortalValue(value);
  bool ok = false;
  const uint n = v.toUInt(&ok);
  const auto id = v.metaType().id();
  // toUInt also converts strings, bools and doubles, so the type is checked too: the text "1"
  // gives None, not Dark.
  const bool integral = id == QMetaType::UInt || id == QMetaType::Int || id == QMetaType::UChar ||
                        id == QMetaType::UShort || id == QMetaType::Short || id == QMetaType::ULongLong ||
                        id == QMetaType::LongLong;
  if (!ok || !integral) return SchemePreference::None;
  if (n == 1) return SchemePreference::Dark;
  if (n == 2) return SchemePreference::Light;
  return SchemePreference::None;
}

PortalSettings::PortalSettings(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {}

void PortalSettings::Start() {
  if (started_ || !bus_.isConnected()) return;
  started_ = true;
  // Subscribed before the reads, so a change made while they are under way is not missed.
  bus_.connect(kPortalService, kPortalPath, kPortalSettings, "SettingChanged", this,
               SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  read(kAppearance, "color-scheme");
  read(kGnomeInterface, "enable-animations");
  read(kGnomeA11y, "high-contrast");
  read(kKdeGlobals, "AnimationDurationFactor");
}

void PortalSettings::read(const QString& ns, const QString& key) {
  // Read (not ReadOne) is what every portal version implements; its value comes wrapped in an
  // extra variant, which UnwrapPortalValue removes.
  QDBusMessage msg = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, "Read");
  msg << ns << key;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg), this);
  ++pending_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, ns, key](QDBusPendingCallWatcher* w) {
    --pending_;
    QDBusPendingReply<QDBusVariant> reply = *w;
    if (!reply.isError()) store(ns, key, reply.argumentAt(0));
    w->deleteLater();
    // Start() sends its reads in one go, before the event loop delivers an answer, so the count
    // reaches 0 after the last one and not between two. The value is already stored by then.
    if (pending_ == 0) emit AllAnswered();
  });
}

bool PortalSettings::WaitInitial(std::chrono::milliseconds bound) {
  if (pending_ == 0) return true;
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  connect(this, &PortalSettings::AllAnswered, &loop, &QEventLoop::quit);
  timer.start(bound);
  // User input waits in the queue during this nested loop. After a timeout the reads go on, and
  // late answers still reach store().
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return pending_ == 0;
}

void PortalSettings::store(const QString& ns, const QString& key, const QVariant& raw) {
  PortalValues next = values_;
  const QVariant v = UnwrapPortalValue(raw);
  if (ns == kAppearance && key == "color-scheme") {
    // An unusable value resets the scheme to None, while the settings below keep their previous
    // value when the type does not fit.
    next.scheme = ParseColorScheme(v);
  } else if (ns == kGnomeInterface && key == "enable-animations") {
    if (v.metaType().id() == QMetaType::Bool) next.enableAnimations = v.toBool();
  } else if (ns == kGnomeA11y && key == "high-contrast") {
    if (v.metaType().id() == QMetaType::Bool) next.highContrast = v.toBool();
  } else if (ns == kKdeGlobals && key == "AnimationDurationFactor") {
    bool ok = false;
    const double f = v.toDouble(&ok);
    if (ok) next.kdeAnimationFactor = f;
  } else {
    // SettingChanged also reports settings we do not follow.
    return;
  }
  if (next == values_) return;
  values_ = next;
  emit Changed();
}

void PortalSettings::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  store(ns, key, value.variant());
}

}  // namespace quornale::desktop
