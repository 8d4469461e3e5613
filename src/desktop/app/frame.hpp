#pragma once
// What one update of the window reads once and hands to every part: the language of the frame,
// its direction, the theme and preferences, and the pending offers.
#include <QString>
#include <initializer_list>
#include <string>
#include <vector>

#include "desktop/theme/palette.hpp"
#include "desktop/theme/preferences.hpp"
#include "engine/types.hpp"
#include "locales/catalog.hpp"

namespace quornale::desktop {

struct Frame {
  std::string tag;  // the language the frame is drawn in
  bool rtl = false;
  BrandTheme theme;
  DisplayPreferences prefs;
  std::vector<engine::PendingOffer> offers;

  // The catalogue's text for key in this frame's language.
  QString T(std::string_view key) const;
  QString T(std::string_view key, std::initializer_list<locales::Arg> args) const;
};

}  // namespace quornale::desktop
