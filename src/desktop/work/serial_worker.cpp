/*
 * Runs posted calls one at a time on its own thread. Post and the worker meet at queue_ under mu_:
 * cv_ wakes the worker, idleCv_ wakes Drain. Stop refuses new calls but lets the queued ones run.
 */
#include "desktop/work/serial_worker.hpp"

namespace quornale::desktop {

// thread_ is declared last, so the mutex, queue and flags exist before run starts.
SerialWorker::SerialWorker() : thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  Stop();
}

bool SerialWorker::Post(std::function<void()> work) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void SerialWorker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping and drained
    auto job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked, so a job may itself call Post.
    lk.unlock();
    job();
    lk.lock();
    busy_ = false;
    if (queue_.empty()) idleCv_.notify_all();
  }
  idleCv_.notify_all();
}

void SerialWorker::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A job may call Stop, but a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialWorker::Drain() {
  std::unique_lock lk(mu_);
  idleCv_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

size_t SerialWorker::Pending() const {
  std::lock_guard lk(mu_);
  return queue_.size() + (busy_ ? 1 : 0);
}

}  // namespace quornale::desktop
