#pragma once
// The desktop's appearance settings through xdg-desktop-portal (org.freedesktop.portal.Settings):
// colour scheme, animations, high contrast. Read asynchronously; start-up waits a bounded time
// for the first answers and then goes on without them. Later changes arrive by SettingChanged.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <chrono>
#include <optional>

namespace quornale::desktop {

enum class SchemePreference { None, Dark, Light };

struct PortalValues {
  SchemePreference scheme = SchemePreference::None;
  std::optional<bool> enableAnimations;      // GNOME
  std::optional<double> kdeAnimationFactor;  // KDE: 0 turns animations off
  std::optional<bool> highContrast;

  bool operator==(const PortalValues&) const = default;
};

// The portal's color-scheme value (1 dark, 2 light, anything else none). Accepts the value
// wrapped in one or more D-Bus variants, as portal versions differ in this.
SchemePreference ParseColorScheme(const QVariant& value);
// Unwraps nested D-Bus variants.
QVariant UnwrapPortalValue(const QVariant& value);

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";

class PortalSettings : public QObject {
  Q_OBJECT
 public:
  explicit PortalSettings(QDBusConnection bus, QObject* parent = nullptr);

  // Sends the reads and subscribes to changes; does nothing without a bus connection.
  void Start();
  // Runs the event loop until every read has answered or `bound` has passed. True when all
  // answered in time.
  bool WaitInitial(std::chrono::milliseconds bound);
  bool Answered() const { return pending_ == 0; }

  const PortalValues& Values() const { return values_; }

 signals:
  void Changed();
  void AllAnswered();

 private slots:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  void read(const QString& ns, const QString& key);
  void store(const QString& ns, const QString& key, const QVariant& value);

  QDBusConnection bus_;
  PortalValues values_;
  int pending_ = 0;
  bool started_ = false;
};

}  // namespace quornale::desktop
