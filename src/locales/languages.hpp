#pragma once
// The language select: "Follow System" followed by 42 languages, each a locale tag and the
// language's own name, and the mapping between the select's labels and the chosen locale.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quornale::locales {

struct LanguageChoice {
  std::string_view tag;
  std::string_view name;
};

// The 42 entries in display order.
std::span<const LanguageChoice> LanguageChoices();

// The select's labels: the text of "languageSystem" in displayTag, then the 42 names.
std::vector<std::string> LanguageSelectLabels(std::string_view displayTag);

// The label shown for the chosen locale: the name of the entry whose tag equals it (ignoring
// letter case), otherwise the text of "languageSystem" in displayTag.
std::string LanguageLabelForChosen(std::string_view chosenTag, std::string_view displayTag);

// The tag of the entry with this name; empty (follow the system) for any other label.
std::string LanguageTagForLabel(std::string_view label);

}  // namespace quornale::locales
