#pragma once
// The user's display preferences the components follow. One injectable value: the desktop
// (portal) fills it in the product, tests set it directly.
namespace quornale::desktop {

struct DisplayPreferences {
  bool reduceMotion = false;
  bool highContrast = false;
  bool canHover = true;  // a mouse or touchpad is present
  // No source on Linux; kept so that the translucent branch stays expressible.
  bool reduceTransparency = false;

  bool operator==(const DisplayPreferences&) const = default;
};

}  // namespace quornale::desktop
