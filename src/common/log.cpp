/*
 * Filters diagnostic lines by a process-wide level, builds each accepted line and hands it to the
 * installed sink, or to stderr when there is none. The level is an atomic read without a lock; the
 * mutex guards only the sink and its use, so formatting happens outside it.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "common/fd_io.hpp"

namespace quornale::log {
namespace {

std::atomic<int> gLevel{static_cast<int>(Level::Warning)};
std::mutex gSinkMu;
Sink gSink;

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "?";
}

// One write(2) per line, so that lines of different threads and processes sharing the terminal
// never interleave within a line.
void writeStderr(std::string_view line) {
  (void)WriteFully(STDERR_FILENO, line);  // nowhere to report a failing stderr
}

}  // namespace

std::string Detail(const quornale::Error& e) {
  std::string out = e.Text();
  for (const quornale::Error* c = e.cause(); c != nullptr; c = c->cause()) {
    const std::string text = c->Text();
    // A cause already contained in the text so far is skipped: "open: denied" with the cause
    // "denied" stays as it is, while "disk full" makes it "open: denied: disk full".
    if (!text.empty() && out.find(text) == std::string::npos) out += ": " + text;
  }
  return out;
}

void SetLevel(Level level) {
  gLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level CurrentLevel() {
  return static_cast<Level>(gLevel.load(std::memory_order_relaxed));
}

bool Enabled(Level level) {
  return static_cast<int>(level) >= gLevel.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view component, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line;
  // The fixed parts take 6 characters and the longest level name 7, so 16 leaves room to spare.
  line.reserve(message.size() + component.size() + 16);
  line += '[';
  line += levelName(level);
  line += "] ";
  line += component;
  line += ": ";
  line += message;
  line += '\n';
  // Held while the sink runs, so a sink must not write an enabled line or call SetSink itself: the
  // mutex is not recursive.
  std::lock_guard lock(gSinkMu);
  if (gSink) {
    gSink(level, line);
  } else {
    writeStderr(line);
  }
}

Sink SetSink(Sink sink) {
  std::lock_guard lock(gSinkMu);
  return std::exchange(gSink, std::move(sink));
}

}  // namespace quornale::log
