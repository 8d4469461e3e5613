/*
 * Turns locale JSON texts into a message catalogue that looks up, falls back and formats strings
 * per language tag. Create checks and orders the sources and builds an ICU matcher; no JSON is
 * parsed until a lookup reaches that file. A lookup canonicalises the tag, walks a chain of parent
 * locales that ends with the source language, and takes the first file holding the key. Chains and
 * plain texts are cached under shared mutexes whose entries are never erased, while each file is
 * parsed once and only read afterwards. The free functions for tags and integers do not need a
 * catalogue.
 */
#include "locales/catalog.hpp"

#include <unicode/localebuilder.h>
#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/uloc.h>
#include <unicode/ures.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/json.hpp"

namespace quornale::locales {
namespace {

// CLDR parent chains are short (at most three steps); the bound only guards against a data loop.
constexpr int kMaxChainLength = 8;

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Parses a BCP 47 tag strictly: the whole text must be a well-formed tag.
bool ParseTag(std::string_view tag, icu::Locale& out) {
  if (tag.empty() || tag.size() > 200) return false;
  std::string text(tag);
  char id[ULOC_FULLNAME_CAPACITY];
  int32_t parsed = 0;
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = uloc_forLanguageTag(text.c_str(), id, sizeof id, &parsed, &st);
  // A full buffer is only a warning to ICU, so it is tested apart: the id would lack its
  // terminator and could not be passed on as a C string. ICU also stops quietly at the first
  // malformed subtag, so the parsed length must equal the whole text.
  if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING || len <= 0 ||
      parsed != static_cast<int32_t>(text.size())) {
    return false;
  }
  out = icu::Locale(id);
  return !out.isBogus();
}

std::string TagOfIcuId(const char* id) {
  UErrorCode st = U_ZERO_ERROR;
  std::string tag = icu::Locale(id).toLanguageTag<std::string>(st);
  return U_SUCCESS(st) ? tag : std::string();
}

std::string LanguageOf(std::string_view canonical) {
  // Without a '-' find gives npos and substr keeps everything: "pt-BR" gives "pt", "pt" stays
  // "pt".
  return std::string(canonical.substr(0, canonical.find('-')));
}

}  // namespace

// Returns an empty string for a malformed tag, which callers use as their validity test.
// "en-us-u-ca-buddhist" comes out as "en-US".
std::string CanonicalTag(std::string_view tag) {
  icu::Locale loc;
  if (!ParseTag(tag, loc)) return {};
  UErrorCode st = U_ZERO_ERROR;
  loc.canonicalize(st);
  if (U_FAILURE(st)) return {};
  // Extensions (calendar, numbering system, private use) never select a different file.
  icu::LocaleBuilder b;
  b.setLanguage(loc.getLanguage()).setScript(loc.getScript()).setRegion(loc.getCountry());
  b.setVariant(loc.getVariant());
  // The builder holds back errors from its setters until build, so one check here covers all of
  // them.
  icu::Locale bare = b.build(st);
  if (U_FAILURE(st)) return {};
  std::string out = bare.toLanguageTag<std::string>(st);
  return U_SUCCESS(st) ? out : std::string();
}

// An empty result means the root was reached or the tag was unusable, and it ends the walk in
// ChainTags. For example "de-AT" gives "de", and "de" gives an empty string.
std::string ParentTag(std::string_view canonicalTag) {
  if (canonicalTag.empty()) return {};
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(std::string(canonicalTag), st);
  if (U_FAILURE(st) || loc.isBogus()) return {};
  const char* id = loc.getName();

  // ICU's locale data records CLDR's parent-locale exceptions ("es_MX" -> "es_419",
  // "zh_Hant" -> "root") as "%%Parent"; everything else inherits by truncation.
  UResourceBundle* rb = ures_openDirect(nullptr, id, &st);
  if (U_SUCCESS(st) && rb != nullptr) {
    int32_t len = 0;
    UErrorCode st2 = U_ZERO_ERROR;
    const UChar* p = ures_getStringByKey(rb, "%%Parent", &len, &st2);
    // The text belongs to the bundle, so it is copied before ures_close. A missing "%%Parent" is
    // normal and has its own status, leading to truncation below.
    std::string parent = U_SUCCESS(st2) ? ToUtf8(icu::UnicodeString(p, len)) : std::string();
    ures_close(rb);
    if (!parent.empty()) return parent == "root" ? std::string() : TagOfIcuId(parent.c_str());
  } else if (rb != nullptr) {
    ures_close(rb);
  }
  char parent[ULOC_FULLNAME_CAPACITY];
  UErrorCode st3 = U_ZERO_ERROR;
  int32_t n = uloc_getParent(id, parent, sizeof parent, &st3);
  if (U_FAILURE(st3) || n <= 0 || std::string_view(parent) == "root") return {};
  return TagOfIcuId(parent);
}

// Groups digits by the locale's rules, so 1234567 under "en" becomes "1,234,567". An invalid tag
// uses the source locale, and a formatting failure yields plain digits.
std::string FormatInteger(std::string_view tag, int64_t n) {
  // Formatters are immutable and thread-safe once made; one per requested tag, kept for the
  // life of the process (the set of tags a program asks for is small).
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<icu::number::LocalizedNumberFormatter>, std::less<>> cache;
  const icu::number::LocalizedNumberFormatter* fmt = nullptr;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(tag);
    if (it == cache.end()) {
      std::string canonical = CanonicalTag(tag);
      UErrorCode st = U_ZERO_ERROR;
      icu::Locale loc =
          icu::Locale::forLanguageTag(canonical.empty() ? std::string(kSourceLocale) : canonical, st);
      if (U_FAILURE(st)) loc = icu::Locale::getEnglish();
      auto made = std::make_unique<icu::number::LocalizedNumberFormatter>(
          icu::number::NumberFormatter::withLocale(loc));
      it = cache.emplace(std::string(tag), std::move(made)).first;
    }
    // The pointer stays usable after the lock is released because map nodes do not move and
    // entries are never erased.
    fmt = it->second.get();
  }
  UErrorCode st = U_ZERO_ERROR;
  icu::number::FormattedNumber f = fmt->formatInt(n, st);
  icu::UnicodeString s = f.toString(st);
  if (U_FAILURE(st)) return std::to_string(n);
  return ToUtf8(s);
}

// Decides by language alone, so "ar-EG" is true. An invalid tag has an empty language and gives
// false.
bool IsRightToLeft(std::string_view tag) {
  std::string lang = LanguageOf(CanonicalTag(tag));
  return lang == "ar" || lang == "fa" || lang == "he" || lang == "ur";
}

// ---------------------------------------------------------------------------------------------

struct Catalog::Impl {
  // The JSON is held as a view and parsed late, so the text behind it must outlive the catalogue.
  // The once_flag makes a File immovable, hence the unique_ptr in the list below.
  struct File {
    std::string tag;
    std::string_view json;
    std::once_flag once;
    std::unordered_map<std::string, std::string> messages;
  };

  std::vector<std::unique_ptr<File>> files;  // source language first
  std::unordered_map<std::string, const File*> byTag;
  // Same order as files and as the matcher's supported locales, so a matcher index can be used
  // directly here.
  std::vector<std::string> tags;
  std::unique_ptr<icu::LocaleMatcher> matcher;
  mutable std::atomic<size_t> parses{0};

  mutable std::shared_mutex chainMu;
  mutable std::unordered_map<std::string, std::vector<File*>> chains;
  mutable std::shared_mutex textMu;
  mutable std::unordered_map<std::string, std::string> texts;  // tag '\0' key -> text

  // Threads arriving during the first parse wait for it; afterwards the map is never changed, so
  // it can be read without a lock.
  const std::unordered_map<std::string, std::string>& Messages(File& f) const {
    std::call_once(f.once, [&] {
      parses.fetch_add(1, std::memory_order_relaxed);
      auto parsed = ParseJson(f.json);
      // Returning normally still completes the once_flag, so a bad file is counted as parsed and
      // not tried again.
      if (!parsed || !parsed->is_object()) return;  // an unreadable file contributes nothing
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (it.key().empty() || it.key()[0] == '@' || !it.value().is_string()) continue;
        f.messages.emplace(it.key(), it.value().get<std::string>());
      }
    });
    return f.messages;
  }

  // Returns the tag of the best supported locale, or an empty string when nothing was asked for or
  // nothing matches.
  std::string MatchIndex(const std::vector<icu::Locale>& desired) const {
    if (desired.empty()) return {};
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.begin(), desired.end());
    icu::LocaleMatcher::Result r = matcher->getBestMatchResult(it, st);
    if (U_FAILURE(st) || r.getSupportedIndex() < 0) return {};
    return tags[static_cast<size_t>(r.getSupportedIndex())];
  }

  // Builds the search order: the tag and its parents, then the matcher's choice and its parents if
  // the exact tag has no file, then the source language. With files "en" and "es", "es-MX" gives
  // es-MX, es-419, es, en. An invalid tag leaves only the source language.
  std::vector<std::string> ChainTags(std::string_view tag) const {
    std::vector<std::string> out;
    auto add = [&](std::string t) {
      for (int i = 0; i < kMaxChainLength && !t.empty(); ++i) {
        // A tag already listed keeps its earlier place, but the walk still goes on to its parents.
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
        t = ParentTag(t);
      }
    };
    std::string canonical = CanonicalTag(tag);
    add(canonical);
    if (!canonical.empty() && !byTag.count(canonical)) {
      UErrorCode st = U_ZERO_ERROR;
      icu::Locale loc = icu::Locale::forLanguageTag(canonical, st);
      if (U_SUCCESS(st)) add(MatchIndex({loc}));
    }
    add(std::string(kSourceLocale));
    return out;
  }

  // The returned reference stays valid after unlocking, since unordered_map keeps elements in
  // place when it rehashes and no chain is erased.
  const std::vector<File*>& Chain(std::string_view tag) const {
    std::string k(tag);
    {
      std::shared_lock lock(chainMu);
      auto it = chains.find(k);
      if (it != chains.end()) return it->second;
    }
    std::vector<File*> files;
    for (const auto& t : ChainTags(tag)) {
      auto f = byTag.find(t);
      if (f != byTag.end()) files.push_back(const_cast<File*>(f->second));
    }
    std::unique_lock lock(chainMu);
    // The chain was computed without the lock, so two threads may both arrive here; emplace keeps
    // the first result and the second is dropped.
    return chains.emplace(std::move(k), std::move(files)).first->second;
  }

  // Files are parsed only as far down the chain as needed to find the key. The pointer refers into
  // a File's map and lives as long as the catalogue; null means no file in the chain has the key.
  const std::string* Lookup(std::string_view tag, std::string_view key) const {
    std::string k(key);
    for (File* f : Chain(tag)) {
      const auto& m = Messages(*f);
      auto it = m.find(k);
      if (it != m.end()) return &it->second;
    }
    return nullptr;
  }
};

Catalog::Catalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Catalog::~Catalog() = default;

Result<std::unique_ptr<Catalog>> Catalog::Create(std::span<const LocaleSource> sources) {
  auto impl = std::make_unique<Impl>();
  bool haveSource = false;
  for (const auto& src : sources) {
    icu::Locale parsed;
    std::string canonical = ParseTag(src.name, parsed) ? CanonicalTag(src.name) : std::string();
    if (canonical.empty()) {
      return Fail("locale file name \"" + src.name + ".json\" is not a valid BCP 47 language tag");
    }
    if (impl->byTag.count(canonical)) {
      // Compared in canonical form, so "en-us" and "en-US" collide here.
      return Fail("locale files \"" + src.name + ".json\" and another name the same locale " + canonical);
    }
    auto f = std::make_unique<Impl::File>();
    f->tag = canonical;
    f->json = src.json;
    if (canonical == kSourceLocale) {
      haveSource = true;
      impl->files.insert(impl->files.begin(), std::move(f));
    } else {
      impl->files.push_back(std::move(f));
    }
    // Only reserves the tag for the duplicate check; the loop after the source-file check fills in
    // the pointer.
    impl->byTag.emplace(canonical, nullptr);
  }
  if (!haveSource) return Fail("locale catalogue: the source file \"en.json\" is missing");

  icu::LocaleMatcher::Builder builder;
  for (const auto& f : impl->files) {
    impl->byTag[f->tag] = f.get();
    impl->tags.push_back(f->tag);
    UErrorCode st = U_ZERO_ERROR;
    builder.addSupportedLocale(icu::Locale::forLanguageTag(f->tag, st));
  }
  // Without a default, an unrelated request stays unmatched, which MatchIndex reports as an empty
  // string.
  builder.setNoDefaultLocale();
  UErrorCode st = U_ZERO_ERROR;
  impl->matcher = std::make_unique<icu::LocaleMatcher>(builder.build(st));
  if (U_FAILURE(st)) return Fail(std::string("locale matcher: ") + u_errorName(st));
  return std::unique_ptr<Catalog>(new Catalog(std::move(impl)));
}

std::string Catalog::Format(std::string_view tag, std::string_view key) const {
  std::string cacheKey;
  cacheKey.reserve(tag.size() + key.size() + 1);
  // The zero byte keeps pairs apart that would otherwise join alike, such as "en" with "ab" and
  // "ena" with "b".
  cacheKey.append(tag).push_back('\0');
  cacheKey.append(key);
  {
    std::shared_lock lock(impl_->textMu);
    auto it = impl_->texts.find(cacheKey);
    if (it != impl_->texts.end()) return it->second;
  }
  const std::string* msg = impl_->Lookup(tag, key);
  // A key found nowhere is shown as itself, and that result is cached too.
  std::string text = msg ? *msg : std::string(key);
  std::unique_lock lock(impl_->textMu);
  impl_->texts.emplace(std::move(cacheKey), text);
  return text;
}

// Fills placeholders in one pass, so braces inside an argument's value are not expanded again.
// "{n} files" with n = 1200 under "en" gives "1,200 files". Numbers follow the requested tag even
// when the text came from a fallback language. Filled texts are not cached.
std::string Catalog::Format(std::string_view tag, std::string_view key, std::span<const Arg> args) const {
  if (args.empty()) return Format(tag, key);
  const std::string* msg = impl_->Lookup(tag, key);
  std::string_view text = msg ? std::string_view(*msg) : key;
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('}', open + 1);
    // An opening brace that is never closed ends the scan, and the text from i onwards is copied
    // unchanged after the loop.
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    out.append(text.substr(i, open - i));
    if (name.find('{') != std::string_view::npos) {
      // "{ {name}": the first brace is plain text; the placeholder starts at the inner one.
      out.push_back('{');
      i = open + 1;
      continue;
    }
    auto arg = std::find_if(args.begin(), args.end(), [&](const Arg& a) { return a.name == name; });
    if (arg == args.end()) {
      // No argument of that name: the placeholder stays as written.
      out.append(text.substr(open, close - open + 1));
    } else if (const auto* s = std::get_if<std::string_view>(&arg->value)) {
      out.append(*s);
    } else {
      out.append(FormatInteger(tag, std::get<int64_t>(arg->value)));
    }
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

// Lists only locales that have a file, in the order they are searched.
std::vector<std::string> Catalog::FallbackChain(std::string_view tag) const {
  std::vector<std::string> out;
  for (const auto* f : impl_->Chain(tag)) out.push_back(f->tag);
  return out;
}

// Preferences are taken in the given order and malformed ones are skipped; if none is left or none
// matches, the result is empty.
std::string Catalog::BestMatch(std::span<const std::string> desired) const {
  std::vector<icu::Locale> locs;
  for (const auto& d : desired) {
    std::string c = CanonicalTag(d);
    if (c.empty()) continue;
    UErrorCode st = U_ZERO_ERROR;
    icu::Locale l = icu::Locale::forLanguageTag(c, st);
    if (U_SUCCESS(st)) locs.push_back(l);
  }
  return impl_->MatchIndex(locs);
}

const std::vector<std::string>& Catalog::Locales() const {
  return impl_->tags;
}

size_t Catalog::ParsedFileCount() const {
  // Grows as lookups reach new files, so it can stay below the number of locales.
  return impl_->parses.load();
}

}  // namespace quornale::locales
