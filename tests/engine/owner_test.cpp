// One owner per configuration folder, in process: the lock, the owner's socket and its clients.
// Engines run on loopback without discovery; clients speak to the owner over its local socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/engine.hpp"
#include "engine/owner.hpp"
#include "engine/owner_wire.hpp"
#include "engine/temp_dir.hpp"

namespace quornale::engine {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Port 0 lets the kernel pick a free port, so two engines can run side by side in one test. The
// real port has to be read from LANStatus() after the start.
EngineOptions loopback(const std::string& dir) {
  EngineOptions o;
  o.configDir = dir;
  o.listenAddress = "127.0.0.1:0";
  o.enableDiscovery = false;
  o.enablePinResponder = false;
  o.preferredLANIPv4 = [] { return std::optional<std::string>("127.0.0.1"); };
  o.settingsEnv.hostName = [] { return std::string("host"); };
  o.settingsEnv.osName = [] { return std::string("linux"); };
  // The folder is captured by value, because this function is called with temporaries and the
  // engine may call the function after they are gone.
  o.settingsEnv.defaultReceiveDir = [dir] { return Result<std::string>(dir + "/inbox"); };
  o.sendTuning.noticeWait = 100ms;
  // The socket stays in the test's folder whatever the environment says.
  o.socketDir = dir;
  o.ownerProgram = "test owner";
  return o;
}

// The timeouts are upper bounds that turn a hang into a failure; a healthy run finishes long
// before them.
ClientOptions clientOptions() {
  ClientOptions c;
  c.program = "test client";
  c.connectTimeout = 10s;
  c.requestTimeout = 30s;
  return c;
}

// Collects events of one subscription.
struct Events {
  // Guards the list, which is filled by whichever thread delivers events and read by the test
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> all;
  // The handler holds a bare pointer to this object, so the object has to outlive the
  // subscription. The tests declare Events before the subscription, which makes it be destroyed
  // after it.
  EventHandler handler() {
    return [this](const Event& ev) {
      std::lock_guard lk(mu);
      all.push_back(ev);
      cv.notify_all();
    };
  }
  // Returns a copy of the first matching event, or nothing when the bound passes. Events are not
  // consumed: one that arrived before the call still counts, and a second call with the same
  // predicate finds the same event again. The predicate runs with the mutex held, so it must not
  // wait on this object itself.
  template <class T>
  std::optional<T> WaitFor(std::function<bool(const T&)> pred = {}, std::chrono::seconds bound = 30s) {
    std::unique_lock lk(mu);
    std::optional<T> found;
    // The condition is tested before the first sleep and after each wake-up, so an event that came
    // early is not missed.
    cv.wait_for(lk, bound, [&] {
      for (const auto& ev : all) {
        if (const auto* x = std::get_if<T>(&ev); x && (!pred || pred(*x))) {
          found = *x;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// A raw connection to a socket, for clients that misbehave.
class RawClient {
 public:
  // A failed connect is only recorded, so the caller has to check Connected() before writing.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed struct keeps a terminating
    // null. A longer path would be cut off, so this client suits short socket paths only.
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof(a.sun_path) - 1));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // Writes as much as the owner takes; false once it stopped reading.
  bool Write(std::string_view data) {
    // A stream socket may take part of the data, so the loop drops what was sent and goes on with
    // the rest. MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would
    // end the test program.
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the owner closes (true) or the bound passes (false); keeps what arrived.
  bool ReadUntilClosed(std::chrono::seconds bound = 30s) {
    // Polling in slices of 100 ms lets the loop look at the deadline even when nothing arrives.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // Zero is an orderly close. An error such as a connection reset counts as closed too, which
      // can happen when the owner closes with unread input.
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  const std::string& Received() const { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// Builds a finished inbound record with one file. The ids derive from the given id, so two records
// do not collide: "rec-1" gives "session-rec-1" and "t-rec-1".
HistoryRecord receivedRecord(const std::string& id, const std::string& savedPath) {
  HistoryRecord r;
  r.ID = id;
  r.Outbound = false;
  r.PeerName = "Laptop";
  r.SessionID = "session-" + id;
  r.State = "COMPLETED";
  // Five bytes, the length of the "image" content that one test writes to the saved file.
  r.TotalBytes = r.ConfirmedBytes = 5;
  r.UpdatedAtMilli = 1'700'000'000'000;
  HistoryItem it;
  it.TransferID = "t-" + id;
  it.Kind = "file";
  // An empty path gives an empty name, which is enough for records whose file is not looked at.
  it.Name = fs::path(savedPath).filename().string();
  it.SizeBytes = 5;
  it.SavedPath = savedPath;
  r.Items.push_back(it);
  return r;
}

TEST(FolderOwner, TheLockIsExclusiveAndNamesItsHolder) {
  TempDir dir;
  auto first = TryLockFolder(dir.path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->lock);
  // The first value is 0, yet the holder read back below carries this process's pid: the lock
  // fills it in.
  ASSERT_TRUE(first->lock->Describe({0, "quornale-cli history", "", true}));
  // The mask leaves the nine access bits, so this demands exactly mode 0600.
  EXPECT_EQ(fs::status(dir.join(kOwnerLockFileName)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another open of the lock file, even in this process, finds it taken and learns by whom.
  auto second = TryLockFolder(dir.path());
  // A taken lock is not an error. The call succeeds with a null lock and the holder filled in, so
  // callers have to look at the lock and not just at the result.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lock);
  ASSERT_TRUE(second->holder);
  EXPECT_EQ(second->holder->pid, ::getpid());
  EXPECT_EQ(second->holder->program, "quornale-cli history");
  EXPECT_TRUE(second->holder->transient);
  auto found = FindOwner(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(DescribeOwner(*found), "quornale-cli history (pid " + std::to_string(::getpid()) + ")");

  // An engine does not start on a folder another program owns.
  auto e = StartEngine(loopback(dir.path()));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Text().find("already in use by quornale-cli history (pid"), std::string::npos)
      << e.error().Text();

  first->lock->Release();
  // Release alone ends the ownership, while the lock object still exists; the folder can then be
  // locked again by the same process.
  EXPECT_FALSE(FindOwner(dir.path()));
  auto again = TryLockFolder(dir.path());
  ASSERT_TRUE(again && again->lock);
}

TEST(FolderOwner, AnEngineOwnsItsFolderUntilClose) {
  TempDir dir;
  auto e = StartEngine(loopback(dir.path()));
  ASSERT_TRUE(e) << e.error().Text();
  auto owner = FindOwner(dir.path());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  EXPECT_EQ(owner->program, "test owner");
  EXPECT_FALSE(owner->transient);
  EXPECT_EQ(owner->socketPath, (*e)->OwnerSocketPath());
  // The path is a function of the configuration folder and the socket folder, which are the same
  // folder here. The stale-socket test below depends on computing it without a running engine.
  EXPECT_EQ(owner->socketPath, OwnerSocketPath(dir.path(), dir.path()));
  struct stat st {};
  // lstat does not follow symbolic links, so a link pointing at a socket would fail the next
  // check.
  ASSERT_EQ(::lstat(owner->socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Being in the same process gives no exemption: the first engine still holds the lock.
  EXPECT_FALSE(StartEngine(loopback(dir.path())));
  ASSERT_TRUE((*e)->Close());
  EXPECT_FALSE(FindOwner(dir.path()));
  EXPECT_FALSE(fs::exists(owner->socketPath));
  auto next = StartEngine(loopback(dir.path()));
  ASSERT_TRUE(next) << next.error().Text();
  // The new engine shows the same fingerprint, so the identity lives in the folder and not in the
  // engine object. The closed engine can still be asked for its own.
  EXPECT_EQ((*next)->Fingerprint(), (*e)->Fingerprint());
}

TEST(FolderOwner, AStaleSocketFileIsReplaced) {
  TempDir dir;
  // What an owner killed with SIGKILL leaves behind: a socket file nobody listens on.
  const std::string path = OwnerSocketPath(dir.path(), dir.path());
  {
    // Binding creates the file, and closing the descriptor does not remove it. The file is left
    // with no listener behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  // Binding to a path that already exists fails with "address in use", so the start works only if
  // the engine clears the old file first.
  auto e = StartEngine(loopback(dir.path()));
  ASSERT_TRUE(e) << e.error().Text();
  auto client = ConnectToOwner(dir.path(), clientOptions());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->Owner().pid, ::getpid());
}

TEST(FolderOwner, ClientsActOnTheOwnersLiveHistoryAndSettings) {
  TempDir dir;
  auto e = StartEngine(loopback(dir.path()));
  ASSERT_TRUE(e) << e.error().Text();
  Engine& owner = **e;
  fs::create_directories(dir.join("inbox"));
  WriteFile(dir.join("inbox/photo.jpg"), "image");
  ASSERT_TRUE(owner.History().Save(receivedRecord("rec-1", dir.join("inbox/photo.jpg"))));

  auto client = ConnectToOwner(dir.path(), clientOptions());
  ASSERT_TRUE(client) << client.error().Text();
  auto& c = **client;
  EXPECT_EQ(c.Greeting().configDir, dir.path());
  EXPECT_EQ(c.Greeting().fingerprint, owner.Fingerprint());
  EXPECT_FALSE(c.Greeting().discoveryRunning);
  EXPECT_EQ(owner.ClientCount(), 1u);

  auto list = c.ListHistory(false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The record has travelled over the socket, so equality shows that encoding and decoding lost
  // none of the compared fields.
  EXPECT_EQ((*list)[0], *owner.History().Get("rec-1"));

  // The client's delete happens in the owner's store: the files go to its vault at once.
  auto trashed = c.DeleteOrTrash("rec-1");
  ASSERT_TRUE(trashed) << trashed.error().Text();
  EXPECT_TRUE(trashed->trashed);
  EXPECT_EQ(trashed->warning, "");
  auto rec = owner.History().Get("rec-1");
  // The owner is asked directly and not through the client, which proves the change is in its
  // store in memory.
  ASSERT_TRUE(rec && rec->InTrash());
  EXPECT_FALSE(fs::exists(dir.join("inbox/photo.jpg")));
  ASSERT_FALSE(rec->Items[0].TrashedPath.empty());
  EXPECT_EQ(ReadFile(rec->Items[0].TrashedPath), "image");
  // The argument true asks for the trash. The same record was listed under false before the
  // delete.
  EXPECT_EQ(c.ListHistory(true)->size(), 1u);
  // The store's refusals come back as they are.
  auto active = receivedRecord("rec-active", "");
  active.State = "RUNNING";
  ASSERT_TRUE(owner.History().Save(active));
  auto refused = c.DeleteOrTrash("rec-active");
  ASSERT_FALSE(refused);
  // The text is compared as a whole, so the refusal must cross the socket without a prefix or
  // rewording.
  EXPECT_EQ(refused.error().Text(), storage::kErrTrashActive);

  // The owner's next save keeps the record trashed and the file in the vault.
  ASSERT_TRUE(owner.History().Save(receivedRecord("rec-2", dir.join("inbox/other.txt"))));
  owner.Close();
  auto reopened = storage::OpenHistoryStore(dir.path());
  auto kept = reopened->Get("rec-1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->InTrash());
  EXPECT_EQ(ReadFile(kept->Items[0].TrashedPath), "image");
  EXPECT_TRUE(reopened->Get("rec-2"));
}

TEST(FolderOwner, SettingsChangedByAClientReachTheOwnerAndItsWatchers) {
  TempDir dir;
  auto e = StartEngine(loopback(dir.path()));
  ASSERT_TRUE(e) << e.error().Text();
  auto changer = ConnectToOwner(dir.path(), clientOptions());
  auto watcher = ConnectToOwner(dir.path(), clientOptions());
  ASSERT_TRUE(changer && watcher);
  Events seen;
  auto sub = (*watcher)->Subscribe(seen.handler());
  ASSERT_TRUE((*watcher)->Watch({"settings", "history"}));
  // A topic that cannot be watched is refused and not silently ignored.
  EXPECT_FALSE((*watcher)->Watch({"offers"}));

  ASSERT_TRUE((*changer)->SetDeviceName("Renamed"));
  const std::string fp(64, 'b');
  ASSERT_TRUE((*changer)->TrustPeer(fp, "Laptop", "darwin"));
  EXPECT_EQ((*e)->Settings().DeviceName, "Renamed");
  EXPECT_TRUE((*e)->IsPeerTrusted(fp));
  // Two changes were made, so two events may arrive. The one for the new name can still have an
  // empty peer list; the predicate skips it and waits for the state holding both changes.
  auto changed = seen.WaitFor<SettingsChanged>(
      [&](const SettingsChanged& s) { return !s.settings.TrustedPeers.empty(); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->settings.DeviceName, "Renamed");
  EXPECT_EQ(changed->settings.TrustedPeers[0].Platform, "darwin");
  auto viaClient = (*changer)->Settings();
  ASSERT_TRUE(viaClient);
  EXPECT_EQ(*viaClient, (*e)->Settings());
  EXPECT_FALSE((*changer)->TrustPeer("not a fingerprint", "", ""));
  // A name of blanks only is refused, so the earlier "Renamed" stays in place for the file check
  // below.
  EXPECT_FALSE((*changer)->SetDeviceName("   "));

  HistoryRecord r = receivedRecord("h", "");
  // Saved on the engine directly, so the notice to the watcher comes from the owner's store and
  // not from a client request.
  ASSERT_TRUE((*e)->History().Save(r));
  EXPECT_TRUE(seen.WaitFor<HistoryChanged>());
  // The file on disk is the owner's: one writer, the client's change included.
  EXPECT_NE(ReadFile(dir.join("desktop-settings.json")).find("\"Renamed\""), std::string::npos);
}

// A receiving engine (B) and an owner (A) whose client sends to B.
struct SendLab {
  // Members are destroyed in reverse order, so the folders go last, after the engines that use
  // them. In the same way subB ends before atB, which its handler points to.
  TempDir dirA, dirB;
  std::shared_ptr<Engine> a, b;
  Events atB;
  Subscription subB;
  SendLab() {
    auto ea = StartEngine(loopback(dirA.path()));
    auto eb = StartEngine(loopback(dirB.path()));
    // A constructor cannot use ASSERT_TRUE, since that macro returns from the function;
    // EXPECT_TRUE records the failure instead.
    EXPECT_TRUE(ea && eb);
    a = *ea;
    b = *eb;
    // The tests need an offer at B to stay open: one approves it, the others cancel or close while
    // it is pending.
    EXPECT_TRUE(b->SetTrustedAutoSave(false));
    subB = b->Subscribe(atB.handler());
  }
  // One test closes A itself, so Close has to tolerate a second call here.
  ~SendLab() {
    if (a) a->Close();
    if (b) b->Close();
  }
  // The port is known only after B has bound it, and the fingerprint ties the send to B's
  // certificate.
  SendTarget ToB() const { return SendTarget::Endpoint("127.0.0.1", b->LANStatus().port, b->Fingerprint()); }
};

TEST(FolderOwner, AClientsSendRunsAsTheOwnersJob) {
  SendLab lab;
  auto client = ConnectToOwner(lab.dirA.path(), clientOptions());
  ASSERT_TRUE(client) << client.error().Text();
  Events seen;
  auto sub = (*client)->Subscribe(seen.handler());
  WriteFile(lab.dirA.join("note.txt"), "hello");
  std::vector<DraftItem> items{*PrepareDraftItem(lab.dirA.join("note.txt")), *PrepareTextDraftItem("a text")};
  auto job = (*client)->StartSend(lab.ToB(), items);
  ASSERT_TRUE(job) << job.error().Text();
  // Approval needs the session id and manifest hash from the offer, so the test cannot go on
  // before it arrives.
  auto offer = lab.atB.WaitFor<OfferArrived>();
  ASSERT_TRUE(offer);
  // B sees the certificate of engine A. The client has no identity of its own on the network.
  EXPECT_EQ(offer->offer.SenderCertSHA256, lab.a->Fingerprint());
  ASSERT_TRUE(
      lab.b->Approve(offer->offer.SessionID, offer->offer.ManifestSHA256, ConflictDecision::KeepBoth));
  const SendJobSnapshot done = (*job)->Wait();
  EXPECT_EQ(done.phase, SendJobPhase::Completed) << (done.error ? done.error->Text() : "");
  EXPECT_EQ(done.confirmedBytes, done.totalBytes);
  const uint64_t id = (*job)->ID();
  // The job's id and the id in the events are the same number, which is how a client tells its own
  // sends from others.
  auto finished = seen.WaitFor<SendFinished>([&](const SendFinished& f) { return f.send.id == id; });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->send.phase, SendJobPhase::Completed);
  // Progress events lie before the finish already seen, and WaitFor searches past events, so a
  // short bound is enough.
  EXPECT_TRUE(seen.WaitFor<SendProgress>([&](const SendProgress& p) { return p.send.id == id; }, 1s));
  // The record is the owner's.
  auto records = lab.a->History().List();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].Outbound);
  EXPECT_EQ(records[0].State.str(), "COMPLETED");
}

TEST(FolderOwner, CancelThroughTheClientTellsTheReceiver) {
  SendLab lab;
  auto client = ConnectToOwner(lab.dirA.path(), clientOptions());
  ASSERT_TRUE(client);
  auto job = (*client)->StartSend(lab.ToB(), {*PrepareTextDraftItem("wait for me")});
  ASSERT_TRUE(job);
  // Waiting for the offer makes sure B knows the session. A cancel sent earlier could leave B with
  // nothing to report as cancelled.
  ASSERT_TRUE(lab.atB.WaitFor<OfferArrived>());
  (*job)->Cancel();
  const auto done = (*job)->Wait();
  EXPECT_EQ(done.phase, SendJobPhase::Cancelled);
  auto fin = lab.atB.WaitFor<ReceiveFinished>();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->record.State.str(), "CANCELLED");
}

TEST(FolderOwner, AClientThatGoesAwayTakesItsSendAlong) {
  SendLab lab;
  auto client = ConnectToOwner(lab.dirA.path(), clientOptions());
  ASSERT_TRUE(client);
  auto job = (*client)->StartSend(lab.ToB(), {*PrepareTextDraftItem("orphan")});
  ASSERT_TRUE(job);
  ASSERT_TRUE(lab.atB.WaitFor<OfferArrived>());
  (*client)->Close();
  // The client saw its own end ...
  EXPECT_TRUE(IsFinal((*job)->Snapshot().phase));
  // ... and the owner stopped the send, telling the receiver.
  auto fin = lab.atB.WaitFor<ReceiveFinished>();
  // No cancel was called on the job: the closed connection alone ends it at the owner, and B
  // records it as CANCELLED.
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->record.State.str(), "CANCELLED");
}

TEST(FolderOwner, AnOwnerClosingEndsItsClientsSends) {
  SendLab lab;
  auto client = ConnectToOwner(lab.dirA.path(), clientOptions());
  ASSERT_TRUE(client);
  auto job = (*client)->StartSend(lab.ToB(), {*PrepareTextDraftItem("interrupted")});
  ASSERT_TRUE(job);
  ASSERT_TRUE(lab.atB.WaitFor<OfferArrived>());
  // The engine is closed under a live client. The job must still reach a final phase, or the Wait
  // below would hang.
  lab.a->Close();
  const auto done = (*job)->Wait();
  EXPECT_EQ(done.phase, SendJobPhase::Cancelled) << (done.error ? done.error->Text() : "");
  // Requests after the owner left fail with a clear reason.
  auto after = (*client)->Settings();
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Text().find("stopped serving"), std::string::npos) << after.error().Text();
  EXPECT_FALSE((*client)->Connected());
}

TEST(FolderOwner, MisbehavingClientsAreClosedAloneAndTheOwnerCarriesOn) {
  TempDir dir;
  auto e = StartEngine(loopback(dir.path()));
  ASSERT_TRUE(e) << e.error().Text();
  const std::string socket = (*e)->OwnerSocketPath();
  // This connection stays open through all the cases and is used after each one to show that the
  // owner still serves.
  auto good = ConnectToOwner(dir.path(), clientOptions());
  ASSERT_TRUE(good);
  // A valid greeting as one JSON line. Cases that test a later rule start with it, since without
  // it they would be closed for the missing greeting instead.
  const std::string hello = DumpJson(wire::ClientHello("raw", 1)) + "\n";
  // The last row is one byte over the bound and has no newline, so the owner has to count while
  // reading and cannot wait for the line to end.
  struct Case {
    const char* name;
    std::string bytes;
    const char* answerHas;  // in what the owner wrote before closing; empty: anything
  } cases[] = {
      {"not json", "hello owner\n", ""},
      {"json that is not an object", "[1,2,3]\n", ""},
      {"invalid utf-8", "{\"type\":\"hello\",\"program\":\"\xff\xfe\"}\n", ""},
      {"request before the greeting",
       R"({"type":"request","id":1,"op":"settings.get"})"
       "\n",
       "must be hello"},
      {"another protocol version",
       R"({"type":"hello","protocol":99})"
       "\n",
       "protocol 1, the client 99"},
      {"request without an id", hello + R"({"type":"request","op":"settings.get"})" + "\n", ""},
      {"unknown message type", hello + R"({"type":"shout"})" + "\n", ""},
      {"a line past the bound", hello + std::string(wire::kMaxOwnerMessageBytes + 1, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(socket);
    ASSERT_TRUE(raw.Connected());
    // The result is ignored on purpose: the owner may close in the middle of the oversized line,
    // and the write then fails as it should.
    raw.Write(c.bytes);
    EXPECT_TRUE(raw.ReadUntilClosed()) << "the owner kept the connection";
    // Searching for an empty string succeeds at position 0, so rows with an empty answer accept
    // whatever was received.
    EXPECT_NE(raw.Received().find(c.answerHas), std::string::npos) << raw.Received();
    // The well-behaved client noticed nothing.
    auto s = (*good)->Settings();
    ASSERT_TRUE(s) << s.error().Text();
  }
  // A request the owner does not know is answered, not punished.
  auto unknown = (*good)->Call("teleport", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("unknown request"), std::string::npos);
  EXPECT_TRUE((*good)->Connected());
  // Of all these connections only the good one is left.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A client sees the close before the owner has necessarily dropped the connection from its
  // count, so the count is polled and not read once.
  while ((*e)->ClientCount() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*e)->ClientCount(), 1u);
}

TEST(FolderOwner, MessagesReachTheOwnersFrontEnd) {
  TempDir dir;
  EngineOptions o = loopback(dir.path());
  // The front end's thread, as a desktop app has one.
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  std::condition_variable cv;
  bool stop = false;
  // Takes the whole queue under the lock and runs it with the lock released. A function that posts
  // more work needs the same mutex and would deadlock otherwise.
  std::thread ui([&] {
    std::unique_lock lk(mu);
    while (!stop) {
      cv.wait(lk, [&] { return stop || !posted.empty(); });
      auto work = std::move(posted);
      // A moved-from vector has an unspecified content, so it is emptied explicitly before it is
      // filled again.
      posted.clear();
      lk.unlock();
      for (auto& f : work) f();
      lk.lock();
    }
  });
  const auto uiID = ui.get_id();
  // Captures locals of this test by reference. The inner block below closes the engine before the
  // queue, mutex and thread go away.
  o.dispatch = [&](std::function<void()> fn) {
    std::lock_guard lk(mu);
    posted.push_back(std::move(fn));
    cv.notify_all();
  };
  {
    auto e = StartEngine(o);
    ASSERT_TRUE(e);
    auto client = ConnectToOwner(dir.path(), clientOptions());
    ASSERT_TRUE(client);
    // No handler is set yet, so the owner has to answer with a refusal instead of leaving the
    // client waiting.
    auto refused = (*client)->SendMessage("activate", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("takes no messages"), std::string::npos);

    // Written on the front end's thread and read here only after the answer has come back, so the
    // two accesses do not overlap.
    std::thread::id ranOn;
    (*e)->SetMessageHandler([&](const std::string& topic, const Json& body) -> Result<Json> {
      ranOn = std::this_thread::get_id();
      if (topic != "activate") return Fail("unknown topic");
      return Json{{"shown", true}, {"args", body["args"]}};
    });
    auto answer = (*client)->SendMessage("activate", Json{{"args", {"--minimized"}}});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ((*answer)["shown"], true);
    EXPECT_EQ((*answer)["args"], Json::array({"--minimized"}));
    EXPECT_EQ(ranOn, uiID);
    auto bad = (*client)->SendMessage("dance", nullptr);
    ASSERT_FALSE(bad);
    // The handler's own error text reaches the client unchanged.
    EXPECT_EQ(bad.error().Text(), "unknown topic");
    (*client)->Close();
    (*e)->Close();
  }
  {
    // The flag is set under the mutex, so it cannot slip in between the thread's check of it and
    // its sleep, which would lose the wake-up.
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  ui.join();
}

TEST(FolderOwner, LongSocketPathsStillWork) {
  TempDir dir;
  // Deeper than a socket address can name directly.
  std::string deep = dir.path();
  while (deep.size() < 150) deep += "/a-rather-long-folder-name";
  // The loop adds 26 characters at a time until the length is at least 150; a start of 20 gives
  // 46, 72, 98, 124 and 150. Linux allows 108 bytes in a socket address.
  fs::create_directories(deep);
  EngineOptions o = loopback(dir.join("config"));
  o.socketDir = deep;
  auto e = StartEngine(o);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_GT((*e)->OwnerSocketPath().size(), sizeof(sockaddr_un{}.sun_path));
  EXPECT_TRUE(fs::is_socket((*e)->OwnerSocketPath()));
  // The client is given the configuration folder and no socket folder, so it has to find the long
  // path from what the owner left there.
  auto client = ConnectToOwner(dir.join("config"), clientOptions());
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE((*client)->Settings());
}

TEST(FolderOwner, OwnOrConnectWaitsForAQuickHolderAndConnectsToAServingOne) {
  TempDir dir;
  // An offline command's hold: no socket, released soon.
  auto held = TryLockFolder(dir.path());
  ASSERT_TRUE(held && held->lock);
  ASSERT_TRUE(held->lock->Describe({0, "quornale-cli settings", "", true}));

  OwnOrConnectOptions quick;
  // The holder does not let go during this call, so the wait must run out and the error must name
  // the holder.
  quick.wait = 200ms;
  auto gaveUp = OwnOrConnect(dir.path(), quick);
  ASSERT_FALSE(gaveUp);
  EXPECT_NE(gaveUp.error().Text().find("in use by quornale-cli settings"), std::string::npos);

  // Tells the test that the other thread has met the holder. Setting a promise twice throws, so
  // the callback must come once per call.
  std::promise<void> waiting;
  OwnOrConnectOptions patient;
  patient.wait = 30s;
  patient.onWait = [&](const OwnerInfo& who) {
    EXPECT_EQ(who.program, "quornale-cli settings");
    waiting.set_value();
  };
  // std::launch::async forces a separate thread. A deferred call would not start before get(), and
  // the wait on the promise below would time out.
  auto later = std::async(std::launch::async, [&] { return OwnOrConnect(dir.path(), patient); });
  // Only after this is the lock released, so the call has proven to wait and did not just find a
  // free folder.
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  held->lock->Release();
  auto got = later.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->lock);
  EXPECT_FALSE(got->client);

  // With the lock handed to a serving engine, the next one becomes its client.
  EngineOptions o = loopback(dir.path());
  // The engine runs on the lock handed in. Taking a new one would fail, since this process already
  // holds it.
  o.folderLock = got->lock;
  auto e = StartEngine(o);
  ASSERT_TRUE(e) << e.error().Text();
  // Drops the test's reference, leaving the engine's copy to keep the folder locked.
  got->lock.reset();
  auto access = OwnOrConnect(dir.path(), {});
  ASSERT_TRUE(access);
  // The holder now serves a socket, so the call returns a client at once instead of waiting for
  // the lock.
  ASSERT_TRUE(access->client);
  EXPECT_EQ(access->client->Owner().program, "test owner");
  (*e)->Close();
  // Close released the lock even though it was handed in.
  EXPECT_FALSE(FindOwner(dir.path()));
}

}  // namespace
}  // namespace quornale::engine
