#include "common/context.hpp"

#include <vector>

namespace quornale {

ContextPtr Context::Background() {
  return ContextPtr(new Context());
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (!parent) return c;
  c->parent_ = parent;
  {
    std::lock_guard lock(parent->mu_);
    c->deadline_ = parent->deadline_;
  }
  // The hook holds only a weak reference so that a long-lived parent does not keep children alive.
  std::weak_ptr<Context> weak = c;
  c->parentHook_ = parent->AfterDone([weak] {
    if (auto child = weak.lock()) {
      auto err = child->parent_ ? child->parent_->Err() : std::nullopt;
      child->endWith(err.value_or(Error::Cancelled()));
    }
  });
  return c;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  ContextPtr c = WithCancel(parent);
  std::lock_guard lock(c->mu_);
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return c;
}

Context::~Context() {
  if (parent_ && parentHook_ != 0) parent_->RemoveAfterDone(parentHook_);
}

void Context::Cancel() {
  endWith(Error::Cancelled());
}

void Context::endWith(Error err) {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    hooks.swap(hooks_);
    for (const auto& [id, fn] : hooks) firing_.insert(id);
    firingThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : hooks) {
    fn();
    fn = nullptr;  // what the callback holds goes before its remover is let go
    {
      std::lock_guard lock(mu_);
      firing_.erase(id);
    }
    cv_.notify_all();
  }
}

bool Context::Done() const {
  return Err().has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return Error::DeadlineExceeded();
  return std::nullopt;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Context::WaitUntil(SteadyTime until) const {
  std::unique_lock lock(mu_);
  SteadyTime end = until;
  if (deadline_ && *deadline_ < end) end = *deadline_;
  cv_.wait_until(lock, end, [&] { return err_.has_value(); });
  if (err_) return true;
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

uint64_t Context::AfterDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveAfterDone(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  if (hooks_.erase(id) != 0) return;
  // Taken to run: the caller may be about to free what the callback uses (an eventfd it writes, a
  // connection it aborts), so it waits for the callback to finish. The thread running the
  // callbacks cannot wait for itself.
  if (firingThread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return firing_.count(id) == 0; });
}

}  // namespace quornale
