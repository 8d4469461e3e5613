/*
 * Looks up texts by the frame's own tag, not the current locale, so one frame's texts are all
 * requested in one language.
 */
#include "desktop/app/frame.hpp"

#include "locales/locales.hpp"

namespace quornale::desktop {

QString Frame::T(std::string_view key) const {
  return QString::fromStdString(locales::Format(tag, key));
}

QString Frame::T(std::string_view key, std::initializer_list<locales::Arg> args) const {
  return QString::fromStdString(
      locales::Format(tag, key, std::span<const locales::Arg>(args.begin(), args.size())));
}

}  // namespace quornale::desktop
