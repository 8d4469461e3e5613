// The engine as front ends see it: typed events through a dispatch of their choosing, send jobs,
// and nothing after Close. Two real engines on loopback: one receives, the other sends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "engine/engine.hpp"
#include "engine/temp_dir.hpp"

namespace quornale::engine {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A front end's thread: runs posted closures in order and records which thread they ran on.
class FrontEndThread {
 public:
  FrontEndThread() {
    thread_ = std::thread([this] { run(); });
    id_ = thread_.get_id();
  }
  ~FrontEndThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Dispatch dispatch() {
    return [this](std::function<void()> fn) {
      {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(fn));
      }
      cv_.notify_all();
    };
  }
  std::thread::id id() const { return id_; }
  // Holds the thread (a front end busy or stuck) until Release.
  void Block() {
    std::lock_guard lk(mu_);
    blocked_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      blocked_ = false;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || (!blocked_ && !queue_.empty()); });
      if (stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool blocked_ = false;
  std::thread thread_;
  std::thread::id id_;
};

const char* kindOf(const Event& ev) {
  return std::visit(
      [](const auto& x) -> const char* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, OfferArrived>) return "offer";
        if constexpr (std::is_same_v<T, OfferGone>) return "offer-gone";
        if constexpr (std::is_same_v<T, ReceiveProgress>) return "receive-progress";
        if constexpr (std::is_same_v<T, ReceiveFinished>) return "receive-finished";
        if constexpr (std::is_same_v<T, SendProgress>) return "send-progress";
        if constexpr (std::is_same_v<T, SendFinished>) return "send-finished";
        if constexpr (std::is_same_v<T, PeersChanged>) return "peers";
        if constexpr (std::is_same_v<T, HistoryChanged>) return "history";
        if constexpr (std::is_same_v<T, SettingsChanged>) return "settings";
        if constexpr (std::is_same_v<T, LANStatusChanged>) return "lan";
        return "views";
      },
      ev);
}

// Everything one engine delivered, with the thread it arrived on.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<std::thread::id> threads;
  bool closed = false;
  int afterClose = 0;

  EventHandler handler() {
    return [this](const Event& ev) {
      std::lock_guard lk(mu);
      if (closed) ++afterClose;
      events.push_back(ev);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // Waits until an event satisfying pred has arrived; returns it.
  template <class T>
  std::optional<T> WaitFor(std::function<bool(const T&)> pred = {}, std::chrono::seconds bound = 30s) {
    std::unique_lock lk(mu);
    std::optional<T> found;
    cv.wait_for(lk, bound, [&] {
      for (const auto& ev : events) {
        if (const auto* x = std::get_if<T>(&ev); x && (!pred || pred(*x))) {
          found = *x;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The kinds delivered, without the ones the test does not follow.
  std::vector<std::string> Kinds(std::initializer_list<std::string> keep) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& ev : events) {
      std::string k = kindOf(ev);
      if (std::find(keep.begin(), keep.end(), k) == keep.end()) continue;
      if (!out.empty() && out.back() == k && k.ends_with("progress")) continue;  // runs of progress
      out.push_back(k);
    }
    return out;
  }
  bool AllOn(std::thread::id id) {
    std::lock_guard lk(mu);
    return std::all_of(threads.begin(), threads.end(), [&](auto t) { return t == id; });
  }
  void MarkClosed() {
    std::lock_guard lk(mu);
    closed = true;
  }
};

EngineOptions loopback(const std::string& dir, Dispatch dispatch) {
  EngineOptions o;
  o.configDir = dir;
  o.listenAddress = "127.0.0.1:0";
  o.enableDiscovery = false;
  o.enablePinResponder = false;
  o.dispatch = std::move(dispatch);
  o.preferredLANIPv4 = [] { return std::optional<std::string>("127.0.0.1"); };
  o.settingsEnv.hostName = [] { return std::string("host"); };
  o.settingsEnv.osName = [] { return std::string("linux"); };
  o.settingsEnv.defaultReceiveDir = [dir] { return Result<std::string>(dir + "/inbox"); };
  o.sendTuning.noticeWait = 100ms;
  return o;
}

// A receiving engine A and a sending engine B, each with its own front-end thread.
struct Pair {
  TempDir dirA, dirB;
  FrontEndThread uiA, uiB;
  Recorder recA, recB;
  std::shared_ptr<Engine> a, b;
  Subscription subA, subB;

  Pair() {
    auto ea = StartEngine(loopback(dirA.path(), uiA.dispatch()));
    auto eb = StartEngine(loopback(dirB.path(), uiB.dispatch()));
    EXPECT_TRUE(ea && eb);
    a = *ea;
    b = *eb;
    subA = a->Subscribe(recA.handler());
    subB = b->Subscribe(recB.handler());
    // Offers wait for the user unless the sender is trusted and auto-save is on.
    EXPECT_TRUE(a->SetTrustedAutoSave(false));
  }
  ~Pair() {
    if (b) b->Close();
    if (a) a->Close();
  }
  SendTarget ToA() const { return SendTarget::Endpoint("127.0.0.1", a->LANStatus().port, a->Fingerprint()); }
  std::vector<DraftItem> Items(const std::string& content = "hello") {
    WriteFile(dirB.join("note.txt"), content);
    std::vector<DraftItem> items;
    items.push_back(*PrepareDraftItem(dirB.join("note.txt")));
    items.push_back(*PrepareTextDraftItem("a text"));
    return items;
  }
};

TEST(EngineEvents, OrderOfEachTransferOutcome) {
  enum class Act { Approve, Decline, SenderCancels, WrongPin };
  struct Case {
    const char* name;
    Act act;
    std::vector<std::string> receiverKinds;  // offer, progress and finished events at A
    SendJobPhase sendOutcome;
    const char* recordState;  // A's record; nullptr: none
  } cases[] = {
      {"approve",
       Act::Approve,
       {"offer", "offer-gone", "receive-progress", "receive-finished"},
       SendJobPhase::Completed,
       "COMPLETED"},
      {"decline",
       Act::Decline,
       {"offer", "offer-gone", "receive-finished"},
       SendJobPhase::Declined,
       "REJECTED"},
      {"sender cancels",
       Act::SenderCancels,
       {"offer", "offer-gone", "receive-finished"},
       SendJobPhase::Cancelled,
       "CANCELLED"},
      {"wrong pin", Act::WrongPin, {}, SendJobPhase::Failed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    SendTarget target = p.ToA();
    if (c.act == Act::WrongPin) target.fingerprint = std::string(64, 'b');
    auto job = p.b->StartSend(target, p.Items());
    ASSERT_TRUE(job) << job.error().Text();
    if (c.act != Act::WrongPin) {
      auto offer = p.recA.WaitFor<OfferArrived>();
      ASSERT_TRUE(offer);
      EXPECT_EQ(offer->offer.Manifest.items.size(), 2u);
      // The offer says until when it waits: the approval window runs from the sender's hello.
      EXPECT_GT(offer->offer.ExpiresAt, offer->offer.ReceivedAt);
      EXPECT_LE(offer->offer.ExpiresAt - offer->offer.ReceivedAt, std::chrono::seconds(120));
      ASSERT_TRUE(p.recB.WaitFor<SendProgress>(
          [](const SendProgress& s) { return s.send.phase == SendJobPhase::Waiting; }));
      EXPECT_EQ((*job)->Snapshot().phase, SendJobPhase::Waiting);
      switch (c.act) {
        case Act::Approve:
          ASSERT_TRUE(
              p.a->Approve(offer->offer.SessionID, offer->offer.ManifestSHA256, ConflictDecision::KeepBoth));
          break;
        case Act::Decline:
          p.a->Reject(offer->offer.SessionID);
          break;
        default:
          (*job)->Cancel();
          break;
      }
    }
    const SendJobSnapshot done = (*job)->Wait();
    EXPECT_EQ(done.phase, c.sendOutcome) << (done.error ? done.error->Text() : "");
    auto finished = p.recB.WaitFor<SendFinished>();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->send.phase, c.sendOutcome);
    EXPECT_TRUE(p.b->ActiveSends().empty());
    if (c.recordState) {
      auto fin = p.recA.WaitFor<ReceiveFinished>();
      ASSERT_TRUE(fin);
      EXPECT_EQ(fin->record.State.str(), c.recordState);
      if (c.act == Act::Approve) {
        ASSERT_EQ(fin->texts, std::vector<std::string>{"a text"});
        ASSERT_FALSE(fin->record.Items[0].SavedPath.empty());
        EXPECT_EQ(ReadFile(fin->record.Items[0].SavedPath), "hello");
      }
    }
    // Sender: resolution and preparation come first, the outcome last and once.
    auto sendKinds = p.recB.Kinds({"send-progress", "send-finished"});
    ASSERT_FALSE(sendKinds.empty());
    EXPECT_EQ(sendKinds.back(), "send-finished");
    EXPECT_EQ(std::count(sendKinds.begin(), sendKinds.end(), "send-finished"), 1);
    p.a->Close();
    p.b->Close();
    p.recA.MarkClosed();
    p.recB.MarkClosed();
    auto kinds = p.recA.Kinds({"offer", "offer-gone", "receive-progress", "receive-finished"});
    // A transfer this small may finish between two progress reports.
    if (c.act == Act::Approve && kinds.size() + 1 == c.receiverKinds.size()) {
      kinds.insert(kinds.begin() + 2, "receive-progress");
    }
    EXPECT_EQ(kinds, c.receiverKinds);
    EXPECT_TRUE(p.recA.AllOn(p.uiA.id()));
    EXPECT_TRUE(p.recB.AllOn(p.uiB.id()));
  }
}

TEST(EngineEvents, ReceiverStoppedMidUpload) {
  Pair p;
  // Large enough that the stop lands while data flows.
  auto items = p.Items(std::string(64 << 20, 'x'));
  auto job = p.b->StartSend(p.ToA(), items);
  ASSERT_TRUE(job);
  auto offer = p.recA.WaitFor<OfferArrived>();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(p.a->Approve(offer->offer.SessionID, offer->offer.ManifestSHA256, ConflictDecision::KeepBoth));
  ASSERT_TRUE(
      p.recA.WaitFor<ReceiveProgress>([](const ReceiveProgress& r) { return r.session.ConfirmedBytes > 0; }));
  p.a->Close();
  p.recA.MarkClosed();
  const auto done = (*job)->Wait();
  EXPECT_EQ(done.phase, SendJobPhase::Failed);
  // The receiver's record was ended at its close; nothing was delivered afterwards.
  auto rec = p.a->History().List();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_FALSE(rec[0].State.Active());
  std::this_thread::sleep_for(200ms);  // room for a stray late delivery to show up
  std::lock_guard lk(p.recA.mu);
  EXPECT_EQ(p.recA.afterClose, 0);
}

TEST(EngineEvents, BlockedDispatchDoesNotStallTransfers) {
  Pair p;
  ASSERT_TRUE(p.a->SetTrustedAutoSave(true));
  ASSERT_TRUE(p.a->TrustPeer(p.b->Fingerprint(), "B", ""));
  p.uiA.Block();
  p.uiB.Block();
  auto job = p.b->StartSend(p.ToA(), p.Items(std::string(4 << 20, 'y')));
  ASSERT_TRUE(job);
  // Neither front end runs a single event, and the transfer completes all the same.
  ASSERT_TRUE((*job)->WaitFor(60s));
  EXPECT_EQ((*job)->Snapshot().phase, SendJobPhase::Completed);
  {
    std::lock_guard lk(p.recB.mu);
    EXPECT_TRUE(p.recB.events.empty());
  }
  p.uiA.Release();
  p.uiB.Release();
  auto fin = p.recA.WaitFor<ReceiveFinished>();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->record.State.str(), "COMPLETED");
  EXPECT_TRUE(p.recB.WaitFor<SendFinished>());
}

TEST(EngineEvents, SettersAndHistoryAnnounceThemselves) {
  TempDir dir;
  FrontEndThread ui;
  Recorder rec;
  auto e = StartEngine(loopback(dir.path(), ui.dispatch()));
  ASSERT_TRUE(e);
  auto sub = (*e)->Subscribe(rec.handler());
  const std::string inbox = dir.join("elsewhere");
  ASSERT_TRUE((*e)->SetReceiveDir(inbox));
  auto s = rec.WaitFor<SettingsChanged>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->settings.ReceiveDir, inbox);
  const uint64_t before = (*e)->HistoryRevision();
  HistoryRecord r;
  r.ID = "r1";
  r.Outbound = true;
  r.State = "COMPLETED";
  ASSERT_TRUE((*e)->History().Save(r));
  auto h = rec.WaitFor<HistoryChanged>();
  ASSERT_TRUE(h);
  EXPECT_GT(h->revision, before);
  EXPECT_EQ((*e)->HistoryRevision(), h->revision);
  // A detached handler hears nothing more.
  sub.Detach();
  ASSERT_TRUE((*e)->SetCloseToTray(false));
  (*e)->Close();
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                          [](const Event& ev) { return std::holds_alternative<SettingsChanged>(ev); }),
            1);
}

TEST(EngineEvents, LANStatusFollowsTheAddress) {
  TempDir dir;
  Recorder rec;
  auto addr = std::make_shared<std::optional<std::string>>("10.1.2.3");
  EngineOptions o = loopback(dir.path(), {});
  o.preferredLANIPv4 = [addr] { return *addr; };
  auto e = StartEngine(o);
  ASSERT_TRUE(e);
  auto sub = (*e)->Subscribe(rec.handler());
  EXPECT_TRUE((*e)->LANStatus().connected);
  *addr = std::nullopt;
  (*e)->CheckLANStatus();
  auto lan = rec.WaitFor<LANStatusChanged>();
  ASSERT_TRUE(lan);
  EXPECT_FALSE(lan->status.connected);
  EXPECT_GT(lan->status.port, 0);
  (*e)->CheckLANStatus();  // unchanged: no second event
  *addr = "10.1.2.4";
  (*e)->CheckLANStatus();
  ASSERT_TRUE(rec.WaitFor<LANStatusChanged>(
      [](const LANStatusChanged& l) { return l.status.address == "10.1.2.4"; }));
  (*e)->Close();
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                          [](const Event& ev) { return std::holds_alternative<LANStatusChanged>(ev); }),
            2);
}

TEST(EngineEvents, SendResolutionFailuresAndCancel) {
  TempDir dir;
  EngineOptions o = loopback(dir.path(), {});
  // A code nobody answers: the query runs on loopback only, for longer than the test waits.
  o.pinQuery.window = 20s;
  o.pinQuery.baseTargets = std::vector<std::string>{"127.0.0.1"};
  o.pinQuery.sweep = false;
  auto e = StartEngine(o);
  ASSERT_TRUE(e);
  std::vector<DraftItem> items{*PrepareTextDraftItem("t")};
  // Refused at once.
  EXPECT_FALSE((*e)->StartSend(SendTarget::Endpoint("127.0.0.1", 0, std::string(64, 'a')), items));
  EXPECT_FALSE((*e)->StartSend(SendTarget::Endpoint("127.0.0.1", 9, "xyz"), items));
  EXPECT_FALSE((*e)->StartSend(SendTarget::Code("123456"), {}));
  EXPECT_FALSE((*e)->StartSend(SendTarget::Nearby("x"), items));  // discovery is off
  // Resolved on the job's thread.
  auto bad = (*e)->StartSend(SendTarget::Code("12345"), items);
  ASSERT_TRUE(bad);
  auto r = (*bad)->Wait();
  EXPECT_EQ(r.phase, SendJobPhase::NotFound);
  EXPECT_EQ(r.error->Text(), "invalid connection code");
  // Cancelled while the code query runs: returns at once, ends as cancelled.
  auto slow = (*e)->StartSend(SendTarget::Code("123456"), items);
  ASSERT_TRUE(slow);
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  (*slow)->Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE((*slow)->WaitFor(10s));
  EXPECT_EQ((*slow)->Snapshot().phase, SendJobPhase::Cancelled);
  (*e)->Close();
  // A closed engine starts nothing.
  EXPECT_FALSE((*e)->StartSend(SendTarget::Code("123456"), items));
}

TEST(EngineEvents, OfflineEngineKeepsBookkeepingOnly) {
  TempDir dir;
  EngineOptions o = loopback(dir.path(), {});
  o.offline = true;
  auto e = StartEngine(o);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->LANStatus().port, 0);
  EXPECT_TRUE((*e)->PendingOffers().empty());
  EXPECT_FALSE((*e)->Approve("s", "d", ConflictDecision::KeepBoth));
  EXPECT_EQ((*e)->Fingerprint().size(), 64u);
  ASSERT_TRUE((*e)->SetDeviceName("Desk"));
  EXPECT_NE(ReadFile(dir.join("desktop-settings.json")).find("\"Desk\""), std::string::npos);
  // Without a receiver the receive folder is still checked: only one that takes a new file is
  // stored; /proc/1 exists but refuses files, also to root.
  const std::string inbox = dir.join("in/box");
  ASSERT_TRUE((*e)->SetReceiveDir(inbox));
  for (const std::string& bad : {std::string("/proc/1"), dir.join("desktop-settings.json/sub")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE((*e)->SetReceiveDir(bad));
    EXPECT_EQ((*e)->ReceiveDir(), inbox);
    EXPECT_NE(ReadFile(dir.join("desktop-settings.json")).find("\"" + inbox + "\""), std::string::npos);
  }
  auto proc = (*e)->SetReceiveDir("/proc/1");
  ASSERT_FALSE(proc);
  EXPECT_TRUE(proc.error().Text().starts_with("receive folder /proc/1 is not writable: "))
      << proc.error().Text();
}

}  // namespace
}  // namespace quornale::engine
