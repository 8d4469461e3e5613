// Lookup, fallback, formatting and locale selection over small hand-made catalogues.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "locales/catalog.hpp"
#include "locales/languages.hpp"
#include "locales/locales.hpp"

namespace quornale::locales {
namespace {

// A failed Create is reported with its error text but does not stop the test, since EXPECT_TRUE is
// not fatal. The null pointer returned in that case would then be dereferenced by the calling
// test, so the sources passed in must be ones that Create accepts.
std::unique_ptr<Catalog> Make(std::vector<LocaleSource> files) {
  auto c = Catalog::Create(files);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? std::move(*c) : nullptr;
}

// The key "only" is present in this source alone, so a lookup that returns its text has gone down
// to the source language. "count" carries typed placeholder metadata, as a real source file does.
const std::string_view kEn = R"({"@@locale":"en","hello":"Hello","trash":"Trash","only":"English only",
  "count":"{count} item(s) for {name}","@count":{"placeholders":{"count":{"type":"int"},"name":{"type":"String"}}}})";
const std::string_view kEs = R"({"@@locale":"es","hello":"Hola","trash":"Papelera"})";
// With just "hello" here, "trash" has to come from "es" and "only" from "en".
const std::string_view kEs419 = R"({"@@locale":"es-419","hello":"Qué tal"})";
const std::string_view kZhHant = R"({"@@locale":"zh-Hant","hello":"你好","trash":"垃圾桶"})";
// A file with no messages still takes its place in the fallback chain; its texts come from the
// parent "zh-Hant".
const std::string_view kZhHantTW = R"({"@@locale":"zh-Hant-TW"})";
const std::string_view kHe = R"({"@@locale":"he","hello":"שלום"})";
const std::string_view kDe = R"({"@@locale":"de","hello":"Hallo","count":"{count} Objekt(e) für {name}"})";

std::unique_ptr<Catalog> Sample() {
  return Make({{"en", kEn},
               {"es", kEs},
               {"es-419", kEs419},
               {"zh-Hant", kZhHant},
               {"zh-Hant-TW", kZhHantTW},
               {"he", kHe},
               {"de", kDe}});
}

// Each case breaks one rule: the source "en" must be present, a name must be a well-formed tag,
// and no two names may have the same canonical form ("en" and "EN").
TEST(CatalogCreate, RefusesMissingSourceAndBadNames) {
  struct Case {
    std::vector<LocaleSource> files;
    // The part that must occur in the error, mostly the file name it has to point to. For the
    // empty name the quotes belong to the match, because a bare ".json" would also be found in a
    // message about another file.
    std::string_view errorPart;
  } cases[] = {
      {{{"de", kDe}}, "en.json"},
      {{}, "en.json"},
      {{{"en", kEn}, {"en_US", kEn}}, "en_US.json"},
      {{{"en", kEn}, {"not a tag", kEn}}, "not a tag.json"},
      {{{"en", kEn}, {"", kEn}}, "\".json\""},
      {{{"en", kEn}, {"EN", kEn}}, "same locale"},
  };
  for (const auto& c : cases) {
    auto r = Catalog::Create(c.files);
    // Fatal, because reading error() from a result that holds a value is not valid.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.errorPart), std::string::npos) << r.error().Text();
  }
}

// A lookup resolves the tag to a locale that has a file, walks up its parents and ends at "en".
// For "es-MX" and "hello" that gives "es-419" and so "Qué tal", before "es" could supply "Hola".
// Unknown, empty and malformed tags go to English, and a key found in no file comes back as its
// own text.
TEST(CatalogLookup, FallsBackAlongParentsThenBestMatchThenSource) {
  auto cat = Sample();
  struct Case {
    std::string_view tag, key, want;
  } cases[] = {
      {"es-419", "hello", "Qué tal"},
      {"es-419", "trash", "Papelera"},     // parent "es"
      {"es-419", "only", "English only"},  // source language last
      {"es-MX", "hello", "Qué tal"},       // CLDR parent of es-MX is es-419, not es
      {"es-ES", "hello", "Hola"},
      {"zh-Hant-TW", "hello", "你好"},
      {"zh-TW", "trash", "垃圾桶"},  // best match zh-Hant-TW, then its parent zh-Hant
      {"zh-Hant-HK", "hello", "你好"},
      {"iw", "hello", "שלום"},  // canonical form of the old Hebrew code
      {"DE-at-u-nu-latn", "hello", "Hallo"},
      {"sw", "hello", "Hello"},
      {"", "hello", "Hello"},
      {"not a tag", "hello", "Hello"},
      {"de", "missing.key", "missing.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(cat->Format(c.tag, c.key), c.want) << c.tag << " " << c.key;
}

// The requested tag itself is absent from the chain when it has no file: "es-MX" starts at
// "es-419", and "sw-KE" leaves just the source language.
TEST(CatalogLookup, ChainListsOnlyKnownLocalesInOrder) {
  auto cat = Sample();
  EXPECT_EQ(cat->FallbackChain("es-MX"), (std::vector<std::string>{"es-419", "es", "en"}));
  EXPECT_EQ(cat->FallbackChain("zh-TW"), (std::vector<std::string>{"zh-Hant-TW", "zh-Hant", "en"}));
  EXPECT_EQ(cat->FallbackChain("zh-Hant-TW"), (std::vector<std::string>{"zh-Hant-TW", "zh-Hant", "en"}));
  EXPECT_EQ(cat->FallbackChain("sw-KE"), (std::vector<std::string>{"en"}));
}

// Create must accept these files, as the faults show up when a lookup needs the content. One bad
// member does not discard its file: in "it" the number, the null and the object are skipped while
// "trash" is still used. "x" has no English text either, so the key itself is returned.
TEST(CatalogLookup, UnreadableFilesAndNonStringMembersContributeNothing) {
  auto cat = Make({{"en", kEn},
                   {"fr", R"({"@@locale":"fr","hello":"Bonjour")"},  // truncated
                   {"it", R"({"@@locale":"it","hello":5,"trash":"Cestino","only":null,"x":{"a":"b"}})"},
                   {"nl", "[1,2]"}});
  EXPECT_EQ(cat->Format("fr", "hello"), "Hello");
  EXPECT_EQ(cat->Format("it", "hello"), "Hello");
  EXPECT_EQ(cat->Format("it", "trash"), "Cestino");
  EXPECT_EQ(cat->Format("it", "only"), "English only");
  EXPECT_EQ(cat->Format("it", "x"), "x");
  EXPECT_EQ(cat->Format("nl", "trash"), "Trash");
  EXPECT_EQ(cat->Format("it", "@@locale"), "@@locale");  // metadata is never a message
}

// Substitution is a single pass: the "{count}" inside the value of "name" must stay as text and
// not be expanded again. Apostrophes have no quoting role, and a placeholder without an argument,
// such as "{x}", is left as written.
TEST(CatalogFormat, PlaceholdersIntegersAndApostrophes) {
  auto cat = Make({{"en", R"({"@@locale":"en","a":"It's {name}'s {count} '{x}'","b":"{count}{count}",
                     "c":"{ {name} }"})"},
                   {"de", kDe}});
  const Arg args[] = {{"name", "Ann's {count}"}, {"count", int64_t{54321}}};
  EXPECT_EQ(cat->Format("en", "a", args), "It's Ann's {count}'s 54,321 '{x}'");
  // "b" is missing from "de", so the text is English, but the number still follows the requested
  // locale: "54.321" twice in a row gives "54.32154.321".
  EXPECT_EQ(cat->Format("de", "b", args), "54.32154.321");
  EXPECT_EQ(cat->Format("en", "c", args), "{ Ann's {count} }");
  EXPECT_EQ(cat->Format("de", "count", args), "54.321 Objekt(e) für Ann's {count}");
  EXPECT_EQ(cat->Format("en", "a"), "It's {name}'s {count} '{x}'");
  const Arg neg[] = {{"count", -1234}};
  EXPECT_EQ(cat->Format("en", "b", neg), "-1,234-1,234");
}

TEST(CatalogFormat, IntegersUseTheLocalesDigitsAndGrouping) {
  EXPECT_EQ(FormatInteger("en", 54321), "54,321");
  EXPECT_EQ(FormatInteger("de", 54321), "54.321");
  // An empty tag formats like English.
  EXPECT_EQ(FormatInteger("", 1234), "1,234");
  // Persian uses its own digits, so the result can't be built by putting separators into ASCII
  // digits.
  EXPECT_EQ(FormatInteger("fa", 12), "۱۲");
}

// The lookups reach four of the seven files. "es-MX" with "only" reads es-419, es and en in turn,
// while "de" finds both of its keys in its own file. The two Chinese files and the Hebrew one are
// not touched and must not be counted.
TEST(CatalogLookup, EachFileIsParsedOnceEvenUnderConcurrentLookups) {
  auto cat = Sample();
  EXPECT_EQ(cat->ParsedFileCount(), 0u);  // nothing is read before it is needed
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        cat->Format("es-MX", "only");
        cat->Format("de", "hello");
        const Arg a[] = {{"count", i}, {"name", "x"}};
        cat->Format("de", "count", a);
      }
    });
  }
  // The threads use cat by reference, so they have to end before it is destroyed, and before the
  // count is compared.
  for (auto& t : threads) t.join();
  // es-419, es, en, de: each read once.
  EXPECT_EQ(cat->ParsedFileCount(), 4u);
  EXPECT_EQ(cat->Format("de", "hello"), "Hallo");
}

// Canonical form fixes the case, replaces old codes and drops extensions such as "-u-ca-gregory";
// a malformed tag, here one with an underscore, gives an empty string. Parents follow CLDR and not
// mere truncation: cutting "pt-AO" would give "pt", but its parent is "pt-PT".
TEST(Tags, CanonicalFormsAndRightToLeft) {
  EXPECT_EQ(CanonicalTag("EN-gb-u-ca-gregory"), "en-GB");
  EXPECT_EQ(CanonicalTag("tl"), "fil");
  EXPECT_EQ(CanonicalTag("zh-hant-hk"), "zh-Hant-HK");
  EXPECT_EQ(CanonicalTag("en_US"), "");
  EXPECT_EQ(ParentTag("es-MX"), "es-419");
  EXPECT_EQ(ParentTag("pt-AO"), "pt-PT");
  EXPECT_EQ(ParentTag("zh-Hant-HK"), "zh-Hant");
  EXPECT_EQ(ParentTag("en"), "");
  for (auto t : {"ar", "fa", "he", "ur", "ar-EG", "iw", "fa-IR"}) EXPECT_TRUE(IsRightToLeft(t)) << t;
  // "arn" is a language of its own that merely starts with "ar", so the test has to compare the
  // whole language subtag and not a prefix.
  for (auto t : {"en", "de", "", "arn", "zh-Hant"}) EXPECT_FALSE(IsRightToLeft(t)) << t;
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG. The LANGUAGE list comes before the locale
// found that way, but is ignored when that locale is "C". Encodings are dropped, "@latin" becomes
// the script subtag in "sr-Latn-RS", and the empty entry in "sv::nb" is skipped.
TEST(SystemLanguages, ReadFromTheEnvironmentLikeGlibc) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> want;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANGUAGE", "fr_CA:pt_BR"}, {"LANG", "en_US.UTF-8"}}, {"fr-CA", "pt-BR", "en-US"}},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "de_DE"}}, {"ja-JP"}},
      {{{"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "de_DE"}}, {"sr-Latn-RS"}},
      {{{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, {}},
      {{{"LANGUAGE", "sv::nb"}}, {"sv", "nb"}},
      {{{"LANG", "POSIX"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // An unset variable is reported as nullopt, which keeps it distinct from one set to an empty
    // string.
    auto got = SystemPreferredLanguages([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(LocaleState, ChosenThenSystemThenSourceWithChangeEvents) {
  auto cat = Sample();
  std::vector<std::string> system = {"sw-KE"};
  // The callback reads system by reference, so assigning to system below changes what the next
  // refresh sees. system is declared before state and therefore outlives it.
  LocaleState state(*cat, [&] { return system; });
  EXPECT_EQ(state.Current(), "en");  // Swahili has no file

  std::vector<std::string> events;
  int id = state.AddListener([&](const std::string& l) { events.push_back(l); });
  // The first preference has no file and must not end the search at English; "de-AT" then resolves
  // to "de".
  system = {"sw", "de-AT"};
  state.RefreshSystem();
  EXPECT_EQ(state.Current(), "de");

  state.SetChosen("he");
  EXPECT_EQ(state.Current(), "he");
  EXPECT_EQ(state.Chosen(), "he");
  state.SetChosen("he");  // no change, no event

  state.SetChosen("");  // follow the system again
  EXPECT_EQ(state.Current(), "de");
  EXPECT_EQ(events, (std::vector<std::string>{"de", "he", "de"}));

  state.RemoveListener(id);
  // Current() gives the locale that has a file, "es-419", and not the tag that was chosen. The
  // locale changes here, yet the event count stays at three because the listener is gone.
  state.SetChosen("es-MX");
  EXPECT_EQ(state.Current(), "es-419");
  EXPECT_EQ(events.size(), 3u);
}

TEST(Languages, LabelsMapToTagsAndBack) {
  ASSERT_EQ(LanguageChoices().size(), 42u);
  EXPECT_EQ(LanguageChoices().front().tag, "en-US");
  EXPECT_EQ(LanguageChoices().back().name, "Türkçe");
  // "Follow System" takes index 0 and shifts the 42 choices up by one, which makes 43 labels;
  // "Deutsch" at index 10 is thus choice 9.
  auto labels = LanguageSelectLabels("en");
  ASSERT_EQ(labels.size(), 43u);
  EXPECT_EQ(labels[0], "Follow System");
  EXPECT_EQ(labels[10], "Deutsch");

  // The tag is compared in canonical form, so "ZH-hant-hk" is found, but without any fallback:
  // "de-AT" does not count as "de". A tag outside the list is shown as "Follow System".
  EXPECT_EQ(LanguageLabelForChosen("de", "en"), "Deutsch");
  EXPECT_EQ(LanguageLabelForChosen("ZH-hant-hk", "en"), "繁體中文（香港）");
  EXPECT_EQ(LanguageLabelForChosen("", "en"), "Follow System");
  EXPECT_EQ(LanguageLabelForChosen("sw", "en"), "Follow System");
  EXPECT_EQ(LanguageLabelForChosen("de-AT", "en"), "Follow System");

  // Labels match exactly, including case. "Follow System" and unknown labels both give the empty
  // tag, the value with which SetChosen returns to the system's languages.
  EXPECT_EQ(LanguageTagForLabel("Deutsch"), "de");
  EXPECT_EQ(LanguageTagForLabel("Español (Latinoamérica)"), "es-419");
  EXPECT_EQ(LanguageTagForLabel("Follow System"), "");
  EXPECT_EQ(LanguageTagForLabel("deutsch"), "");
}

TEST(Messages, AccessorsAndCurrentLocaleFunctions) {
  Messages en{"en"};
  EXPECT_EQ(en.BtnAccept(), "Accept");
  EXPECT_EQ(en.IncomingWantsToSend("Ann's Mac"), "Ann's Mac wants to send");
  // An integer argument is grouped for the locale, whereas the string "3" in the next check is
  // inserted as it is.
  EXPECT_EQ(en.IncomingMoreItems(1200), "+1,200 more items");
  EXPECT_EQ(en.HistoryTrashDaysLeft("3"), "3d left");
  EXPECT_EQ(Messages{"xx-unknown"}.NavSend(), "Send");

  // Before Init() the current locale is unknown and texts come out in English.
  EXPECT_EQ(TrayStatusReady("Studio", 54321), "Studio · Ready (#54,321)");
  ASSERT_TRUE(Init().has_value());
  // The current locale depends on the machine running the test, so the checks ask for agreement
  // with Format and not for a fixed text.
  EXPECT_FALSE(CurrentLocale().empty());
  EXPECT_EQ(TrayQuit(), Format(CurrentLocale(), "trayQuit"));
}

}  // namespace
}  // namespace quornale::locales
