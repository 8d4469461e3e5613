// The legal pages' addresses come from the build's configuration (QUORNALE_TERMS_URL and
// QUORNALE_PRIVACY_URL, CMake cache values), compiled into this file only.
#include "desktop/settings/settings_logic.hpp"

#ifndef QUORNALE_TERMS_URL
#error "QUORNALE_TERMS_URL is set by the build"
#endif
#ifndef QUORNALE_PRIVACY_URL
#error "QUORNALE_PRIVACY_URL is set by the build"
#endif

namespace quornale::desktop {

QString TermsUrl(std::string_view tag) {
  return QStringLiteral(QUORNALE_TERMS_URL) + LegalQuery(tag);
}

QString PrivacyUrl(std::string_view tag) {
  return QStringLiteral(QUORNALE_PRIVACY_URL) + LegalQuery(tag);
}

}  // namespace quornale::desktop
