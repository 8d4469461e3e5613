// The Send tab under load, offscreen, on real loopback engines: window update times with 1,000
// queued items (idle, and one item added or removed per update), the longest stall of the UI
// thread (a 5 ms probe timer) while a folder of 10,000 files is queued, and update times during a
// full-speed loopback send of one large file to a second engine.
//
//   desktop_send_bench [MiB of the large file, default 1024; 0 skips the send] [files, default 10000]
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

#include "desktop/send/send_workflow.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"
#include "update_harness.hpp"

using namespace quornale;
using namespace quornale::desktop;
namespace fs = std::filesystem;

namespace {

// Runs a nested event loop for `ms` milliseconds, so timers and posted events are handled on the
// UI thread while the caller waits; a plain sleep would hold them back.
void spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

size_t queued(DesktopApp& app) {
  std::lock_guard lk(app.mu);
  return app.send.drafts.size();
}

bool sending(DesktopApp& app) {
  std::lock_guard lk(app.mu);
  return app.send.sending;
}

// Gaps between ticks of a 5 ms timer while `busy` holds: the UI thread's stalls.
struct Stalls {
  double maxMs = 0, p99Ms = 0;
  int ticks = 0, over16 = 0;
};
// Measures from callback to callback: a free UI thread gives gaps of about 5 ms, while a handler
// that blocks it for 40 ms shows up as one gap of at least 40 ms. It has to be called on the UI
// thread, since the loop and the timer run on the calling thread.
Stalls probe(const std::function<bool()>& busy, int limitMs) {
  std::vector<double> gaps;
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    const qint64 now = clock.nsecsElapsed();
    gaps.push_back(static_cast<double>(now - last) / 1e6);
    last = now;
    // Checked after the gap is stored, so a stall that ends with the work done is still counted.
    // The time limit is looked at on ticks too, so a long stall can overrun it.
    if (!busy() || clock.elapsed() > limitMs) loop.quit();
  });
  tick.start();
  loop.exec();
  Stalls s;
  s.ticks = static_cast<int>(gaps.size());
  if (gaps.empty()) return s;
  std::sort(gaps.begin(), gaps.end());
  s.maxMs = gaps.back();
  // The index is cut down to a whole number: for 151 gaps, 0.99 * 150 = 148.5 gives index 148, two
  // places below the maximum.
  s.p99Ms = gaps[std::min(gaps.size() - 1, static_cast<size_t>(0.99 * (gaps.size() - 1)))];
  s.over16 = static_cast<int>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g > 16; }));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before QApplication, which picks its platform plugin when constructed; a platform
  // set by the caller is kept.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication qapp(argc, argv);
  if (!locales::Init()) return 1;
  const int64_t mib = argc > 1 ? std::max(0, std::atoi(argv[1])) : 1024;
  const int nfiles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  desktop::testing::DesktopFixture fx;
  if (!fx.Started()) {
    std::fprintf(stderr, "%s\n", qPrintable(fx.StartError()));
    return 1;
  }
  fx.Runtime().Theme().SetSource(ThemeSource::Light);
  DesktopApp& app = fx.App();
  app.setActiveTab(QStringLiteral("send"));
  bench::UpdateHarness h(fx);
  std::printf("desktop Send tab (Update + synchronous repaint of the 920x640 window), platform %s\n",
              qPrintable(QGuiApplication::platformName()));

  // 1,000 queued items: texts and files.
  engine::testing::TempDir dir;
  for (int i = 0; i < 500; ++i)
    std::ofstream(dir.path() + "/f" + std::to_string(i) + ".txt") << "content " << i;
  std::vector<std::string> paths;
  for (int i = 0; i < 500; ++i) paths.push_back(dir.path() + "/f" + std::to_string(i) + ".txt");
  AddLocalPaths(app, paths);
  for (int i = 0; i < 500; ++i)
    (void)AddTextDraft(app, QStringLiteral("queued text number %1\nsecond line").arg(i));
  fx.Runtime().Worker().Drain();
  // Timed apart from the runs below, because building 1,000 rows at once would otherwise land in
  // the first idle sample and set the maximum there.
  QElapsedTimer first;
  first.start();
  fx.Window()->Update();
  fx.Window()->repaint();
  std::printf("%-28s %zu items: first update (rows built) %.1f ms\n", "queue", queued(app),
              static_cast<double>(first.nsecsElapsed()) / 1e6);
  h.Print(h.Measure("1,000 drafts idle", 300));
  h.Print(h.Measure("1,000 drafts, -1/+1 per update", 300, [&](int i) {
    // Even steps remove the last draft and odd steps add one, so the queue length swings by one
    // and back() finds an entry each time.
    if (i % 2 == 0) {
      std::string id;
      {
        // The id is copied so that `mu` is free again before RemoveDraft runs.
        std::lock_guard lk(app.mu);
        id = app.send.drafts.back().ID;
      }
      RemoveDraft(app, id);
    } else {
      (void)AddTextDraft(app, QStringLiteral("replacement %1").arg(i));
    }
  }));

  // Queueing a folder of many files: the walk runs on the worker; the UI thread keeps ticking.
  ClearDrafts(app);
  // Lets the window drop its old rows now, so that this work is not counted among the stalls of
  // the folder run.
  fx.Window()->Update();
  engine::testing::TempDir big;
  for (int i = 0; i < nfiles; ++i) {
    const fs::path p =
        fs::path(big.path()) / "tree" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
    // 100 files share a directory, made when the first of them comes up: file 250 goes to
    // tree/d2/f250, and d2 was created at i = 200.
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << i;
  }
  AddLocalPaths(app, {big.path() + "/tree"});
  QElapsedTimer walk;
  walk.start();
  const Stalls st = probe([&] { return queued(app) == 0; }, 120000);
  std::printf(
      "%-28s %d files: queued after %.0f ms; UI stalls: max %.1f ms, p99 %.1f ms, %d of %d ticks > 16 ms\n",
      "folder queueing", nfiles, static_cast<double>(walk.elapsed()), st.maxMs, st.p99Ms, st.over16,
      st.ticks);
  ClearDrafts(app);

  // A full-speed loopback send to a second engine that saves without asking.
  if (mib > 0) {
    engine::testing::TempDir rxDir;
    auto rxo = desktop::testing::LoopbackOptions(rxDir.path(), "127.0.0.1", "bench-rx");
    auto rx = engine::StartEngine(rxo);
    if (!rx) {
      std::fprintf(stderr, "receiver: %s\n", rx.error().Text().c_str());
      return 1;
    }
    (void)(*rx)->TrustPeer(fx.Engine().Fingerprint(), "bench", "linux");
    (void)(*rx)->SetTrustedAutoSave(true);
    const std::string file = dir.path() + "/large.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 131, 6
      // (262 - 256) and so on.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
      for (int64_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    AddLocalPaths(app, {file});
    fx.Runtime().Worker().Drain();
    engine::NearbyPeer peer;
    peer.ID = "bench";
    peer.Name = "Bench Receiver";
    peer.Host = "127.0.0.1";
    peer.Port = (*rx)->LANStatus().port;
    peer.CertSHA256 = (*rx)->Fingerprint();
    peer.SupportsBatch = true;
    QElapsedTimer t;
    t.start();
    StartSendToPeer(app, peer);
    std::vector<double> ms;
    // Relies on `sending` being set when StartSendToPeer returns, as a false value ends the loop
    // at once. The 15-minute cap keeps a stuck send from hanging the bench.
    while (sending(app) && t.elapsed() < 15 * 60 * 1000) {
      spin(20);  // events (progress) arrive; then one timed update
      QElapsedTimer u;
      u.start();
      fx.Window()->Update();
      fx.Window()->repaint();
      ms.push_back(static_cast<double>(u.nsecsElapsed()) / 1e6);
    }
    const double secs = static_cast<double>(t.elapsed()) / 1000.0;
    std::string status;
    {
      std::lock_guard lk(app.mu);
      status = app.send.sendStatus;
    }
    std::sort(ms.begin(), ms.end());
    // Rounds the index down, unlike FiguresOf, which rounds to the nearest: for 10 samples p95 is
    // index 8 here (0.95 * 9 = 8.55) and 9 there. A send that ends before the first update leaves
    // no samples, hence the zero.
    auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1)))];
    };
    std::printf(
        "%-28s %lld MiB in %.1f s (%.0f MiB/s): %zu updates p50 %.3f ms p95 %.3f ms max %.3f ms; %s\n",
        "loopback send", static_cast<long long>(mib), secs, static_cast<double>(mib) / secs, ms.size(),
        at(0.5), at(0.95), ms.empty() ? 0.0 : ms.back(), status.c_str());
    (void)(*rx)->Close();
  }
  return 0;
}
