// Faults around a real transfer: a receiver that stops acknowledging, a control connection cut
// mid-stream, a source file that changes while it streams, peers that connect and say nothing,
// damaged history and settings files, a full disk and a receiver killed mid-upload. Whatever
// happens, the receive folder never holds a partial or unverified item.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "fixture.hpp"
#include "protocol/messages.hpp"
#include "proxy.hpp"
#include "sender/sender.hpp"

extern char** environ;

namespace quornale::reliability {
namespace {

constexpr int64_t kMiB = 1 << 20;

sender::TargetEndpoint TargetAt(uint16_t port, const std::string& fingerprint) {
  sender::TargetEndpoint t;
  t.PeerName = "Receiver";
  t.Host = "127.0.0.1";
  t.Port = port;
  t.CertSHA256 = fingerprint;
  t.SupportsBatch = true;
  t.SenderIdentity = SenderIdentity();
  return t;
}

// The send client against the in-process receiver, which approves it at once because the sender's
// proven fingerprint is trusted.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    h.trusted = {SenderIdentity()->CertSHA256Hex};
    opts.clock = h.clock.AsClock();  // the proof must be fresh on the receiver's clock
    senderHistory = storage::OpenHistoryStore((tmp / "sender-config").string());
  }

  sender::DraftItem Draft(const std::string& name, const std::string& content) {
    const auto p = tmp / "source" / name;
    WriteFile(p, content);
    auto d = sender::PrepareDraftItem(p.string());
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return *d;
  }

  Status Send(const std::vector<sender::DraftItem>& items, uint16_t port) {
    auto f = std::async(std::launch::async, [&] {
      return sender::SendItems(sender::Context::Background(), nullptr, "Fault Sender", items,
                               senderHistory.get(), TargetAt(port, h.Fingerprint()), nullptr, opts);
    });
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "send did not end";
      f.wait();
    }
    return f.get();
  }

  storage::HistoryRecord SenderRecord() {
    auto list = senderHistory->List();
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? storage::HistoryRecord{} : list.front();
  }

  // The receiver's only record once it is finished.
  std::optional<storage::HistoryRecord> ReceiverFinal() {
    std::optional<storage::HistoryRecord> out;
    WaitUntil([&] {
      auto list = h.history->List();
      if (list.size() == 1) out = list[0];
      return list.size() == 1 && !list[0].State.Active();
    });
    return out;
  }

  void ExpectInboxUnchanged(const std::map<std::string, std::string>& before) {
    EXPECT_TRUE(WaitUntil([&] { return StagingLeftovers(h.receiveDir).empty(); }));
    EXPECT_EQ(Snapshot(h.receiveDir), before);
  }

  TempDir tmp{"faults"};
  ReceiverHarness h{tmp.path()};
  sender::SendOptions opts;
  std::shared_ptr<storage::HistoryStore> senderHistory;
};

TEST_F(Faults, ReceiverThatStopsAcknowledgingFailsTheSendAfterTheAckWait) {
  h.Start();
  WriteFile(h.receiveDir / "existing.txt", "keep");
  const auto before = Snapshot(h.receiveDir);
  FaultProxy proxy(h.Port());
  // Connection 1 is "/file": once 1 MiB of content went out, the receiver's ACKs are lost.
  proxy.SilenceServerAfter(1, kMiB);
  opts.ackTimeout = 1500ms;
  const auto content = Pattern(5 * kMiB, 3);
  auto st = Send({Draft("stalled.bin", content)}, proxy.Port());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().IsDeadlineExceeded()) << st.error().Text();
  auto rec = SenderRecord();
  EXPECT_EQ(rec.State, "INTERRUPTED");
  EXPECT_EQ(rec.ErrorMessage, st.error().Text());
  // The receiver had every byte but never an END: nothing lands.
  auto rx = ReceiverFinal();
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->State, "INTERRUPTED");
  ExpectInboxUnchanged(before);
}

TEST_F(Faults, ControlConnectionCutMidStreamEndsBothSides) {
  h.Start();
  const auto before = Snapshot(h.receiveDir);
  FaultProxy proxy(h.Port());
  std::atomic<bool> cut{false};
  opts.ackTimeout = 5s;  // bounds a data write the receiver no longer reads
  opts.onDataFrame = [&](const sender::DataFrameEvent& ev) {
    if (ev.offset >= 2 * kMiB && !cut.exchange(true)) proxy.Cut(0);
  };
  auto st = Send({Draft("cut.bin", Pattern(12 * kMiB, 4))}, proxy.Port());
  ASSERT_TRUE(cut.load());
  ASSERT_FALSE(st.has_value());
  std::printf("[figures] control cut: the send client failed with \"%s\"\n", st.error().Text().c_str());
  // The receiver ends the data channel with the control connection, but keeps draining what the
  // sender still writes for a bounded while (so that its close is read, not reset away). The send
  // client therefore learns of the cut as a failure of the connection itself, whichever of its
  // operations meets it first: a write ("write: Broken pipe", "…reset by peer"), the read of an
  // acknowledgement ("read: stream truncated"), or its ACK wait running out. Never as anything the
  // receiver said (a refusal, a verification failure) or a local fault.
  const std::string why = st.error().Text();
  EXPECT_TRUE(st.error().IsDeadlineExceeded() || why.starts_with("write: ") || why.starts_with("read: "))
      << why;
  EXPECT_FALSE(st.error().FindRpc()) << why;
  EXPECT_EQ(SenderRecord().State, "INTERRUPTED");
  // The data channel's own record ("Connection closed ...") normally replaces the one written when
  // the control connection ended; either way the receive is interrupted.
  auto rx = ReceiverFinal();
  ASSERT_TRUE(rx);
  EXPECT_TRUE(rx->ErrorMessage == "Connection closed before completion. Send again with a new approval." ||
              rx->ErrorMessage == "Transfer interrupted or expired. Send again with a new approval.")
      << rx->ErrorMessage;
  EXPECT_EQ(h.history->List()[0].State, "INTERRUPTED");
  ExpectInboxUnchanged(before);
}

TEST_F(Faults, SourceFileChangingWhileItStreams) {
  const int64_t size = 3 * kMiB + 5;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // applied after the first frame went out
    bool succeeds;
    std::string senderError, senderRecord;
  };
  const std::vector<Case> cases = {
      {"truncated", [&](const fs::path& p) { fs::resize_file(p, kMiB + kMiB / 2); }, false,
       "selected file changed during transfer", "Source file changed"},
      {"extended", [&](const fs::path& p) { fs::resize_file(p, size + 10); }, false,
       "selected file changed during transfer", "Source file grew during transfer"},
      {"overwritten in place",
       [&](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         const auto other = Pattern(static_cast<size_t>(size), 99);
         EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
       },
       false, "", ""},
      // The open stream keeps reading the file it opened: what arrives is what was offered.
      {"replaced by rename",
       [&](const fs::path& p) {
         WriteFile(p.string() + ".new", Pattern(static_cast<size_t>(size), 98));
         fs::rename(p.string() + ".new", p);
       },
       true, "", ""},
  };
  h.Start();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = Snapshot(h.receiveDir);
    const auto original = Pattern(static_cast<size_t>(size), 5);
    auto draft = Draft(tc.name + ".bin", original);
    std::atomic<bool> changed{false};
    opts.onDataFrame = [&](const sender::DataFrameEvent&) {
      if (!changed.exchange(true)) tc.change(tmp / "source" / (tc.name + ".bin"));
    };
    auto st = Send({draft}, h.Port());
    ASSERT_TRUE(changed.load());
    if (tc.succeeds) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_EQ(ReadFile(h.receiveDir / (tc.name + ".bin")), original);
    } else {
      ASSERT_FALSE(st.has_value());
      if (!tc.senderError.empty()) {
        EXPECT_EQ(st.error().Text(), tc.senderError);
      }
      auto list = senderHistory->List();
      ASSERT_FALSE(list.empty());
      EXPECT_NE(list.front().State, "COMPLETED");
      if (!tc.senderRecord.empty()) {
        EXPECT_EQ(list.front().State, "FAILED");
        EXPECT_EQ(list.front().ErrorMessage, tc.senderRecord);
      }
      ExpectInboxUnchanged(before);
    }
    for (const auto& r : senderHistory->List()) (void)senderHistory->DeleteRecordOnly(r.ID);
  }
}

TEST_F(Faults, PeersThatNeverHandshakeAreClosedAtTheLimits) {
  // Long enough for an honest TLS handshake on a busy machine, short enough not to wait long.
  h.options.headerTimeout = 2s;
  h.options.helloTimeout = 600ms;
  h.options.fileHandshakeTimeout = 600ms;
  h.Start();
  std::vector<int> tcp;
  for (int i = 0; i < 20; ++i) {
    auto fd = SilentTcp(h.Port());
    ASSERT_TRUE(fd.has_value()) << fd.error().Text();
    tcp.push_back(*fd);
  }
  std::vector<std::unique_ptr<SilentTls>> tls;
  for (int i = 0; i < 4; ++i) {
    auto s = SilentTls::Connect(h.Port(), h.Fingerprint());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    tls.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<TestPeer>> ws, file;
  for (int i = 0; i < 3; ++i) {
    ws.push_back(h.Control());
    file.push_back(h.Data());
  }
  for (int fd : tcp) EXPECT_TRUE(WaitSocketClosed(fd, 30s));
  for (auto& s : tls) EXPECT_TRUE(s->WaitClosed(30s));
  for (auto& p : ws) {
    ASSERT_TRUE(p->WaitClosed(30s));
    EXPECT_EQ(p->CloseCode(), 1008);
    EXPECT_EQ(p->CloseReason(), "temporary handshake expired");
  }
  for (auto& p : file) {
    ASSERT_TRUE(p->WaitClosed(30s));
    EXPECT_EQ(p->CloseCode(), 1008);
    EXPECT_EQ(p->CloseReason(), "invalid file handshake");
  }
  ws.clear();
  file.clear();
  // None of them is still counted: sixteen new connections are admitted at once.
  std::vector<std::unique_ptr<TestPeer>> fresh;
  ASSERT_TRUE(WaitUntil([&] {
    auto p = TestPeer::Connect(h.Port(), h.Fingerprint(), "/ws");
    if (!p) {
      fresh.clear();
      return false;
    }
    fresh.push_back(std::move(*p));
    return fresh.size() == 16;
  }));
}

// Mounts a small tmpfs for the test (root only) and always unmounts it.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                                           (std::string("mode=0755,size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(Faults, FullDiskMidUploadCommitsNothingAndTheNextTransferSucceeds) {
  SmallDisk disk(tmp / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  {
    ReceiverHarness small(tmp / "disk");
    small.trusted = h.trusted;
    small.options.clock = h.clock.AsClock();
    small.configDir = tmp / "disk-config";
    fs::create_directories(small.configDir);
    small.Start();
    WriteFile(tmp / "disk" / "filler", Pattern(4 * kMiB, 8));
    const auto before = Snapshot(small.receiveDir);
    const auto content = Pattern(6 * kMiB, 9);

    // The exact refusal, seen by a scripted peer.
    {
      auto c = small.Control();
      auto m = FileManifest("big.bin", content);
      std::string sid, digest;
      auto d = small.OpenData(small.Prepare(*c, m, sid, digest), m, digest);
      for (int64_t off = 0; off < static_cast<int64_t>(content.size()) && !d->Closed(); off += kMiB) {
        if (!d->SendBinary(Frame(1, off, AsBytes(std::string_view(content).substr(off, kMiB))))) break;
      }
      ASSERT_TRUE(d->WaitClosed());
      EXPECT_EQ(d->CloseCode(), 1008);
      EXPECT_EQ(d->CloseReason(), "disk write error");
      auto rec = small.WaitRecord(sid, [](const auto& r) { return r.State == "FAILED"; });
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->ErrorMessage, "Transfer failed before completion.");
      EXPECT_TRUE(WaitUntil([&] { return StagingLeftovers(small.receiveDir).empty(); }));
      EXPECT_EQ(Snapshot(small.receiveDir), before);
    }
    // The send client fails clearly and records no success.
    auto draft = Draft("big.bin", content);
    auto st = Send({draft}, small.Port());
    ASSERT_FALSE(st.has_value());
    // The user learns why: the receiver's own reason, not the transport's words.
    EXPECT_NE(st.error().Text().find("disk write error"), std::string::npos) << st.error().Text();
    std::printf("[figures] full disk: the send client failed with \"%s\"\n", st.error().Text().c_str());
    EXPECT_NE(SenderRecord().State, "COMPLETED");
    EXPECT_TRUE(WaitUntil([&] { return StagingLeftovers(small.receiveDir).empty(); }));
    EXPECT_EQ(Snapshot(small.receiveDir), before);

    // Space freed: the same items go through.
    fs::remove(tmp / "disk" / "filler");
    for (const auto& r : senderHistory->List()) (void)senderHistory->DeleteRecordOnly(r.ID);
    auto again = Send({draft}, small.Port());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(ReadFile(small.receiveDir / "big.bin"), content);
    small.Stop();
  }
}

// The receiver as a child process that the test can kill.
class Child {
 public:
  Child(const fs::path& config, const fs::path& inbox, const std::string& trust) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    const std::string bin = RELIABILITY_RX_CHILD;
    std::vector<std::string> args = {bin,       "--config", config.string(), "--inbox", inbox.string(),
                                     "--trust", trust};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // "READY <port>\n"
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c[64];
      const ssize_t n = ::read(stdout_, c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    if (line.rfind("READY ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
  }
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // A graceful end after stdin closes; a kill if it does not come.
      if (!WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Faults, ReceiverKilledMidUploadRecoversAtRestart) {
  const fs::path config = tmp / "child-config";
  const fs::path inbox = tmp / "child-inbox";
  fs::create_directories(config);
  WriteFile(inbox / "existing.txt", "keep");
  const auto fingerprint = [&] {
    auto id = identity::LoadOrCreateTLSIdentity(config);  // the child loads the same files
    EXPECT_TRUE(id.has_value());
    return id ? id->CertSHA256Hex : std::string();
  }();
  opts = sender::SendOptions{};  // the child runs on the system clock
  const auto content = Pattern(32 * kMiB, 11);
  auto draft = Draft("big.bin", content);
  const auto before = Snapshot(inbox);
  {
    Child child(config, inbox, SenderIdentity()->CertSHA256Hex);
    ASSERT_NE(child.port(), 0);
    std::atomic<bool> killed{false};
    opts.onDataFrame = [&](const sender::DataFrameEvent& ev) {
      // Acknowledged bytes prove the upload is under way on the receiver.
      if (ev.acknowledged >= 2 * kMiB && !killed.exchange(true)) child.Kill();
    };
    auto st = sender::SendItems(sender::Context::Background(), nullptr, "Fault Sender", {draft},
                                senderHistory.get(), TargetAt(child.port(), fingerprint), nullptr, opts);
    ASSERT_TRUE(killed.load());
    ASSERT_FALSE(st.has_value());
    // Nothing of the transfer but its hidden staging folder, which the dead process could not clear.
    auto now = Snapshot(inbox);
    std::erase_if(now, [](const auto& kv) { return kv.first.rfind(".quornale-staging-", 0) == 0; });
    EXPECT_EQ(now, before);
    EXPECT_EQ(StagingLeftovers(inbox).size(), 1u);
  }
  opts.onDataFrame = nullptr;
  Child child(config, inbox, SenderIdentity()->CertSHA256Hex);
  ASSERT_NE(child.port(), 0);
  EXPECT_TRUE(StagingLeftovers(inbox).empty());
  EXPECT_EQ(Snapshot(inbox), before);
  auto records = ParseJson(ReadFile(config / storage::kHistoryFileName));
  ASSERT_TRUE(records.has_value() && records->is_array() && records->size() == 1);
  EXPECT_EQ((*records)[0].value("state", ""), "INTERRUPTED");
  EXPECT_EQ((*records)[0].value("errorMessage", ""), storage::kInterruptedAtOpenMessage);
  for (const auto& r : senderHistory->List()) (void)senderHistory->DeleteRecordOnly(r.ID);
  auto st = sender::SendItems(sender::Context::Background(), nullptr, "Fault Sender", {draft},
                              senderHistory.get(), TargetAt(child.port(), fingerprint), nullptr, opts);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(ReadFile(inbox / "big.bin"), content);
  EXPECT_TRUE(StagingLeftovers(inbox).empty());
}

}  // namespace
}  // namespace quornale::reliability
