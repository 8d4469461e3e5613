// The serial worker (order, results on the UI thread, stop) and the task registry (quit cancels
// and waits, bounded; no task starts once shutdown began).
#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>
#include <thread>

#include "desktop/work/serial_worker.hpp"
#include "desktop/work/task_registry.hpp"

using namespace quornale::desktop;

class WorkTest : public QObject {
  Q_OBJECT
 private slots:
  void runsInOrderOffTheCallingThread();
  void resultsArriveOnTheContextThread();
  void resultDroppedWhenContextIsGone();
  void stopFinishesQueuedWorkAndRefusesMore();
  void quitCancelsAndWaits();
  void waitIsBounded();
};

void WorkTest::runsInOrderOffTheCallingThread() {
  SerialWorker w;
  std::vector<int> order;
  std::atomic<bool> offThread{true};
  const auto ui = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i)
    QVERIFY(w.Post([&, i] {
      // order is a plain vector that only the worker thread touches while jobs run. offThread is
      // atomic and starts true, so a single job run on the posting thread is enough to clear it
      // for good.
      if (std::this_thread::get_id() == ui) offThread = false;
      order.push_back(i);
    }));
  // Drain has to return before order is read, because the jobs still hold references to these
  // locals and push without a lock.
  w.Drain();
  QVERIFY(offThread);
  QCOMPARE(order.size(), size_t(50));
  for (int i = 0; i < 50; ++i) QCOMPARE(order[size_t(i)], i);
}

void WorkTest::resultsArriveOnTheContextThread() {
  SerialWorker w;
  QObject ctx;
  std::vector<std::string> got;
  QThread* seen = nullptr;
  for (int i = 0; i < 3; ++i) {
    w.Post<std::string>([i] { return "r" + std::to_string(i); }, &ctx,
                        [&](std::string s) {
                          seen = QThread::currentThread();
                          got.push_back(std::move(s));
                        });
  }
  // Results come back through this thread's event loop, which the macro keeps running while it
  // waits. Blocking here instead would leave got empty.
  QTRY_COMPARE(got.size(), size_t(3));
  QCOMPARE(seen, QThread::currentThread());
  QCOMPARE(got, (std::vector<std::string>{"r0", "r1", "r2"}));
}

void WorkTest::resultDroppedWhenContextIsGone() {
  SerialWorker w;
  bool called = false;
  {
    QObject ctx;
    w.Post<int>([] { return 1; }, &ctx, [&](int) { called = true; });
    // Drain finishes the job while ctx is still alive but runs no events, so the result is still
    // undelivered when ctx dies.
    w.Drain();
  }  // ctx destroyed before the event loop ran the result
  QCoreApplication::processEvents();
  QVERIFY(!called);
}

void WorkTest::stopFinishesQueuedWorkAndRefusesMore() {
  SerialWorker w;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) w.Post([&] { ++ran; });
  w.Stop();
  QCOMPARE(ran.load(), 10);
  // After Stop, Post returns false and the job is dropped, so the count stays at 10.
  QVERIFY(!w.Post([&] { ++ran; }));
  QCOMPARE(ran.load(), 10);
}

void WorkTest::quitCancelsAndWaits() {
  TaskRegistry reg;
  std::atomic<bool> cancelled{false};
  uint64_t id = 0;
  // A task that ends only when cancelled, on its own thread, like a send.
  std::thread task;
  // The id is stored before the thread starts, so the thread can pass it to Finish without a race.
  id = reg.Register({"send", [&] { cancelled = true; }});
  QVERIFY(id != 0);
  task = std::thread([&] {
    while (!cancelled) std::this_thread::yield();
    reg.Finish(id);
  });
  QCOMPARE(reg.Running(), size_t(1));
  reg.CancelAll();
  QVERIFY(reg.WaitAll(std::chrono::seconds(10)));
  task.join();
  QVERIFY(cancelled);
  QCOMPARE(reg.Running(), size_t(0));
  // Once CancelAll has run, Register hands out 0, which is no valid id.
  QCOMPARE(reg.Register({"late", nullptr}), uint64_t(0));
}

void WorkTest::waitIsBounded() {
  TaskRegistry reg;
  // A task may come without a cancel callback. CancelAll then has nothing to call, and the task
  // counts as running until Finish, so the first wait times out.
  const auto id = reg.Register({"stuck", nullptr});
  reg.CancelAll();
  QVERIFY(!reg.WaitAll(std::chrono::milliseconds(50)));
  reg.Finish(id);
  QVERIFY(reg.WaitAll(std::chrono::milliseconds(50)));
}

QTEST_GUILESS_MAIN(WorkTest)
#include "work_test.moc"
