/*
 * Owns the process-wide catalogue and the state tracking the displayed locale, both built once on
 * first use, and forwards the free functions to them. Environment variables become BCP 47 tags;
 * LocaleState puts the chosen tag ahead of them, asks the catalogue for the best match and tells
 * listeners when the result changes. Without a catalogue, formatting returns the key itself. Two
 * mutexes divide the work: recomputeMu_ orders whole recomputations, while mu_ guards the fields
 * and is held only briefly.
 */
#include "locales/locales.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "locales/embedded.hpp"

namespace quornale::locales {
namespace {

struct Global {
  std::once_flag once;
  Result<std::unique_ptr<Catalog>> catalog = Fail("locale catalogue not built");
  std::once_flag stateOnce;
  // Refers to the catalogue, so it is declared after it and destroyed first.
  std::unique_ptr<LocaleState> state;
  std::atomic<LocaleState*> ready{nullptr};  // published once state is made
};

Global& G() {
  static Global g;
  return g;
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Creates the state on demand, so CurrentLocale can also become non-empty through ChosenLocale or
// a listener registration made before Init.
LocaleState* State() {
  const Catalog* cat = GlobalCatalog();
  if (cat == nullptr) return nullptr;
  Global& g = G();
  std::call_once(g.stateOnce, [&] {
    g.state = std::make_unique<LocaleState>(*cat, [] { return SystemPreferredLanguages(); });
    // Pairs with the acquire load in CurrentLocale, which skips call_once and must still see a
    // fully built LocaleState.
    g.ready.store(g.state.get(), std::memory_order_release);
  });
  return g.state.get();
}

bool IsCLocale(std::string_view name) {
  std::string_view base = name.substr(0, name.find_first_of(".@"));
  return base == "C" || base == "POSIX";
}

}  // namespace

Status Init() {
  if (GlobalCatalog() == nullptr) return Fail(G().catalog.error());
  State();
  return Ok();
}

const Catalog* GlobalCatalog() {
  Global& g = G();
  // The outcome is final: a failed build stays stored for Init to report, and later calls return
  // nullptr without retrying.
  std::call_once(g.once, [&] {
    std::vector<LocaleSource> sources;
    // Only names are copied; the json views point into embedded arrays that last as long as the
    // program, as the catalogue requires.
    for (const auto& f : EmbeddedLocaleFiles()) sources.push_back({std::string(f.name), f.json});
    g.catalog = Catalog::Create(sources);
  });
  return g.catalog ? g.catalog->get() : nullptr;
}

std::string Format(std::string_view tag, std::string_view key) {
  const Catalog* cat = GlobalCatalog();
  return cat ? cat->Format(tag, key) : std::string(key);
}

std::string Format(std::string_view tag, std::string_view key, std::span<const Arg> args) {
  const Catalog* cat = GlobalCatalog();
  return cat ? cat->Format(tag, key, args) : std::string(key);
}

std::string CurrentLocale() {
  // Before Init() no locale is known; the empty tag formats in the source language.
  LocaleState* s = G().ready.load(std::memory_order_acquire);
  return s ? s->Current() : std::string();
}

bool CurrentIsRightToLeft() {
  return IsRightToLeft(CurrentLocale());
}

std::string ChosenLocale() {
  LocaleState* s = State();
  return s ? s->Chosen() : std::string();
}

void SetChosenLocale(std::string_view tag) {
  if (LocaleState* s = State()) s->SetChosen(tag);
}

void RefreshSystemLocale() {
  if (LocaleState* s = State()) s->RefreshSystem();
}

int AddLocaleChangedListener(LocaleChangedListener listener) {
  LocaleState* s = State();
  return s ? s->AddListener(std::move(listener)) : 0;
}

void RemoveLocaleChangedListener(int id) {
  if (LocaleState* s = State()) s->RemoveListener(id);
}

std::string PosixLocaleToTag(std::string_view posix) {
  if (posix.empty() || IsCLocale(posix)) return {};
  std::string_view modifier;
  if (size_t at = posix.find('@'); at != std::string_view::npos) {
    modifier = posix.substr(at + 1);
    posix = posix.substr(0, at);
  }
  posix = posix.substr(0, posix.find('.'));  // the codeset says nothing about the language
  std::string lang(posix.substr(0, posix.find('_')));
  std::string region;
  if (size_t us = posix.find('_'); us != std::string_view::npos) region = std::string(posix.substr(us + 1));
  std::string tag = lang;
  // BCP 47 puts the script between language and region, so "uz_UZ.UTF-8@cyrillic" becomes
  // "uz-Cyrl-UZ". Other modifiers, such as "euro", are dropped.
  if (modifier == "latin") tag += "-Latn";
  if (modifier == "cyrillic") tag += "-Cyrl";
  if (!region.empty()) tag += "-" + region;
  return CanonicalTag(tag);
}

std::vector<std::string> SystemPreferredLanguages(const EnvReader& envIn) {
  EnvReader env = envIn ? envIn : EnvReader(ProcessEnv);
  std::string effective;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (v && !v->empty()) {
      effective = *v;
      break;
    }
  }
  std::vector<std::string> out;
  auto add = [&](std::string_view posix) {
    std::string tag = PosixLocaleToTag(posix);
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  };
  if (effective.empty() || !IsCLocale(effective)) {
    if (auto language = env("LANGUAGE")) {
      std::string_view list = *language;
      // Empty entries give no tag and repeats are skipped: LANGUAGE "de_AT::de" with LANG
      // "de_AT.UTF-8" yields "de-AT", "de".
      while (!list.empty()) {
        size_t colon = list.find(':');
        add(list.substr(0, colon));
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      }
    }
  }
  add(effective);
  return out;
}

// ---------------------------------------------------------------------------------------------

LocaleState::LocaleState(const Catalog& catalog, SystemLanguages system)
    : catalog_(catalog), system_(std::move(system)) {
  Recompute();
}

std::string LocaleState::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string LocaleState::Chosen() const {
  std::lock_guard lock(mu_);
  return chosen_;
}

void LocaleState::SetChosen(std::string_view tag) {
  {
    // The lock must end before Recompute, which takes the non-recursive mu_ again through
    // Chosen().
    std::lock_guard lock(mu_);
    chosen_ = std::string(tag);
  }
  Recompute();
}

void LocaleState::RefreshSystem() {
  Recompute();
}

int LocaleState::AddListener(LocaleChangedListener listener) {
  std::lock_guard lock(mu_);
  int id = nextId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void LocaleState::RemoveListener(int id) {
  std::lock_guard lock(mu_);
  // A change already being announced works from a copied list, so the removed listener may still
  // be called once afterwards.
  std::erase_if(listeners_, [&](const auto& l) { return l.first == id; });
}

void LocaleState::Recompute() {
  // Serialised so that a slower, older recomputation never overwrites a newer one.
  std::lock_guard serial(recomputeMu_);
  // The system is asked without the lock held: it may be slow, and it is outside our control.
  std::vector<std::string> desired;
  // Read only after recomputeMu_ is held, so whichever recomputation runs last sees the latest
  // choice.
  std::string chosen = Chosen();
  if (!chosen.empty()) desired.push_back(chosen);
  if (system_) {
    for (auto& s : system_()) desired.push_back(std::move(s));
  }
  std::string best = catalog_.BestMatch(desired);
  if (best.empty()) best = std::string(kSourceLocale);

  std::vector<LocaleChangedListener> notify;
  {
    std::lock_guard lock(mu_);
    if (best == current_) return;
    // Since best is never empty here, current_ is empty only during the constructor's run.
    bool first = current_.empty();
    current_ = best;
    if (first) return;  // the initial value is not a change
    for (const auto& l : listeners_) notify.push_back(l.second);
  }
  // Listeners run without mu_, so they may read the state or add and remove listeners.
  // recomputeMu_ is still held, so they must not call SetChosen or RefreshSystem on the same
  // thread.
  for (const auto& l : notify) l(best);
}

}  // namespace quornale::locales
