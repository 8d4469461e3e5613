#pragma once
// The engine's event path: emitters on any thread only queue; one pump thread takes the queue in
// order, runs the engine's own follow-up work (turning "the receiver changed" into typed events)
// and hands each event to the front end's dispatch. Internal to the engine.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/events.hpp"

namespace quornale::engine {

namespace detail {
// One attached handler. `mu` is held while the handler runs so that a detach from another thread
// can wait for a call in progress; a detach from inside the handler only clears the flag.
struct Subscriber {
  EventHandler handler;
  std::mutex mu;
  std::atomic<bool> attached{true};
  std::atomic<std::thread::id> callingThread{};
  void Call(const Event& ev);
  void Detach();
};
}  // namespace detail

// Marks the current thread as one of the engine's own for as long as it lives: the last
// reference to the engine must not be dropped on such a thread (the engine would join it).
class EngineThreadMark {
 public:
  EngineThreadMark();
  ~EngineThreadMark();
  EngineThreadMark(const EngineThreadMark&) = delete;
  EngineThreadMark& operator=(const EngineThreadMark&) = delete;
  static bool Active();
};

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit EventHub(Dispatch dispatch);
  ~EventHub();
  void Start();

  // Queues an event. With a key, an event of the same key that is still waiting is replaced in
  // place (progress of one transfer, the peer list, ...), so a slow dispatch never piles them up.
  void Emit(Event ev, std::string key = {});
  // Runs work on the pump thread, in order with the events. A keyed task still waiting is not
  // queued twice.
  void Post(std::function<void()> task, std::string key = {});
  // Runs work on the pump thread at (or soon after) `at`.
  void PostAt(SteadyTime at, std::function<void()> task);

  Subscription Subscribe(EventHandler handler);
  // A handler called on the pump thread itself, before the front end's dispatch gets the event:
  // for the engine's own listeners (the owner's server), which must not depend on the front end's
  // thread. The handler must only queue.
  Subscription SubscribeDirect(EventHandler handler);

  // Lets the pump finish what is queued (at most `drain`), then detaches every handler and stops
  // the pump. Nothing is delivered after it returns. Callable from any thread, also from a
  // handler or a task on the pump itself.
  void Close(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
  bool OnPumpThread() const { return std::this_thread::get_id() == pumpId_; }

 private:
  struct Item {
    bool isEvent = false;
    Event event;
    std::function<void()> task;
    std::string key;
  };
  void run();
  void deliver(const Event& ev);

  const Dispatch dispatch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<Item> queue_;
  std::multimap<SteadyTime, std::function<void()>> timers_;
  std::vector<std::shared_ptr<detail::Subscriber>> subs_;
  std::vector<std::shared_ptr<detail::Subscriber>> direct_;
  bool stopping_ = false;
  bool busy_ = false;
  std::atomic<bool> closed_{false};
  std::thread pump_;
  std::thread::id pumpId_{};
};

class SendJob;

// The sends in flight, shared by the engine and the jobs' threads (a job may end after the
// engine's last reference went away).
struct SendRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<SendJob>> jobs;
  uint64_t nextID = 1;
  bool closed = false;
};

}  // namespace quornale::engine
