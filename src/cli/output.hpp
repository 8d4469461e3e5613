#pragma once
// Everything quornale-cli prints: human lines, progress bars drawn in place on a terminal, and
// one JSON object per line for scripts (--json).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quornale::cli {

// "0 B", "512 B", "1.5 KiB", "12.3 MiB", "2.00 GiB".
std::string humanBytes(int64_t bytes);
// "0:07", "12:03", "1:02:03"; "--:--" for an unknown (negative) duration.
std::string humanDuration(int64_t seconds);
// "[#####.....]" with `width` cells for a fraction 0..1.
std::string progressBar(double fraction, int width);
// One progress line: label, bar, percent, bytes, speed, time left.
std::string progressLine(const std::string& label, int64_t done, int64_t total, double speedBps);

// Smooths a byte counter into a speed (bytes per second).
class SpeedMeter {
 public:
  // Feeds the counter at a steady-clock time in milliseconds; returns the current speed.
  double Update(int64_t bytes, int64_t nowMillis);
  double Speed() const { return speed_; }

 private:
  int64_t lastBytes_ = -1;
  int64_t lastAt_ = 0;
  double speed_ = 0;
};

class Output {
 public:
  Output(bool json, bool stdoutIsTTY);

  bool json() const { return json_; }
  bool tty() const { return tty_; }

  // A JSON event line (json mode only; ignored otherwise). "event" must be set by the caller.
  void Event(const OrderedJson& obj);
  // A human line on stdout (ignored in json mode).
  void Line(const std::string& text);
  // An error: "error: <message>" on stderr in human mode, an "error" event in json mode.
  void Error(const std::string& message);
  // A note on stderr in both modes (prompts and hints that must not disturb a JSON stream).
  void Note(const std::string& text);

  // Replaces the in-place progress block (terminal and human mode only). Keys order the lines.
  void SetProgress(const std::string& key, const std::string& line);
  void ClearProgress(const std::string& key);
  // Draws the block now (throttled by the caller).
  void Redraw();

 private:
  void eraseBlockLocked();
  void drawBlockLocked();

  const bool json_;
  const bool tty_;
  std::mutex mu_;
  std::map<std::string, std::string> progress_;
  int drawnLines_ = 0;
};

}  // namespace quornale::cli
