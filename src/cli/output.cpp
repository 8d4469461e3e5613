/*
 * Formats sizes, times and progress, and keeps all printing of a command in order. In JSON mode
 * Event writes whole lines to stdout and the human output is dropped, apart from notes on stderr.
 * On a terminal the progress block sits below the other text: each print erases it, writes and
 * draws it again under one lock. SetProgress only stores a line, which appears with the next draw.
 */
#include "cli/output.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "common/rate.hpp"

namespace quornale::cli {

std::string humanBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  // At least one division happens, since smaller values returned above, so `u` is a valid index
  // afterwards. 1536 becomes 1.5 with u = 0 and prints as "1.50 KiB"; from 1024 TiB on the number
  // just grows.
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  if (v >= 100) return fmt::format("{:.0f} {}", v, units[u]);
  if (v >= 10) return fmt::format("{:.1f} {}", v, units[u]);
  return fmt::format("{:.2f} {}", v, units[u]);
}

std::string humanDuration(int64_t seconds) {
  if (seconds < 0) return "--:--";
  int64_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::string progressBar(double fraction, int width) {
  // Written as a negation so that NaN is caught too. With the clamp below, both cell counts stay
  // within 0 and `width`.
  if (!(fraction >= 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  int filled = static_cast<int>(std::floor(fraction * width));
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '.') + "]";
}

std::string progressLine(const std::string& label, int64_t done, int64_t total, double speedBps) {
  double frac = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0;
  int64_t left = -1;
  // Without a usable speed, or with more done than announced, `left` stays -1 and prints as
  // "--:--". For 300 of 1000 bytes at 200 B/s it is ceil(3.5) = 4, shown as "0:04".
  if (speedBps > 1 && total >= done) {
    left = static_cast<int64_t>(std::ceil(static_cast<double>(total - done) / speedBps));
  }
  return fmt::format("{} {} {:3.0f}%  {} / {}  {}/s  {} left", label, progressBar(frac, 24), frac * 100,
                     humanBytes(done), humanBytes(total), humanBytes(static_cast<int64_t>(speedBps)),
                     humanDuration(left));
}

double SpeedMeter::Update(int64_t bytes, int64_t nowMillis) {
  if (lastBytes_ < 0 || bytes < lastBytes_) {
    lastBytes_ = bytes;
    lastAt_ = nowMillis;
    return speed_;
  }
  const int64_t dt = nowMillis - lastAt_;
  // The base point is kept, so short steps add up: after 0 bytes at 0 ms, a call at 100 ms changes
  // nothing, and 100000 bytes at 400 ms give 250000 B/s. It also keeps `dt` from being zero in the
  // division.
  if (dt < 250) return speed_;
  const double instant = static_cast<double>(bytes - lastBytes_) * 1000.0 / static_cast<double>(dt);
  speed_ = SmoothRate(speed_, instant, 0.3);
  lastBytes_ = bytes;
  lastAt_ = nowMillis;
  return speed_;
}

Output::Output(bool json, bool stdoutIsTTY) : json_(json), tty_(stdoutIsTTY) {}

void Output::Event(const OrderedJson& obj) {
  if (!json_) return;
  std::lock_guard lk(mu_);
  std::string line = DumpJson(obj);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Output::Line(const std::string& text) {
  if (json_) return;
  std::lock_guard lk(mu_);
  eraseBlockLocked();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  drawBlockLocked();
  std::fflush(stdout);
}

void Output::Error(const std::string& message) {
  if (json_) {
    OrderedJson e = OrderedJson::object();
    e["event"] = "error";
    e["message"] = message;
    // Event takes `mu_` itself and the mutex is not recursive, so this branch must return before
    // the lock below.
    Event(e);
    return;
  }
  std::lock_guard lk(mu_);
  eraseBlockLocked();
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::fflush(stderr);
  drawBlockLocked();
  std::fflush(stdout);
}

void Output::Note(const std::string& text) {
  std::lock_guard lk(mu_);
  eraseBlockLocked();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  drawBlockLocked();
  std::fflush(stdout);
}

void Output::SetProgress(const std::string& key, const std::string& line) {
  if (json_ || !tty_) return;
  std::lock_guard lk(mu_);
  progress_[key] = line;
}

void Output::ClearProgress(const std::string& key) {
  if (json_ || !tty_) return;
  std::lock_guard lk(mu_);
  if (progress_.erase(key) == 0) return;
  eraseBlockLocked();
  drawBlockLocked();
  std::fflush(stdout);
}

void Output::Redraw() {
  if (json_ || !tty_) return;
  std::lock_guard lk(mu_);
  eraseBlockLocked();
  drawBlockLocked();
  std::fflush(stdout);
}

void Output::eraseBlockLocked() {
  if (!tty_ || json_) return;
  // Relies on each stored line having taken one terminal row, as drawBlockLocked counts them.
  for (int i = 0; i < drawnLines_; ++i) std::fputs("\033[1A\033[2K", stdout);
  std::fputs("\r", stdout);
  drawnLines_ = 0;
}

void Output::drawBlockLocked() {
  if (!tty_ || json_) return;
  for (const auto& [key, line] : progress_) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    ++drawnLines_;
  }
}

}  // namespace quornale::cli
