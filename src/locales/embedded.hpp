#pragma once
// The locale files compiled into the program (generated at build time from src/locales/*.json).
#include <span>
#include <string_view>

namespace quornale::locales {

struct EmbeddedLocaleFile {
  std::string_view name;  // file name without ".json"
  std::string_view json;  // the file's bytes
};

std::span<const EmbeddedLocaleFile> EmbeddedLocaleFiles();

}  // namespace quornale::locales
