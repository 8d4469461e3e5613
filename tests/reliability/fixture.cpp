/*
 * Runs a real receiver inside the test process and records what it announces. Start builds it from
 * the current options on a loopback port picked by the system, then connects it to the manual
 * clock, the offer list guarded by mu_ and the list of trusted fingerprints. Stop closes it, and
 * the destructor does the same. The history store is opened at the first Start and kept, so
 * records outlast a restart.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/messages.hpp"

namespace quornale::reliability {

const identity::TLSIdentity& ReceiverIdentity() {
  static const identity::TLSIdentity id = *identity::LoadOrCreateTLSIdentity("");
  return id;
}

const std::shared_ptr<identity::TLSIdentity>& SenderIdentity() {
  static const auto id = std::make_shared<identity::TLSIdentity>(*identity::LoadOrCreateTLSIdentity(""));
  return id;
}

const identity::TLSIdentity& OtherIdentity() {
  static const identity::TLSIdentity id = *identity::LoadOrCreateTLSIdentity("");
  return id;
}

ReceiverHarness::ReceiverHarness(const fs::path& root)
    : configDir(root / "config"), receiveDir(root / "inbox") {
  fs::create_directories(configDir);
  options.clock = clock.AsClock();
  options.syncOnCommit = false;
}

ReceiverHarness::~ReceiverHarness() {
  Stop();
}

void ReceiverHarness::Start() {
  Stop();
  if (!history) history = storage::OpenHistoryStore(configDir.string());
  auto r = receiver::NewReceiver(
      "127.0.0.1:0", ReceiverIdentity(), receiveDir.string(), history, [] {},
      [this](const receiver::PendingOffer& o) {
        std::lock_guard lock(mu_);
        incoming_.push_back(o);
      },
      options);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  rx = std::move(*r);
  // The checker looks at trusted on each call, so a test may fill the list after Start.
  rx->SetTrustedPeerChecker(
      [this](std::string_view fp) { return std::find(trusted.begin(), trusted.end(), fp) != trusted.end(); });
}

void ReceiverHarness::Stop() {
  if (rx) rx->Close();
  rx.reset();
}

std::optional<storage::HistoryRecord> ReceiverHarness::WaitRecord(
    const std::string& sessionId, const std::function<bool(const storage::HistoryRecord&)>& pred,
    std::chrono::milliseconds timeout) {
  std::optional<storage::HistoryRecord> found;
  // The result of the wait is ignored: after a timeout the caller gets the last record seen, even
  // if pred never held, and must check its state.
  WaitUntil(
      [&] {
        for (const auto& r : history->List()) {
          if (r.SessionID == sessionId) {
            found = r;
            return pred(r);
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<receiver::PendingOffer> ReceiverHarness::Incoming() {
  std::lock_guard lock(mu_);
  return incoming_;
}

}  // namespace quornale::reliability
