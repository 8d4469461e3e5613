#pragma once
// The background tasks that must end before the engine closes (a running send, a file dialog's
// follow-up work). Quit cancels them all, then waits for them, bounded.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quornale::desktop {

class TaskRegistry {
 public:
  struct Task {
    std::string name;
    std::function<void()> cancel;  // asks the task to stop; returns at once
  };

  // Registers a task; it counts as running until Finish(id). Returns 0 (not registered) once
  // shutdown has begun: the caller must not start the task then.
  uint64_t Register(Task task);
  void Finish(uint64_t id);

  // Begins shutdown: refuses new tasks and cancels every running one. Idempotent.
  void CancelAll();
  // Waits until every task has finished or `bound` passed; true when all finished.
  bool WaitAll(std::chrono::milliseconds bound);

  size_t Running() const;
  bool ShuttingDown() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Task> tasks_;
  uint64_t next_ = 1;
  bool shutdown_ = false;
};

}  // namespace quornale::desktop
