#pragma once
// The theme and preferences in force, read by components when they paint (UI thread only).
#include <QColor>

#include "desktop/theme/palette.hpp"
#include "desktop/theme/preferences.hpp"

namespace quornale::desktop {

const BrandTheme& CurrentTheme();
const DisplayPreferences& CurrentPreferences();
// Installs both and, when they differ from the previous ones, the application palette.
void SetCurrentTheme(const BrandTheme& theme, const DisplayPreferences& prefs);

// Colours named by their role, resolved against the current theme at paint time, so a theme
// switch needs no walk over the widgets.
// OnInverse: text on the toast's inverse surface.
enum class Ink { Text, TextMuted, Accent, AccentText, Danger, Warning, Success, CodeError, OnInverse };
QColor InkColor(Ink ink);
QColor InkColor(Ink ink, const BrandTheme& t);

}  // namespace quornale::desktop
