/*
 * Holds the fixed table behind the language select and maps between its rows and locale tags. The
 * list of labels is one system entry, formatted for the display locale, followed by the table's
 * names in table order. Both lookups scan that same table from the top, so a name taken from the
 * list leads back to its tag, and anything without a row is treated as the system entry.
 */
#include "locales/languages.hpp"

#include <algorithm>
#include <cctype>

#include "locales/locales.hpp"

namespace quornale::locales {
namespace {

// Names must stay unique, because LanguageTagForLabel returns the first match.
constexpr LanguageChoice kChoices[] = {
    {"en-US", "English (US)"},
    {"en-GB", "English (UK)"},
    {"en-CA", "English (Canada)"},
    {"en-AU", "English (Australia)"},
    {"zh-Hans", "简体中文"},
    {"zh-Hant-TW", "繁體中文（台灣）"},
    {"zh-Hant-HK", "繁體中文（香港）"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"de", "Deutsch"},
    {"fr-FR", "Français (France)"},
    {"fr-CA", "Français (Canada)"},
    {"it", "Italiano"},
    {"es-ES", "Español (España)"},
    {"es-419", "Español (Latinoamérica)"},
    {"pt-BR", "Português (Brasil)"},
    {"pt-PT", "Português (Portugal)"},
    {"nl", "Nederlands"},
    {"sv", "Svenska"},
    {"da", "Dansk"},
    {"nb", "Norsk bokmål"},
    {"fi", "Suomi"},
    {"is", "Íslenska"},
    {"el", "Ελληνικά"},
    {"ru", "Русский"},
    {"uk", "Українська"},
    {"pl", "Polski"},
    {"cs", "Čeština"},
    {"ro", "Română"},
    {"hu", "Magyar"},
    {"id", "Bahasa Indonesia"},
    {"vi", "Tiếng Việt"},
    {"th", "ไทย"},
    {"ms", "Bahasa Melayu"},
    {"fil", "Filipino"},
    {"hi", "हिन्दी"},
    {"ur", "اردو"},
    {"bn", "বাংলা"},
    {"ar", "العربية"},
    {"he", "עברית"},
    {"fa", "فارسی"},
    {"tr", "Türkçe"},
};

// Only letter case is ignored, so "EN-us" finds "en-US" but "zh-TW" does not find "zh-Hant-TW".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::span<const LanguageChoice> LanguageChoices() {
  return kChoices;
}

std::vector<std::string> LanguageSelectLabels(std::string_view displayTag) {
  std::vector<std::string> out;
  out.push_back(Format(displayTag, "languageSystem"));
  for (const auto& c : kChoices) out.emplace_back(c.name);
  return out;
}

std::string LanguageLabelForChosen(std::string_view chosenTag, std::string_view displayTag) {
  for (const auto& c : kChoices) {
    if (!chosenTag.empty() && EqualFoldAscii(c.tag, chosenTag)) return std::string(c.name);
  }
  return Format(displayTag, "languageSystem");
}

std::string LanguageTagForLabel(std::string_view label) {
  for (const auto& c : kChoices) {
    if (c.name == label) return std::string(c.tag);
  }
  // The system label ends up here in whatever language it was shown, which is why no display tag
  // is needed.
  return {};
}

}  // namespace quornale::locales
