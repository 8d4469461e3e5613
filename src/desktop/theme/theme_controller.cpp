/*
 * Combines the user's choice, the portal's values and two facts read from Qt at construction into
 * a theme and preferences, then installs them. Every setter stores its input and ends in Apply,
 * which recomputes from all inputs and stops when the result equals the last one installed, so a
 * portal signal that changes nothing relevant causes no repaint.
 */
#include "desktop/theme/theme_controller.hpp"

#include <QGuiApplication>
#include <QInputDevice>
#include <QPalette>

#include "desktop/theme/current.hpp"

namespace quornale::desktop {

ThemeSource ThemeSourceFromMode(std::string_view mode) {
  if (mode == "dark") return ThemeSource::Dark;
  if (mode == "light") return ThemeSource::Light;
  return ThemeSource::System;
}

int ThemeIndexFromMode(std::string_view mode) {
  if (mode == "dark") return 2;
  if (mode == "light") return 1;
  return 0;
}

std::string ThemeModeFromIndex(int index) {
  if (index == 1) return "light";
  if (index == 2) return "dark";
  return "system";
}

ThemeSource ThemeSourceFromIndex(int index) {
  return ThemeSourceFromMode(ThemeModeFromIndex(index));
}

bool ResolveDark(ThemeSource source, SchemePreference portal, bool fallbackDark) {
  switch (source) {
    case ThemeSource::Dark:
      return true;
    case ThemeSource::Light:
      return false;
    case ThemeSource::System:
      break;
  }
  if (portal == SchemePreference::Dark) return true;
  if (portal == SchemePreference::Light) return false;
  return fallbackDark;
}

DisplayPreferences PreferencesFromPortal(const PortalValues& v, bool canHover) {
  DisplayPreferences p;
  // An absent value asks for nothing: a factor of 0 alone gives true, while a factor of 0.5
  // without an animation setting gives false.
  p.reduceMotion =
      (v.enableAnimations && !*v.enableAnimations) || (v.kdeAnimationFactor && *v.kdeAnimationFactor <= 0.0);
  p.highContrast = v.highContrast.value_or(false);
  p.canHover = canHover;
  return p;
}

bool PointerCanHover() {
  const auto devices = QInputDevice::devices();
  if (devices.isEmpty()) return true;
  for (const QInputDevice* d : devices) {
    if (d->type() == QInputDevice::DeviceType::Mouse || d->type() == QInputDevice::DeviceType::TouchPad)
      return true;
  }
  return false;
}

ThemeController::ThemeController(QObject* parent) : QObject(parent) {
  // Lightness runs from 0 to 255, so 127 counts as dark and 128 as light. Without an application
  // object the fallback stays light.
  if (qGuiApp) fallbackDark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  canHover_ = PointerCanHover();
}

void ThemeController::SetSource(ThemeSource source) {
  source_ = source;
  Apply();
}

void ThemeController::SetPortal(PortalSettings* portal) {
  // The portal is borrowed, so it must stay alive while it is set here. Null is allowed and means
  // no scheme and empty values.
  portal_ = portal;
  if (portal_) connect(portal_, &PortalSettings::Changed, this, &ThemeController::Apply);
  Apply();
}

void ThemeController::SetFallbackDark(bool dark) {
  fallbackDark_ = dark;
  Apply();
}

void ThemeController::OverridePreferences(std::optional<DisplayPreferences> prefs) {
  override_ = prefs;
  Apply();
}

bool ThemeController::Dark() const {
  const auto scheme = portal_ ? portal_->Values().scheme : SchemePreference::None;
  return ResolveDark(source_, scheme, fallbackDark_);
}

DisplayPreferences ThemeController::Preferences() const {
  // The override replaces the whole set. Theme takes high contrast from here, so an override can
  // change the border colour too.
  if (override_) return *override_;
  return PreferencesFromPortal(portal_ ? portal_->Values() : PortalValues{}, canHover_);
}

void ThemeController::Apply() {
  const BrandTheme theme = Theme();
  const DisplayPreferences prefs = Preferences();
  if (applied_ && theme == lastTheme_ && prefs == lastPrefs_) return;
  // The new values are recorded and installed before the signal, so a slot reads the new theme,
  // and one that calls Apply again returns at the check above.
  applied_ = true;
  lastTheme_ = theme;
  lastPrefs_ = prefs;
  SetCurrentTheme(theme, prefs);
  emit Changed();
}

}  // namespace quornale::desktop
