/*
 * Keeps one process-wide pair of theme and preferences in a function-local static, which painting
 * code reads back by reference and through the ink lookup. Installing a new pair stores it first,
 * then refreshes as little as needed: a palette swap when the theme moved, a plain repaint when
 * only the preferences did.
 */
#include "desktop/theme/current.hpp"

#include <QApplication>
#include <QWidget>

namespace quornale::desktop {
namespace {

struct State {
  BrandTheme theme = MakeBrandTheme(false, false);
  DisplayPreferences prefs;
  bool applied = false;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

const BrandTheme& CurrentTheme() {
  return state().theme;
}
const DisplayPreferences& CurrentPreferences() {
  return state().prefs;
}

void SetCurrentTheme(const BrandTheme& theme, const DisplayPreferences& prefs) {
  auto& s = state();
  // The first call counts as a palette change even when it brings the default light theme, because
  // the application has not been given that palette yet.
  const bool paletteChanged = !s.applied || !(s.theme == theme);
  const bool prefsChanged = !(s.prefs == prefs);
  s.theme = theme;
  s.prefs = prefs;
  s.applied = true;
  if (paletteChanged && qApp) {
    QApplication::setPalette(ToQPalette(theme));
  } else if (prefsChanged && qApp) {
    // Preferences change painting (high contrast borders, hover): repaint every window.
    for (QWidget* w : QApplication::topLevelWidgets()) w->update();
  }
}

QColor InkColor(Ink ink, const BrandTheme& t) {
  switch (ink) {
    case Ink::Text:
      return t.text;
    case Ink::TextMuted:
      return t.textMuted;
    case Ink::Accent:
      return t.accent;
    case Ink::AccentText:
      return t.accentText;
    case Ink::Danger:
      return t.danger;
    case Ink::Warning:
      return t.warning;
    case Ink::Success:
      return t.success;
    case Ink::CodeError:
      return Rgba(0xD70015);
    case Ink::OnInverse:
      return t.dark ? t.text : Rgba(0xFFFFFF);
  }
  return t.text;
}

QColor InkColor(Ink ink) {
  return InkColor(ink, CurrentTheme());
}

}  // namespace quornale::desktop
