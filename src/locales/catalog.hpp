#pragma once
// The message catalogue: locale files keyed by BCP 47 tag, looked up along a fallback chain
// (the tag's CLDR parents, then the best match among the known locales and its parents, then the
// source language) and formatted with named placeholders.
//
// Thread safety: every const member may be called from any thread. Files are parsed lazily, each
// at most once; argument-less results are cached per tag and key.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace quornale::locales {

inline constexpr std::string_view kSourceLocale = "en";

// One named placeholder argument: text is inserted unchanged, integers in the locale's default
// decimal format.
struct Arg {
  std::string_view name;
  std::variant<std::string_view, int64_t> value;

  Arg(std::string_view n, std::string_view v) : name(n), value(v) {}
  Arg(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Arg(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Arg(std::string_view n, int64_t v) : name(n), value(v) {}
  Arg(std::string_view n, int v) : name(n), value(int64_t{v}) {}
};

struct LocaleSource {
  std::string name;       // the file name without ".json": a BCP 47 tag
  std::string_view json;  // must outlive the catalogue
};

class Catalog {
 public:
  // Fails when no file is named after the source language or a name is not a valid BCP 47 tag
  // (or two names denote the same locale). File contents are not examined here.
  static Result<std::unique_ptr<Catalog>> Create(std::span<const LocaleSource> files);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The message for key along the fallback chain of tag, formatted; the key itself when no
  // locale defines it.
  std::string Format(std::string_view tag, std::string_view key) const;
  std::string Format(std::string_view tag, std::string_view key, std::span<const Arg> args) const;

  // The locales whose files are consulted for tag, in order (always ending with the source).
  std::vector<std::string> FallbackChain(std::string_view tag) const;

  // The best match among the known locales for the desired tags (in order of preference) under
  // BCP 47 language matching; empty when none matches.
  std::string BestMatch(std::span<const std::string> desired) const;

  // Canonical tags of all known locales, source language first.
  const std::vector<std::string>& Locales() const;

  // How many file parses have happened so far (each file is parsed at most once).
  size_t ParsedFileCount() const;

 private:
  struct Impl;
  explicit Catalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Canonical BCP 47 form without extensions ("EN-gb-u-ca-gregory" -> "en-GB", "iw" -> "he");
// empty when tag is empty or not well-formed.
std::string CanonicalTag(std::string_view tag);

// The parent of a canonical tag under CLDR's parent-locale rules ("es-MX" -> "es-419",
// "en-AU" -> "en-001", "zh-Hant-HK" -> "zh-Hant"); empty at the top.
std::string ParentTag(std::string_view canonicalTag);

// n in the default decimal format of tag (54321 -> "54,321" in "en", "54.321" in "de").
std::string FormatInteger(std::string_view tag, int64_t n);

// True for locales written right to left ("ar", "fa", "he", "ur", with any region or script).
bool IsRightToLeft(std::string_view tag);

}  // namespace quornale::locales
