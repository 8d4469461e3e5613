#pragma once
// One background thread that runs disk-touching calls (engine setters, history mutations,
// approvals, path preparation) one after another, in the order they were posted, so the UI
// thread never waits on a disk. Results are handed back on the UI thread through `context`.
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quornale::desktop {

class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();  // Stop()
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Runs `work` on the worker thread. False once Stop has begun (the call is dropped).
  bool Post(std::function<void()> work);

  // Runs `work` on the worker, then `done(result)` on the thread of `context` (normally the UI
  // thread) unless `context` is gone by then.
  template <class R>
  bool Post(std::function<R()> work, QObject* context, std::function<void(R)> done) {
    QPointer<QObject> ctx(context);
    return Post([work = std::move(work), ctx, done = std::move(done)]() mutable {
      R result = work();
      if (!ctx) return;
      QMetaObject::invokeMethod(
          ctx.data(),
          [ctx, done = std::move(done), result = std::move(result)]() mutable {
            if (ctx && done) done(std::move(result));
          },
          Qt::QueuedConnection);
    });
  }

  // Lets the queued calls finish (each is a short disk operation), then joins the thread.
  // Later posts are refused. Idempotent.
  void Stop();
  // Blocks until everything posted so far has run (tests).
  void Drain();
  size_t Pending() const;

 private:
  void run();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quornale::desktop
