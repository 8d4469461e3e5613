/*
 * Keeps the running tasks by id and winds them down: Register adds, Finish removes, CancelAll
 * refuses newcomers and calls the cancel hooks, and WaitAll sleeps until the map is empty.
 * CancelAll has to come before WaitAll, or new tasks could still register during the wait.
 */
#include "desktop/work/task_registry.hpp"

#include <vector>

namespace quornale::desktop {

uint64_t TaskRegistry::Register(Task task) {
  std::lock_guard lk(mu_);
  if (shutdown_) return 0;
  const uint64_t id = next_++;
  tasks_.emplace(id, std::move(task));
  return id;
}

void TaskRegistry::Finish(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    // An id already finished, or the 0 of a refused Register, erases nothing.
    tasks_.erase(id);
  }
  cv_.notify_all();
}

void TaskRegistry::CancelAll() {
  // Holds copies, because Finish may erase a task while its hook is still running.
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    for (auto& [id, t] : tasks_)
      if (t.cancel) cancels.push_back(t.cancel);
  }
  // Outside the lock: a cancel may finish its task synchronously.
  for (auto& c : cancels) c();
}

bool TaskRegistry::WaitAll(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return tasks_.empty(); });
}

size_t TaskRegistry::Running() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

bool TaskRegistry::ShuttingDown() const {
  std::lock_guard lk(mu_);
  return shutdown_;
}

}  // namespace quornale::desktop
