#pragma once
// An in-process receiver and a sender talking over 127.0.0.1 with real TLS, real sockets and real
// files, each side with its own history store in its own temporary configuration folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/tls.hpp"
#include "receiver/receiver.hpp"
#include "sender/sender.hpp"
#include "sender/temp_dir.hpp"
#include "storage/history.hpp"

namespace quornale::e2e {

using namespace std::chrono_literals;
using sender::testing::Pattern;
using sender::testing::ReadFile;
using sender::testing::TempDir;

// Generous bound for anything the tests wait for: never reached unless something is broken.
inline constexpr auto kWait = 30s;

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rid = identity::LoadOrCreateTLSIdentity("");
    auto sid = identity::LoadOrCreateTLSIdentity("");
    ASSERT_TRUE(rid && sid);
    receiverIdentity = *rid;
    senderIdentity = std::make_shared<identity::TLSIdentity>(*sid);
    receiveDir = dir / "inbox";
    sourceDir = dir.Mkdir("source");
    receiverHistory = storage::OpenHistoryStore(dir.Mkdir("receiver-config"));
    senderHistory = storage::OpenHistoryStore(dir.Mkdir("sender-config"));
  }

  void TearDown() override {
    if (receiver) receiver->Close();
  }

  // Starts the receiver; call once per test (after adjusting receiverOptions if needed).
  void StartReceiver() {
    receiverOptions.syncOnCommit = false;  // the page cache is enough for a test's files
    auto r = receiver::NewReceiver(
        "127.0.0.1:0", receiverIdentity, receiveDir, receiverHistory, [] {},
        [this](const receiver::PendingOffer& offer) {
          {
            std::lock_guard lock(mu);
            pending.push_back(offer);
          }
          cv.notify_all();
        },
        receiverOptions);
    ASSERT_TRUE(r) << r.error().Text();
    receiver = std::move(*r);
  }

  sender::TargetEndpoint Target() const {
    sender::TargetEndpoint t;
    t.PeerName = "Test Receiver";
    t.Host = "127.0.0.1";
    t.Port = receiver->Port();
    t.CertSHA256 = receiverIdentity.CertSHA256Hex;
    t.SupportsBatch = true;
    t.SenderIdentity = senderIdentity;
    return t;
  }

  // Runs SendItems on its own thread, as the application does.
  std::future<Status> StartSend(std::vector<sender::DraftItem> items,
                                std::optional<sender::TargetEndpoint> target = std::nullopt) {
    auto t = target ? *target : Target();
    return std::async(std::launch::async, [this, items = std::move(items), t] {
      return sender::SendItems(
          sender::Context::Background(), &active, "Test Sender", items, senderHistory.get(), t,
          [this](sender::SendPhase phase, int64_t a, int64_t s, int64_t total) {
            std::lock_guard lock(mu);
            progress.push_back({std::string(phase), a, s, total});
            if (onProgress) onProgress(phase, a, s, total);
          },
          sendOptions);
    });
  }

  Status Send(std::vector<sender::DraftItem> items) {
    auto f = StartSend(std::move(items));
    if (f.wait_for(kWait * 4) != std::future_status::ready) return Fail("send did not finish");
    return f.get();
  }

  // The next offer shown to the receiving user.
  std::optional<receiver::PendingOffer> WaitOffer() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kWait, [&] { return !pending.empty(); })) return std::nullopt;
    auto o = pending.front();
    pending.pop_front();
    return o;
  }

  // Approves the next offer with "keep both" on a thread of its own.
  std::thread ApproveNext() {
    return std::thread([this] {
      auto offer = WaitOffer();
      ASSERT_TRUE(offer);
      auto st =
          receiver->Approve(offer->SessionID, offer->ManifestSHA256, receiver::ConflictDecision::KeepBoth);
      EXPECT_TRUE(st) << st.error().Text();
    });
  }

  sender::DraftItem File(const std::string& name, const std::string& content) {
    auto d = sender::PrepareDraftItem(dir.Write("source/" + name, content));
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }
  sender::DraftItem Text(const std::string& text) {
    auto d = sender::PrepareTextDraftItem(text);
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }
  sender::DraftItem Folder(const std::string& rel) {
    auto d = sender::PrepareDraftItem(dir.join("source/" + rel));
    EXPECT_TRUE(d) << d.error().Text();
    return *d;
  }

  // The only record of a history store, waiting until its state is final (the receiver may finish
  // its bookkeeping a moment after the sender returned).
  static std::optional<storage::HistoryRecord> FinalRecord(storage::HistoryStore& store) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto list = store.List();
      if (list.size() == 1 && !list[0].State.Active()) return list[0];
      if (std::chrono::steady_clock::now() > deadline) {
        return list.empty() ? std::nullopt : std::optional(list[0]);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits until the receiver's only record has the given state.
  static bool WaitRecordState(storage::HistoryStore& store, std::string_view state) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = store.List();
      if (list.size() == 1 && list[0].State == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  struct Report {
    std::string phase;
    int64_t accepted, sent, total;
  };

  TempDir dir{"e2e"};
  std::string receiveDir;
  std::string sourceDir;
  identity::TLSIdentity receiverIdentity;
  std::shared_ptr<identity::TLSIdentity> senderIdentity;
  std::shared_ptr<storage::HistoryStore> receiverHistory;
  std::shared_ptr<storage::HistoryStore> senderHistory;
  receiver::ReceiverOptions receiverOptions;
  std::unique_ptr<receiver::Receiver> receiver;
  sender::SendOptions sendOptions;
  sender::ActiveSend active;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<receiver::PendingOffer> pending;
  std::vector<Report> progress;
  std::function<void(sender::SendPhase, int64_t, int64_t, int64_t)> onProgress;
};

}  // namespace quornale::e2e
