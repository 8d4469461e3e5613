// The History tab with 300 records, offscreen, on a real loopback engine: window update times
// (state read + widget update + synchronous repaint) while typing a search, with some batches
// expanded, idle and while a second engine sends a large file; then the longest stall of the UI
// thread while a large received transfer is moved into the trash across file systems (the
// configuration folder, and so the vault, on /dev/shm; the receive folder on disk).
//
//   desktop_history_bench [MiB of the received file, default 1024]
#include <stdlib.h>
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
#include <functional>
#include <vector>

#include "desktop/history/history_actions.hpp"
#include "desktop/history/history_view.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "engine/temp_dir.hpp"
#include "locales/locales.hpp"
#include "update_harness.hpp"

using namespace quornale;
using namespace quornale::desktop;
namespace fs = std::filesystem;

namespace {

void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double loadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

void fill(engine::Engine& eng, int n) {
  const char* words[] = {"holiday", "budget", "invoice", "scan",   "photo",
                         "report",  "draft",  "music",   "slides", "notes"};
  for (int i = 0; i < n; ++i) {
    engine::HistoryRecord r;
    r.ID = "rec-" + std::to_string(1000 + i);
    r.Outbound = i % 3 == 0;
    r.PeerName = std::string("Device ") + static_cast<char>('A' + i % 7);
    const int items = i % 10 == 0 ? 5 : 1;
    for (int k = 0; k < items; ++k) {
      engine::HistoryItem it;
      it.TransferID = r.ID + "-" + std::to_string(k);
      it.Kind = "file";
      it.Name = std::string(words[(i + k) % 10]) + "-" + std::to_string(i) + "-" + std::to_string(k) + ".dat";
      it.SizeBytes = 1000 + i * 37 + k;
      r.Items.push_back(it);
      r.TotalBytes += it.SizeBytes;
    }
    r.State = i % 17 == 0 ? "FAILED" : "COMPLETED";
    if (r.State == "FAILED") r.ErrorMessage = "connection lost";
    r.ConfirmedBytes = r.TotalBytes;
    r.UpdatedAtMilli = 1'765'000'000'000 + i * 60'000;
    (void)eng.History().Save(r);
  }
}

// Typing "budget" and deleting it again, one key per sample.
std::vector<QString> typingSequence() {
  const QString word = QStringLiteral("budget");
  std::vector<QString> seq;
  for (int i = 1; i <= word.size(); ++i) seq.push_back(word.left(i));
  for (int i = word.size() - 1; i >= 0; --i) seq.push_back(word.left(i));
  return seq;
}

std::shared_ptr<engine::SendJob> offerAndAccept(desktop::testing::DesktopFixture& fx,
                                                desktop::testing::PeerDevice& peer, const std::string& path) {
  auto job = peer.OfferPaths(fx.Engine(), {path});
  if (!job) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (fx.Engine().PendingOffers().empty() && std::chrono::steady_clock::now() < deadline) spin(10);
  const auto offers = fx.Engine().PendingOffers();
  if (offers.empty()) return nullptr;
  AcceptOffer(fx.App(), offers.front());
  return job;
}

void makeFile(const fs::path& p, int64_t mib) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (int64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  if (!locales::Init()) return 1;
  locales::SetChosenLocale("en");
  const int64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;

  // The vault lives in the configuration folder: on /dev/shm it is another file system than the
  // receive folder on disk, so moving into the trash copies.
  desktop::testing::FixtureOptions opts;
  std::string shm = "/dev/shm/qhist-XXXXXX";
  if (::mkdtemp(shm.data())) opts.configDir = shm;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup{opts.configDir};
  desktop::testing::DesktopFixture fx(opts);
  if (!fx.Started()) {
    std::fprintf(stderr, "%s\n", qPrintable(fx.StartError()));
    return 1;
  }
  fx.Runtime().Theme().SetSource(ThemeSource::Light);
  engine::testing::TempDir diskInbox;
  (void)fx.Engine().SetReceiveDir(diskInbox.path() + "/inbox");
  fill(fx.Engine(), 300);
  for (int i = 0; i < 300; i += 20) fx.App().histExpanded["rec-" + std::to_string(1000 + i)] = true;
  fx.App().setActiveTab(QStringLiteral("history"));
  fx.App().histSearchOpen = true;
  (void)fx.Redraw();
  auto* view = qobject_cast<HistoryView*>(fx.Window()->view(QStringLiteral("history")));

  bench::UpdateHarness h(fx);
  std::printf("History tab, %zu records (offscreen, platform %s), load average %.2f\n",
              fx.Engine().History().List().size(), qPrintable(QGuiApplication::platformName()),
              loadAverage());
  const auto seq = typingSequence();
  // The same figures in UI-thread CPU time: the update's own cost, without the waits for a core
  // that a loaded machine adds.
  const auto cpuFigures = [&](const char* name, int n, const std::function<void(int)>& step) {
    std::vector<double> cpu;
    for (int i = 0; i < n; ++i) {
      step(i);
      QCoreApplication::processEvents();
      const double c0 = threadCpuMs();
      fx.Window()->Update();
      fx.Window()->repaint();
      cpu.push_back(threadCpuMs() - c0);
    }
    return bench::FiguresOf(name, std::move(cpu));
  };
  h.Print(h.Measure("idle update", 100));
  h.Print(cpuFigures("idle update, CPU", 100, [](int) {}));
  std::printf("  rows shown: %zu of %zu (window %dx%d)\n", view->shownLimit(), view->model().Rows().size(),
              fx.Window()->width(), fx.Window()->height());
  const int reads0 = view->model().StoreReads();
  if (qEnvironmentVariableIsSet("HIST_TRACE")) {
    for (int i = 0; i < 24; ++i) {
      fx.App().histSearchQuery = seq[i % seq.size()];
      QCoreApplication::processEvents();
      QElapsedTimer t;
      t.start();
      const double c0 = threadCpuMs();
      fx.Window()->Update();
      const double u = t.nsecsElapsed() / 1e6, uc = threadCpuMs() - c0;
      fx.Window()->repaint();
      std::printf("  '%s' update %.2f ms (cpu %.2f), +paint %.2f ms (cpu %.2f)\n",
                  qPrintable(seq[i % seq.size()]), u, uc, t.nsecsElapsed() / 1e6, threadCpuMs() - c0);
    }
  }
  auto f = h.Measure("typing a search", 240, [&](int i) { fx.App().histSearchQuery = seq[i % seq.size()]; });
  h.Print(f);
  h.Print(cpuFigures("typing a search, CPU", 240,
                     [&](int i) { fx.App().histSearchQuery = seq[i % seq.size()]; }));
  std::printf("  store reads during typing: %d, rows rewritten in the last update: %d\n",
              view->model().StoreReads() - reads0, view->lastRowWrites());

  // Typing while a receive runs: the running record's progress changes the store.
  desktop::testing::PeerDevice peer("bench-sender");
  const fs::path big = fs::path(peer.Dir()) / "big.bin";
  makeFile(big, mib);
  auto job = offerAndAccept(fx, peer, big.string());
  if (!job) {
    std::printf("the offer did not arrive\n");
    return 1;
  }
  std::vector<double> ms;
  int k = 0;
  MainWindow* w = fx.Window();
  while (!job->WaitFor(std::chrono::milliseconds(0))) {
    spin(16);
    fx.App().histSearchQuery = seq[k++ % seq.size()];
    QElapsedTimer t;
    t.start();
    w->Update();
    w->repaint();
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  bench::Figures during;
  during.name = "typing during a receive";
  during.samples = static_cast<int>(ms.size());
  if (!ms.empty()) {
    during.p50Ms = ms[ms.size() / 2];
    during.p95Ms = ms[std::min(ms.size() - 1, static_cast<size_t>(0.95 * (ms.size() - 1) + 0.5))];
    during.maxMs = ms.back();
  }
  h.Print(during);
  std::printf("  load average %.2f\n", loadAverage());

  // Trashing the received file across file systems: the move runs on the serial worker; the UI
  // thread keeps updating every 16 ms. The longest gap between two turns of the event loop is the
  // stall a user would feel.
  spin(500);
  fx.App().histSearchQuery.clear();
  std::string id;
  for (const auto& r : fx.Engine().History().List())
    if (!r.Outbound && !r.Items.empty() && !r.Items[0].SavedPath.empty() && fs::exists(r.Items[0].SavedPath))
      id = r.ID;
  if (id.empty()) {
    std::printf("no received record to trash\n");
    return 1;
  }
  fx.App().deleteChoiceBatch = false;
  fx.App().deleteChoiceTargetID = QString::fromStdString(id);
  QElapsedTimer wall;
  wall.start();
  DeleteChoiceWithFile(fx.App());
  double worstGap = 0, worstUpdate = 0;
  qint64 last = wall.nsecsElapsed();
  int updates = 0;
  while (!fx.Engine().History().Get(id).value_or(engine::HistoryRecord{}).InTrash() &&
         wall.elapsed() < 600'000) {
    spin(16);
    QElapsedTimer t;
    t.start();
    w->Update();
    w->repaint();
    ++updates;
    worstUpdate = std::max(worstUpdate, static_cast<double>(t.nsecsElapsed()) / 1e6);
    const qint64 now = wall.nsecsElapsed();
    worstGap = std::max(worstGap, static_cast<double>(now - last) / 1e6 - 16.0);
    last = now;
  }
  std::printf(
      "trash %lld MiB across file systems: %.1f s, %d updates, longest update %.1f ms, longest extra "
      "stall of the event loop %.1f ms (goal: none above 16 ms), load average %.2f\n",
      static_cast<long long>(mib), static_cast<double>(wall.elapsed()) / 1e3, updates, worstUpdate, worstGap,
      loadAverage());
  fx.Runtime().Worker().Drain();
  (void)fx.Engine().History().EmptyTrash();
  return 0;
}
