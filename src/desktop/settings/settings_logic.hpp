#pragma once
// The rules of the Settings tab that need no widgets: the save folder's short form, the legal
// pages' language query and addresses, a trusted device's subtitle, the paragraphs of a setting's
// information text, and the stored language choice read back.
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>

#include "engine/settings.hpp"

namespace quornale::desktop {

// "Downloads/Quornale" for ".../Downloads/Quornale": the parent's last element, "/", the folder's
// own last element (trailing separators ignored; a folder at the root shows only its name).
QString FolderSubtitle(const std::string& path);

// "?lang=zh-Hans" when the tag, lower-cased, starts with "zh"; "?lang=en" otherwise.
QString LegalQuery(std::string_view tag);
// The configured page addresses with the query appended.
QString TermsUrl(std::string_view tag);
QString PrivacyUrl(std::string_view tag);

// "#" and the first 8 characters of the fingerprint, after "<platform> · " when the platform is
// known.
QString TrustedSubtitle(const engine::TrustedPeer& peer);

// The body split at blank lines ("\n\n"), each piece trimmed; empty pieces left out.
QStringList InfoParagraphs(const QString& body);

// A stored language choice as the select knows it: the entry's own tag when it names one of the
// select's languages (letter case ignored), else empty (follow the system).
std::string KnownLanguageTag(std::string_view stored);

// Loads Qt's own translations (file dialogs, text-field menus) for `tag`, replacing the ones
// loaded before; English needs none. Returns whether a catalogue was installed. UI thread.
bool InstallQtTranslations(const std::string& tag);

}  // namespace quornale::desktop
