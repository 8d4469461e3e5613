// Consistency of the shipped locale files and the behaviour of the real catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "common/json.hpp"
#include "locales/embedded.hpp"
#include "locales/languages.hpp"
#include "locales/locales.hpp"

namespace quornale::locales {
namespace {

// The kind decides which keys a file must hold. Source and Complete have the full English set, and
// Source alone may carry "@" metadata. NoTrust has all but kTrustKeys, Override has a fixed number
// of keys whose texts differ from English, and Marker has no messages at all.
enum class Kind { Source, Complete, NoTrust, Override, Marker };

struct Expected {
  Kind kind;
  size_t keys = 0;  // overrides only
};

// A NoTrust file must lack all of these, which leaves 164 of the 174 English keys when all ten
// exist in English. Translating one of them in such a file fails the key set check until the table
// or this list is changed too.
const std::set<std::string> kTrustKeys = {
    "sectionTrustedDevices",    "settingTrustedAutoSave", "settingTrustedAutoSaveSub", "trustedDevicesEmpty",
    "offerTrustDeviceCheckbox", "btnTrustDevice",         "btnUntrustDevice",          "badgeTrusted",
    "toastDeviceTrusted",       "toastDeviceUntrusted"};

// Built once, on the first call. Each shipped file needs an entry here: the embedded set is
// compared with these names, and the kind selects the checks made on the file's contents.
const std::map<std::string, Expected>& Table() {
  static const std::map<std::string, Expected> t = [] {
    std::map<std::string, Expected> m;
    m["en"] = {Kind::Source};
    for (auto n : {"ar", "de", "es", "fa", "fr", "he", "ja", "ko", "pt", "ru", "ur", "zh-Hans", "zh-Hant"}) {
      m[n] = {Kind::Complete};
    }
    for (auto n : {"bn", "cs", "da", "el", "fi", "fil", "hi", "hu", "id", "is", "it",
                   "ms", "nb", "nl", "pl", "ro", "sv",  "th", "tr", "uk", "vi"}) {
      m[n] = {Kind::NoTrust};
    }
    // The counts are exact, so adding or removing a key in an override file means changing its
    // number here.
    m["en-AU"] = {Kind::Override, 16};
    m["en-CA"] = {Kind::Override, 6};
    m["en-GB"] = {Kind::Override, 17};
    m["es-419"] = {Kind::Override, 10};
    m["fr-CA"] = {Kind::Override, 18};
    m["pt-PT"] = {Kind::Override, 63};
    m["zh-Hant-HK"] = {Kind::Override, 45};
    // These files hold nothing but their "@@locale" member. They make the regional tag a known
    // locale, while its texts come from further along the chain.
    for (auto n : {"en-US", "es-ES", "fr-FR", "pt-BR", "zh-Hant-TW"}) m[n] = {Kind::Marker};
    return m;
  }();
  return t;
}

std::map<std::string, OrderedJson> Files() {
  std::map<std::string, OrderedJson> out;
  for (const auto& f : EmbeddedLocaleFiles()) {
    auto j = ParseOrderedJson(f.json);
    EXPECT_TRUE(j.has_value()) << f.name << ": " << (j ? "" : j.error().Text());
    // A file that fails to parse stays in the map as an empty value, so that the later checks on
    // its name still run and report it as not being an object.
    out[std::string(f.name)] = j ? *j : OrderedJson();
  }
  return out;
}

// Returns names without braces, each once: "{count}{count}" gives just "count". Braces around
// anything but a plain identifier, such as "{ name }" or "{1}", are not matched.
std::set<std::string> Placeholders(const std::string& text) {
  static const std::regex re(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

TEST(LocaleFiles, EmbeddedSetEqualsTheSourceFolderAndTheTable) {
  std::set<std::string> onDisk;
  // QUORNALE_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
  for (const auto& e : std::filesystem::directory_iterator(QUORNALE_SOURCE_DIR "/src/locales")) {
    if (e.path().extension() == ".json") onDisk.insert(e.path().stem().string());
  }
  std::set<std::string> embedded;
  for (const auto& f : EmbeddedLocaleFiles()) embedded.insert(std::string(f.name));
  // Comparing with the folder catches a file that was added or removed there without the embedded
  // set following.
  EXPECT_EQ(embedded, onDisk);
  std::set<std::string> expected;
  for (const auto& [name, _] : Table()) expected.insert(name);
  EXPECT_EQ(embedded, expected);
}

TEST(LocaleFiles, KeySetsPlaceholdersAndTextsMatchTheirKind) {
  auto files = Files();
  ASSERT_TRUE(files.count("en"));
  const OrderedJson& en = files["en"];
  std::map<std::string, std::string> english;
  for (auto it = en.begin(); it != en.end(); ++it) {
    // The "@" test leaves out both "@@locale" and the metadata entries, so english holds nothing
    // but message texts.
    if (it.key()[0] != '@') english[it.key()] = it.value().get<std::string>();
  }
  // Adding an English text changes this number, and the same key must then go into all Complete
  // and NoTrust files, unless it is a trust key.
  ASSERT_EQ(english.size(), 174u);

  // Metadata lists exactly the placeholders of each English text, with a known type.
  for (const auto& [key, text] : english) {
    auto ph = Placeholders(text);
    auto meta = en.find("@" + key);
    // Metadata is required exactly when a text has placeholders; an entry for a plain text is an
    // error as well.
    if (ph.empty()) {
      EXPECT_EQ(meta, en.end()) << key;
      continue;
    }
    ASSERT_NE(meta, en.end()) << key;
    std::set<std::string> declared;
    // en is const, so this lookup can't add a missing member; a metadata entry must have
    // "placeholders".
    for (auto p = (*meta)["placeholders"].begin(); p != (*meta)["placeholders"].end(); ++p) {
      declared.insert(p.key());
      // A placeholder without a type reads as an empty string and fails the check below.
      std::string type = p.value().value("type", "");
      EXPECT_TRUE(type == "String" || type == "int") << key;
    }
    EXPECT_EQ(declared, ph) << key;
  }

  for (const auto& [name, json] : files) {
    // Adds the locale name to each failure in this round of the loop. A failed ASSERT below leaves
    // the whole test, so the files after it in name order go unchecked in that run.
    SCOPED_TRACE(name);
    auto exp = Table().find(name);
    ASSERT_NE(exp, Table().end()) << "file not in the table";
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.value("@@locale", ""), name);

    std::set<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) {
      const std::string& k = it.key();
      if (k == "@@locale") continue;
      if (k[0] == '@') {
        EXPECT_EQ(exp->second.kind, Kind::Source) << "metadata outside the source file: " << k;
        continue;
      }
      keys.insert(k);
      ASSERT_TRUE(it.value().is_string()) << k;
      std::string text = it.value().get<std::string>();
      EXPECT_FALSE(text.empty()) << k;
      // Must come before the uses of english[k]: on an unknown key that operator would insert an
      // empty text, which would then count as an English key for the following files.
      ASSERT_TRUE(english.count(k)) << "unknown key " << k;
      EXPECT_EQ(Placeholders(text), Placeholders(english[k])) << k << ": " << text;
      // Comparing sets misses repeats and malformed placeholders. "{count}{count}" and "{count}"
      // have the same set but two braces against one, and an unclosed "{name" also shows up here.
      EXPECT_EQ(std::count(text.begin(), text.end(), '{'),
                std::count(english[k].begin(), english[k].end(), '{'))
          << k << ": " << text;
      // The comparison is with English for all overrides, so an "es-419" text equal to the one in
      // "es" is not reported.
      if (exp->second.kind == Kind::Override) {
        EXPECT_NE(text, english[k]) << "an override that repeats English: " << k;
      }
    }

    std::set<std::string> all;
    for (const auto& [k, _] : english) all.insert(k);
    switch (exp->second.kind) {
      case Kind::Source:
      case Kind::Complete:
        EXPECT_EQ(keys, all);
        break;
      case Kind::NoTrust: {
        std::set<std::string> want;
        for (const auto& k : all) {
          if (!kTrustKeys.count(k)) want.insert(k);
        }
        // Equality works both ways: a missing ordinary key fails, and so does a trust key that is
        // present.
        EXPECT_EQ(keys, want);
        break;
      }
      case Kind::Override:
        EXPECT_EQ(keys.size(), exp->second.keys);
        break;
      case Kind::Marker:
        EXPECT_TRUE(keys.empty());
        break;
    }
  }
}

}  // namespace
}  // namespace quornale::locales

namespace quornale::locales {
namespace {

TEST(ShippedCatalogue, RegionalEnglishOverridesAndFallsBack) {
  ASSERT_TRUE(Init().has_value());
  EXPECT_EQ(Format("en-GB", "historyTabTrash"), "Bin");
  EXPECT_EQ(Format("en-GB", "toastTrashEmptied"), "Bin emptied");
  EXPECT_EQ(Format("en-GB", "btnShowInFolder"), "Show in Enclosing Folder");
  // An override may not repeat the English text, so this equality means that "en-GB" has no
  // "navSend" of its own and falls back.
  EXPECT_EQ(Format("en-GB", "navSend"), Format("en", "navSend"));
  EXPECT_EQ(Format("en-AU", "settingMinimizeToTray"), "Minimise to Tray");
  EXPECT_EQ(Format("en-CA", "settingAppearance"), "Colour & Appearance");
  EXPECT_EQ(Format("en-CA", "trayOpenSaveFolder"), "Show Save Folder");
  EXPECT_EQ(Format("en-US", "historyTabTrash"), "Trash");
  EXPECT_EQ(Messages{"en"}.HistoryTabTrash(), "Trash");
}

TEST(ShippedCatalogue, IntegersFollowTheRequestedLocale) {
  const Arg args[] = {{"device", "Studio"}, {"port", 54321}};
  // The port is passed as an integer, so it is grouped like any other number: 54321 reads "54,321"
  // in English and "54.321" in German.
  EXPECT_EQ(Format("en", "trayStatusReady", args), "Studio · Ready (#54,321)");
  EXPECT_EQ(Format("de", "trayStatusReady", args), "Studio · Bereit (#54.321)");
}

// Every key of every locale, read through the catalogue, against the file it must come from.
TEST(ShippedCatalogue, RegionalFallbackAndMissingTrustTexts) {
  ASSERT_TRUE(Init().has_value());
  auto files = Files();
  const OrderedJson& en = files["en"];
  // These references stay valid when files[...] is used again below, since a std::map does not
  // move its elements.
  const OrderedJson& hant = files["zh-Hant"];
  const OrderedJson& hk = files["zh-Hant-HK"];
  size_t fromHK = 0;
  for (auto it = en.begin(); it != en.end(); ++it) {
    const std::string& key = it.key();
    if (key[0] == '@') continue;
    // "zh-Hant-TW" has no messages, so each text must equal the one in its parent.
    EXPECT_EQ(Format("zh-Hant-TW", key), hant[key].get<std::string>()) << key;
    if (hk.contains(key)) {
      ++fromHK;
      EXPECT_EQ(Format("zh-Hant-HK", key), hk[key].get<std::string>()) << key;
    } else {
      EXPECT_EQ(Format("zh-Hant-HK", key), hant[key].get<std::string>()) << key;
    }
    // Italian lacks only the trust texts, which read in English.
    if (kTrustKeys.count(key)) {
      EXPECT_EQ(Format("it", key), it.value().get<std::string>()) << key;
    } else {
      EXPECT_EQ(Format("it", key), files["it"][key].get<std::string>()) << key;
    }
  }
  // Equal to the count in Table(), which shows that the override branch was really taken for all
  // of that file's keys and that none of them is missing from English.
  EXPECT_EQ(fromHK, 45u);
  EXPECT_EQ(Format("it", "badgeTrusted"), "Trusted");
  EXPECT_EQ(Format("zh-TW", "navSend"), Format("zh-Hant", "navSend"));
  EXPECT_EQ(Format("es-MX", "navSettings"), "Configuración");  // es-419 before es
  EXPECT_EQ(Format("pt-BR", "navSettings"), "Configurações");
  EXPECT_EQ(Format("pt-PT", "navSettings"), "Definições");
  EXPECT_EQ(Format("pt-AO", "navSettings"), "Definições");  // CLDR parent pt-PT
}

TEST(ShippedCatalogue, EveryLanguageChoiceResolvesToItsOwnFiles) {
  const Catalog* cat = GlobalCatalog();
  ASSERT_NE(cat, nullptr);
  for (const auto& choice : LanguageChoices()) {
    auto chain = cat->FallbackChain(choice.tag);
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_FALSE(chain.empty());
    // This holds only if the choice has a file under exactly its own tag. Without the marker file
    // for "en-US", for example, the chain would not start with that tag.
    EXPECT_EQ(chain.front(), choice.tag);
    EXPECT_EQ(chain.back(), "en");
    // The displayed locale for an explicit choice is that choice.
    LocaleState state(*cat, [] { return std::vector<std::string>{"sw"}; });
    // The system language here is "sw", which has no file, so a choice that was not honoured would
    // show up as "en".
    state.SetChosen(choice.tag);
    EXPECT_EQ(state.Current(), choice.tag);
  }
}

TEST(ShippedCatalogue, UnknownLanguageDisplaysEnglish) {
  const Catalog* cat = GlobalCatalog();
  ASSERT_NE(cat, nullptr);
  // Neither preference has a file; the result must be the source language and not an empty or
  // unsupported tag.
  LocaleState state(*cat, [] { return std::vector<std::string>{"sw-KE", "sw"}; });
  EXPECT_EQ(state.Current(), "en");
  EXPECT_EQ(cat->Format(state.Current(), "navReceive"), "Receive");
}

}  // namespace
}  // namespace quornale::locales
