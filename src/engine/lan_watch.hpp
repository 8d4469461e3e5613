#pragma once
// Tells the engine when the machine's addresses or links change, so the LAN status, the
// advertisement and every window showing them follow without polling. Internal to the engine;
// the platform file (lan_watch_linux.cpp) listens to the kernel's routing notifications.
#include <functional>
#include <memory>

#include "common/error.hpp"

namespace quornale::engine {

class LANWatch {
 public:
  virtual ~LANWatch() = default;  // stops the watch; onChange is not called afterwards
};

// Calls onChange (on the watch's own thread) after each burst of address or link changes.
Result<std::unique_ptr<LANWatch>> StartLANWatch(std::function<void()> onChange);

}  // namespace quornale::engine
