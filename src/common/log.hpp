#pragma once
// Diagnostics for people looking into a problem: one line per event on stderr, with a level and the
// subsystem that wrote it. Quiet by default (warnings and errors only), so that a front end's own
// output stays readable; a front end raises the level on request (quornale-cli --verbose).
//
// A log line is never a user-facing message and never crosses the wire: it says what happened and
// why, for a cause that would otherwise be dropped (a failed clean-up, a commit's real reason).
// An Error given as an argument is written with its causes (Detail).
#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quornale::log {

// The error's text followed by each cause whose text it does not already hold: a failure reported
// with a fixed text (a close reason) keeps its real cause in the log.
std::string Detail(const quornale::Error& e);

enum class Level { Debug, Info, Warning, Error };

// The least level written; Warning until changed. Thread-safe.
void SetLevel(Level level);
Level CurrentLevel();
bool Enabled(Level level);

// Writes "[<level>] <component>: <message>" as one line on stderr when level is enabled.
void Write(Level level, std::string_view component, std::string_view message);

// Where lines go instead of stderr (tests); an empty function restores stderr. Returns the
// previous sink.
using Sink = std::function<void(Level, std::string_view line)>;
Sink SetSink(Sink sink);

// Formatted forms (fmt syntax); the arguments are formatted only when the level is enabled.
template <class... Args>
void Debug(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Debug)) Write(Level::Debug, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Info(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Info)) Write(Level::Info, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Warning)) Write(Level::Warning, component, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Error(std::string_view component, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::Error)) Write(Level::Error, component, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace quornale::log

template <>
struct fmt::formatter<quornale::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const quornale::Error& e, Context& ctx) const {
    const std::string text = quornale::log::Detail(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
