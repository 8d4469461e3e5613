#pragma once
// Runs closures on the UI thread, posted from any thread: the engine's event delivery and the
// locale listener go through here. Once Close() has been called nothing posted runs any more, so
// no event reaches the interface after shutdown began.
#include <QObject>
#include <atomic>
#include <functional>

namespace quornale::desktop {

class UiDispatcher : public QObject {
  Q_OBJECT
 public:
  explicit UiDispatcher(QObject* parent = nullptr);

  // Any thread. Queued on the event loop of this object's thread; dropped after Close().
  void Post(std::function<void()> fn);
  // The engine's dispatch hook bound to this object (the object must outlive the engine).
  std::function<void(std::function<void()>)> Hook();

  // UI thread. Later posts and already queued ones are dropped.
  void Close() { closed_.store(true); }
  bool Closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace quornale::desktop
