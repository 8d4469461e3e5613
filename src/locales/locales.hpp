#pragma once
// The program's catalogue and displayed locale.
//
// Init() builds the catalogue from the locale files compiled into the program; call it once at
// start and stop with its error. The displayed ("current") locale is the best match among the
// catalogue's locales for the user's chosen locale followed by the system's preferred languages,
// or "en" when nothing matches; listeners hear every change.
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "locales/catalog.hpp"
#include "locales/messages.hpp"

namespace quornale::locales {

// Builds the catalogue (once) and computes the current locale from the system. Fails when
// "en.json" is missing or a file name is not a valid tag.
Status Init();

// The program's catalogue, built on first use; nullptr when it could not be built.
const Catalog* GlobalCatalog();

// Formats key for tag with the program's catalogue (the key itself when the catalogue is absent).
std::string Format(std::string_view tag, std::string_view key);
std::string Format(std::string_view tag, std::string_view key, std::span<const Arg> args);

// Current locale: empty until Init() has run (formatting with it then yields the source language).
std::string CurrentLocale();
bool CurrentIsRightToLeft();
// The user's explicit choice; empty follows the system. The caller persists it across launches.
std::string ChosenLocale();
void SetChosenLocale(std::string_view tag);
// Re-reads the system's preferred languages (for example after the desktop reports a change).
void RefreshSystemLocale();

using LocaleChangedListener = std::function<void(const std::string& locale)>;
int AddLocaleChangedListener(LocaleChangedListener listener);
void RemoveLocaleChangedListener(int id);

// ---------------------------------------------------------------------------------------------
// Pieces of the above, usable on their own (and in tests).

// Environment access; returns nullopt for an unset variable.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// POSIX locale name to BCP 47 tag: "pt_BR.UTF-8" -> "pt-BR", "sr_RS@latin" -> "sr-Latn-RS";
// empty for "C", "POSIX" and unusable names.
std::string PosixLocaleToTag(std::string_view posix);

// The system's preferred languages on Linux: the entries of LANGUAGE, then the effective message
// locale (the first set of LC_ALL, LC_MESSAGES, LANG). As in glibc, LANGUAGE is ignored when the
// effective locale is "C" or "POSIX". env defaults to the process environment.
std::vector<std::string> SystemPreferredLanguages(const EnvReader& env = nullptr);

// Tracks the chosen and the displayed locale for one catalogue.
class LocaleState {
 public:
  using SystemLanguages = std::function<std::vector<std::string>()>;
  LocaleState(const Catalog& catalog, SystemLanguages system);

  std::string Current() const;
  std::string Chosen() const;
  void SetChosen(std::string_view tag);
  void RefreshSystem();

  int AddListener(LocaleChangedListener listener);
  void RemoveListener(int id);

 private:
  void Recompute();

  const Catalog& catalog_;
  SystemLanguages system_;
  std::mutex recomputeMu_;
  mutable std::mutex mu_;
  std::string chosen_;
  std::string current_;
  int nextId_ = 1;
  std::vector<std::pair<int, LocaleChangedListener>> listeners_;
};

}  // namespace quornale::locales
