// The Receive tab under load, offscreen, on real loopback engines: window update times and the UI
// thread's CPU while a second engine sends one large file (1 GiB by default) and a batch of 1,000
// small files at full speed, and the cost of the radar's pulse: CPU while it is on screen, timer
// wakeups while it is hidden or the window is minimised (the goal is none).
//
//   desktop_receive_bench [MiB of the large file, default 1024] [files in the batch, default 1000]
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "desktop/kit/animation_driver.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "locales/locales.hpp"
#include "update_harness.hpp"

using namespace quornale;
using namespace quornale::desktop;
namespace fs = std::filesystem;

namespace {

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Runs the event loop for `ms` milliseconds.
void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool finished(const std::shared_ptr<engine::SendJob>& job) {
  return job->WaitFor(std::chrono::milliseconds(0));
}

std::shared_ptr<engine::SendJob> offerAndAccept(desktop::testing::DesktopFixture& fx,
                                                desktop::testing::PeerDevice& peer,
                                                const std::vector<std::string>& paths) {
  auto job = peer.OfferPaths(fx.Engine(), paths);
  if (!job) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (fx.Engine().PendingOffers().empty() && !finished(job) && std::chrono::steady_clock::now() < deadline)
    spin(10);
  const auto offers = fx.Engine().PendingOffers();
  if (offers.empty()) return nullptr;
  AcceptOffer(fx.App(), offers.front());
  return job;
}

void clearInbox(desktop::testing::DesktopFixture& fx) {
  fx.Engine().DismissReceiveSummary();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fx.Engine().ReceiveDir(), ec)) fs::remove_all(e.path(), ec);
}

// Two receives of the same items: the first times forced updates (one update and a full repaint
// per frame of 16 ms, the event loop running in between so the engine's progress arrives as it
// would), the second leaves the app alone and reads the UI thread's CPU time.
void runReceive(desktop::testing::DesktopFixture& fx, desktop::testing::PeerDevice& peer,
                const std::string& name, const std::vector<std::string>& paths) {
  bench::UpdateHarness h(fx);
  auto job = offerAndAccept(fx, peer, paths);
  if (!job) {
    std::printf("%s: the offer did not arrive\n", name.c_str());
    return;
  }
  std::vector<double> ms, cpuMs;
  MainWindow* w = fx.Window();
  while (!finished(job)) {
    spin(16);
    QElapsedTimer t;
    const double c0 = threadCpuMs();
    t.start();
    w->Update();
    w->repaint();
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    cpuMs.push_back(threadCpuMs() - c0);
  }
  const auto snap = job->Snapshot();
  h.Print(bench::FiguresOf(name + ", updates", ms));
  // The same updates in UI-thread CPU time: what the update costs, without the waits for a core
  // that the two engines' threads keep busy on this machine.
  h.Print(bench::FiguresOf(name + ", update CPU", cpuMs));
  std::printf("  sent %s, phase %s\n", std::to_string(snap.totalBytes).c_str(),
              std::string(engine::SendJobPhaseName(snap.phase)).c_str());
  clearInbox(fx);
  spin(200);

  const quint64 updatesBefore = fx.App().updateCount();
  job = offerAndAccept(fx, peer, paths);
  if (!job) return;
  const double cpu0 = threadCpuMs();
  QElapsedTimer wall;
  wall.start();
  while (!finished(job)) spin(50);
  const double cpu = threadCpuMs() - cpu0;
  const double secs = static_cast<double>(wall.elapsed()) / 1e3;
  std::printf("%-28s UI thread CPU %.0f ms over %.1f s (%.1f %% of one core), %llu updates\n",
              (name + ", CPU").c_str(), cpu, secs, 100.0 * cpu / (secs * 1e3),
              static_cast<unsigned long long>(fx.App().updateCount() - updatesBefore));
  std::fflush(stdout);
  clearInbox(fx);
  spin(200);
}

void radarPulse(desktop::testing::DesktopFixture& fx) {
  AnimationDriver& d = AnimationDriver::Instance();
  fx.App().setActiveTab(QStringLiteral("receive"));
  spin(300);
  auto measure = [&](const char* what, int ms) {
    const quint64 t0 = d.Ticks();
    const double c0 = threadCpuMs();
    spin(ms);
    std::printf("radar pulse, %-22s %4llu ticks in %d ms, UI thread CPU %.0f ms (%.1f %%), timer %s\n", what,
                static_cast<unsigned long long>(d.Ticks() - t0), ms, threadCpuMs() - c0,
                100.0 * (threadCpuMs() - c0) / ms, d.Running() ? "running" : "stopped");
    std::fflush(stdout);
  };
  measure("on screen:", 3000);
  fx.App().setActiveTab(QStringLiteral("send"));
  spin(100);
  measure("other tab:", 2000);
  fx.App().setActiveTab(QStringLiteral("receive"));
  spin(100);
  fx.Window()->showMinimized();
  spin(100);
  measure("window minimised:", 2000);
  fx.Window()->showNormal();
  spin(100);
  fx.Window()->hide();
  spin(100);
  measure("window hidden:", 2000);
  fx.Window()->show();
}

// The inbound stage of a 1,000-item batch on its own (no engine traffic): building its rows,
// one progress step of the data phase, and the finish that turns every row into a reveal button;
// making and finishing are cut into updates of a time budget each, and every update is timed.
void stageOfThousand(desktop::testing::DesktopFixture& fx) {
  QWidget host;
  host.resize(900, 700);
  auto* stage = new TransferStage(fx.App(), &host);
  stage->resize(860, 680);
  host.show();
  spin(200);  // exposed, so that the repaints below paint
  StageModel m;
  m.idPrefix = QStringLiteral("inbound-bench");
  m.outbound = false;
  m.title = QStringLiteral("Received from bench");
  for (int i = 0; i < 1000; ++i) {
    m.rows.push_back({"t" + std::to_string(i), "file", "file-" + std::to_string(i) + ".dat", 4096, ""});
    m.total += 4096;
  }
  m.active = m.dataPhase = true;
  m.receiveDir = "/tmp";
  const Frame f = fx.App().buildFrame();
  // Updates until the stage has settled (a large batch is made and finished over several
  // updates), each timed as the window runs it: the sync, the layout it asked for and a repaint.
  auto settle = [&](const char* what) {
    std::vector<double> wall, cpu;
    do {
      QElapsedTimer t;
      const double c0 = threadCpuMs();
      t.start();
      stage->sync(f, m);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      host.repaint();
      wall.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
      cpu.push_back(threadCpuMs() - c0);
    } while (!stage->settled() && wall.size() < 1000);
    double wallSum = 0, cpuSum = 0;
    for (double v : wall) wallSum += v;
    for (double v : cpu) cpuSum += v;
    std::printf(
        "stage of 1,000 rows, %-24s first update %6.1f ms, %3zu updates, max %6.1f ms, all %6.1f ms"
        " (UI thread CPU: max %5.1f ms, all %6.1f ms)\n",
        what, wall.front(), wall.size(), *std::max_element(wall.begin(), wall.end()), wallSum,
        *std::max_element(cpu.begin(), cpu.end()), cpuSum);
    std::fflush(stdout);
  };
  settle("first draw:");
  std::vector<double> steps, stepsCpu;
  for (int i = 1; i <= 50; ++i) {
    m.confirmed = int64_t{4096} * i * 10 + 100;
    QElapsedTimer t;
    const double c0 = threadCpuMs();
    t.start();
    stage->sync(f, m);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    host.repaint();
    steps.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    stepsCpu.push_back(threadCpuMs() - c0);
  }
  bench::UpdateHarness(fx).Print(bench::FiguresOf("stage of 1,000, progress", steps));
  bench::UpdateHarness(fx).Print(bench::FiguresOf("stage of 1,000, progress CPU", stepsCpu));
  m.active = m.dataPhase = false;
  m.completed = true;
  m.confirmed = m.total;
  for (auto& r : m.rows) r.SavedPath = "/tmp/" + r.Name;
  settle("finish (reveal buttons):");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  if (!locales::Init()) return 1;
  const int64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  const int files = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 1000;
  desktop::testing::DesktopFixture fx;
  if (!fx.Started()) {
    std::fprintf(stderr, "%s\n", qPrintable(fx.StartError()));
    return 1;
  }
  fx.Runtime().Theme().SetSource(ThemeSource::Light);
  desktop::testing::PeerDevice peer("bench-sender");
  std::printf("Receive tab under load (offscreen, platform %s); update = Update + synchronous repaint\n",
              qPrintable(QGuiApplication::platformName()));
  radarPulse(fx);
  stageOfThousand(fx);

  const fs::path big = fs::path(peer.Dir()) / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  runReceive(fx, peer, "receive " + std::to_string(mib) + " MiB", {big.string()});
  fs::remove(big);

  std::vector<std::string> batch;
  const fs::path dir = fs::path(peer.Dir()) / "batch";
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    const fs::path p = dir / ("file-" + std::to_string(i) + ".dat");
    std::ofstream(p, std::ios::binary) << std::string(4096 + i, 'q');
    batch.push_back(p.string());
  }
  runReceive(fx, peer, "receive " + std::to_string(files) + " files", batch);
  return 0;
}
