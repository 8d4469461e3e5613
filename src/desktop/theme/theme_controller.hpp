#pragma once
// Decides between the light and the dark brand palette and gathers the display preferences:
// the user's choice (system, light, dark); for "system" the portal's colour scheme, else the
// lightness of the desktop palette's window colour. Qt 6.4 cannot set an application colour
// scheme, so the choice only switches our own palettes.
#include <QObject>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/portal.hpp"
#include "desktop/theme/palette.hpp"
#include "desktop/theme/preferences.hpp"

namespace quornale::desktop {

enum class ThemeSource { System, Light, Dark };

// Settings' ThemeMode: "dark", "light", anything else follows the system.
ThemeSource ThemeSourceFromMode(std::string_view mode);
// The Appearance control's index: 0 system, 1 light, 2 dark.
int ThemeIndexFromMode(std::string_view mode);
// 1 "light", 2 "dark", anything else "system".
std::string ThemeModeFromIndex(int index);
ThemeSource ThemeSourceFromIndex(int index);

bool ResolveDark(ThemeSource source, SchemePreference portal, bool fallbackDark);
// Reduce motion from GNOME's enable-animations or KDE's animation factor 0; high contrast from
// GNOME's accessibility setting.
DisplayPreferences PreferencesFromPortal(const PortalValues& values, bool canHover);
// A mouse or touchpad is known to the platform (or the platform lists no devices at all).
bool PointerCanHover();

class ThemeController : public QObject {
  Q_OBJECT
 public:
  // Captures the desktop palette's window lightness as the fallback; call before any brand
  // palette is installed.
  explicit ThemeController(QObject* parent = nullptr);

  void SetSource(ThemeSource source);
  ThemeSource Source() const { return source_; }
  void SetPortal(PortalSettings* portal);
  void SetFallbackDark(bool dark);
  // Replaces the portal-derived preferences (tests, benchmarks).
  void OverridePreferences(std::optional<DisplayPreferences> prefs);

  bool Dark() const;
  DisplayPreferences Preferences() const;
  BrandTheme Theme() const { return MakeBrandTheme(Dark(), Preferences().highContrast); }

  // Installs the current theme and preferences; emits Changed when they differ from the last.
  void Apply();

 signals:
  void Changed();

 private:
  ThemeSource source_ = ThemeSource::System;
  PortalSettings* portal_ = nullptr;
  bool fallbackDark_ = false;
  bool canHover_ = true;
  std::optional<DisplayPreferences> override_;
  bool applied_ = false;
  BrandTheme lastTheme_;
  DisplayPreferences lastPrefs_;
};

}  // namespace quornale::desktop
