/*
 * Queues events and tasks under one mutex and has a single pump thread work through them, one item
 * at a time. A task runs on the pump; an event goes first to the direct handlers there, then
 * through the dispatch function, if one is set, to the ordinary handlers. Handlers and tasks run
 * with the hub's mutex released, so they may queue more work. Closing marks the hub closed,
 * empties the queues, detaches the handlers and ends the pump.
 */
#include "engine/event_hub.hpp"

#include <algorithm>

namespace quornale::engine {

namespace {
// A depth rather than a flag, so a nested mark that ends leaves the outer one in force.
thread_local int tEngineThreadDepth = 0;
}

EngineThreadMark::EngineThreadMark() {
  ++tEngineThreadDepth;
}
EngineThreadMark::~EngineThreadMark() {
  --tEngineThreadDepth;
}
bool EngineThreadMark::Active() {
  return tEngineThreadDepth > 0;
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

namespace detail {

void Subscriber::Call(const Event& ev) {
  std::lock_guard lock(mu);
  if (!attached.load()) return;
  // Lets Detach recognise a call made from inside the handler, where locking `mu` again would
  // block on this same thread.
  callingThread.store(std::this_thread::get_id());
  handler(ev);
  callingThread.store(std::thread::id{});
}

void Subscriber::Detach() {
  if (callingThread.load() == std::this_thread::get_id()) {
    attached.store(false);  // from inside the handler: later events only
    return;
  }
  // Blocks until a call running on another thread has returned, since Call holds `mu` throughout.
  std::lock_guard lock(mu);
  attached.store(false);
}

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Detach();
    s_ = std::move(other.s_);
  }
  return *this;
}

void Subscription::Detach() {
  if (s_) s_->Detach();
  s_.reset();
}

// ---------------------------------------------------------------------------------------------
// The hub

EventHub::EventHub(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}

EventHub::~EventHub() {
  Close();
  if (pump_.joinable()) pump_.detach();
}

void EventHub::Start() {
  pump_ = std::thread([this] { run(); });
  // Kept apart from `pump_`, whose own id becomes empty once the thread is detached or joined.
  pumpId_ = pump_.get_id();
}

void EventHub::Emit(Event ev, std::string key) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!key.empty()) {
      auto it = std::find_if(queue_.begin(), queue_.end(),
                             [&](const Item& i) { return i.isEvent && i.key == key; });
      if (it != queue_.end()) {
        // The new event takes over the old one's place: with A1, B waiting, emitting A2 under A1's
        // key leaves A2, B.
        it->event = std::move(ev);
        return;
      }
    }
    queue_.push_back(Item{true, std::move(ev), {}, std::move(key)});
  }
  cv_.notify_all();
}

void EventHub::Post(std::function<void()> task, std::string key) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Unlike Emit, a duplicate key keeps the waiting task and drops the new one.
    if (!key.empty() && std::any_of(queue_.begin(), queue_.end(),
                                    [&](const Item& i) { return !i.isEvent && i.key == key; })) {
      return;
    }
    queue_.push_back(Item{false, {}, std::move(task), std::move(key)});
  }
  cv_.notify_all();
}

void EventHub::PostAt(SteadyTime at, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    timers_.emplace(at, std::move(task));
  }
  // Wakes the pump so that it recomputes its wait, as this deadline may be earlier than the one it
  // sleeps on.
  cv_.notify_all();
}

Subscription EventHub::Subscribe(EventHandler handler) {
  auto s = std::make_shared<detail::Subscriber>();
  s->handler = std::move(handler);
  std::lock_guard lock(mu_);
  // Close sets `closed_` before it takes `mu_` to collect the handlers, so a late subscriber
  // either sees the flag here or is collected there.
  if (closed_.load())
    s->attached.store(false);
  else
    subs_.push_back(s);
  return Subscription(s);
}

Subscription EventHub::SubscribeDirect(EventHandler handler) {
  auto s = std::make_shared<detail::Subscriber>();
  s->handler = std::move(handler);
  std::lock_guard lock(mu_);
  if (closed_.load())
    s->attached.store(false);
  else
    direct_.push_back(s);
  return Subscription(s);
}

void EventHub::deliver(const Event& ev) {
  if (closed_.load()) return;
  std::vector<std::shared_ptr<detail::Subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [](const auto& s) { return !s->attached.load(); });
    // Calling from a copy lets a handler subscribe or emit without deadlock or disturbing the
    // iteration.
    subs = subs_;
  }
  for (const auto& s : subs) {
    if (closed_.load()) return;
    s->Call(ev);
  }
}

void EventHub::run() {
  EngineThreadMark mark;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    // Due timers join the queue in time order.
    const auto now = std::chrono::steady_clock::now();
    // At time 100, timers for 90 and 95 move behind the items already queued, while one for 120
    // stays.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      queue_.push_back(Item{false, {}, std::move(timers_.begin()->second), {}});
      timers_.erase(timers_.begin());
    }
    if (queue_.empty()) {
      busy_ = false;
      idleCv_.notify_all();
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        // A copy: wait_until reads the deadline again after waking, and Close may have freed the
        // timer that held it while the lock was released.
        const auto due = timers_.begin()->first;
        cv_.wait_until(lock, due);
      }
      continue;
    }
    // Set under the same lock as the pop, so a draining Close can't mistake an empty queue for
    // finished work.
    busy_ = true;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (item.isEvent) {
      std::vector<std::shared_ptr<detail::Subscriber>> direct;
      {
        std::lock_guard lk(mu_);
        std::erase_if(direct_, [](const auto& s) { return !s->attached.load(); });
        direct = direct_;
      }
      for (const auto& s : direct) s->Call(item.event);
    }
    if (!item.isEvent) {
      item.task();
    } else if (dispatch_) {
      // The front end runs delivery on its own thread; the hub it holds outlives the engine's
      // reference, and a closed hub delivers nothing.
      dispatch_([self = shared_from_this(), ev = std::move(item.event)] { self->deliver(ev); });
    } else {
      deliver(item.event);
    }
    lock.lock();
  }
  busy_ = false;
  idleCv_.notify_all();
}

void EventHub::Close(std::chrono::milliseconds drain) {
  // On the pump thread the wait would run its full length, because `busy_` stays true until the
  // current item returns.
  if (drain.count() > 0 && !OnPumpThread()) {
    std::unique_lock lock(mu_);
    idleCv_.wait_for(lock, drain, [&] { return stopping_ || (queue_.empty() && !busy_); });
  }
  closed_.store(true);
  std::vector<std::shared_ptr<detail::Subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    timers_.clear();
    subs.swap(subs_);
    subs.insert(subs.end(), direct_.begin(), direct_.end());
    direct_.clear();
  }
  cv_.notify_all();
  // Done without `mu_`: Detach may wait for a running handler that itself needs `mu_` to emit.
  for (const auto& s : subs) s->Detach();
  if (pump_.joinable()) {
    // A thread can't join itself, so here the pump is let go and leaves its loop on seeing
    // `stopping_`.
    if (OnPumpThread())
      pump_.detach();
    else
      pump_.join();
  }
}

}  // namespace quornale::engine
