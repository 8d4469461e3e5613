#pragma once
// The tray as the rest of the app sees it: something that refreshes its labels from the engine.
// The runtime creates it once the app is ready (through a factory, so tests can stand in a tray of
// their own) and destroys it when the app quits.
#include <functional>
#include <memory>

namespace quornale::engine {
class Engine;
}

namespace quornale::desktop {

class Tray {
 public:
  virtual ~Tray() = default;
  // UI thread: every label, the check box, the tooltip and the badge from the engine's state now.
  virtual void syncState() = 0;
};

// What the tray's menu does, given by the runtime.
struct TrayActions {
  std::function<void()> showWindow;
  std::function<void()> sendFiles;
  std::function<void()> quit;
  // Runs `work` off the UI thread (it touches the disk), then `done` on the UI thread.
  std::function<void(std::function<void()> work, std::function<void()> done)> background;
};

using TrayFactory = std::function<std::unique_ptr<Tray>(const std::shared_ptr<engine::Engine>&, TrayActions)>;

}  // namespace quornale::desktop
