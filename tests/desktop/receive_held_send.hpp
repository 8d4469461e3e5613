#pragma once
// Receives that stay running for as long as a test needs them: a send straight from the sender
// library whose data stops after its first frame until it is released.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "sender/sender.hpp"

namespace quornale::desktop::testing {

// A send straight from the sender library whose data stops after its first frame until it is
// released, so that the receive can be seen, and cancelled, while it runs.
class HeldSend {
 public:
  HeldSend(engine::Engine& to, const std::string& name, std::vector<engine::DraftItem> items) {
    opts_.onDataFrame = [this](const sender::DataFrameEvent&) {
      std::unique_lock lk(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::minutes(2), [&] { return released_; });
    };
    sender::TargetEndpoint t;
    t.PeerName = "desk";
    t.Host = "127.0.0.1";
    t.Port = to.LANStatus().port;
    t.CertSHA256 = to.Fingerprint();
    t.SupportsBatch = true;
    done_ = std::async(std::launch::async, [this, name, items = std::move(items), t] {
      return sender::SendItems(
          sender::Context::Background(), &active_, name, items, nullptr, t,
          [](sender::SendPhase, int64_t, int64_t, int64_t) {}, opts_);
    });
  }
  ~HeldSend() {
    release();
    active_.Cancel();
    if (done_.valid()) done_.wait();
  }
  bool held() {
    std::lock_guard lk(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The send's outcome, once it has ended (bounded); asked once.
  std::optional<Status> outcome() {
    if (!done_.valid() || done_.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
      return std::nullopt;
    return done_.get();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  sender::SendOptions opts_;
  sender::ActiveSend active_;
  std::future<Status> done_;
};

inline std::vector<engine::DraftItem> drafts(const std::vector<std::filesystem::path>& paths) {
  std::vector<engine::DraftItem> out;
  for (const auto& p : paths) {
    auto d = engine::PrepareDraftItem(p.string());
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace quornale::desktop::testing
