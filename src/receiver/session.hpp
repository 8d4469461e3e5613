#pragma once
// The receiver's record of one admitted sender: the per-offer state machine with its two fixed
// deadlines (offer+approval window, overall lifetime) and the rules deciding which request may
// proceed in which state. Every operation reads the injected clock and refreshes the state first.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "protocol/manifest.hpp"
#include "protocol/session_state.hpp"

namespace quornale::receiver {

using protocol::SessionState;
using protocol::SessionStateName;

bool IsLive(SessionState s);

struct SessionLimits {
  // The offer and the user's approval must both happen within this window after the hello.
  std::chrono::milliseconds approvalWindow{std::chrono::seconds(120)};
  // The session ends this long after the hello, even mid-transfer.
  std::chrono::milliseconds lifetime{std::chrono::seconds(600)};
  // Rejected, cancelled and completed sessions stay answerable to status polls this long.
  std::chrono::milliseconds reclaimGrace{std::chrono::seconds(30)};
};

// Refusals shared by the receiver's handlers.
Error PermissionDenied();  // "PERMISSION_DENIED" / "Temporary transfer permission denied"

class Session {
 public:
  Session(std::string sessionId, std::string senderName, Clock now, SessionLimits limits = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& SessionID() const { return id_; }
  std::string SenderName() const;
  void SetSenderName(std::string name);
  std::string SenderCertSHA256() const;
  void SetSenderCertSHA256(std::string fingerprint);

  SessionState State();
  bool Terminal();
  bool Reclaimable();

  // Validates and digests the manifest; stores it on the first valid offer.
  Result<std::string> Offer(const protocol::Manifest& manifest);
  Status Approve(std::string_view digest);
  Status Reject();
  void Cancel();
  void Close();
  Status Authorize(std::string_view operation, std::string_view transferId, std::string_view digest);
  Status RequireData(std::string_view transferId, std::string_view digest);
  Status Committed(int64_t receivedSize, std::string_view rootSha256);

  // The stored offer (nullopt before the first valid offer) and its digest.
  std::optional<protocol::Manifest> OfferedManifest() const;
  std::string ManifestDigest() const;
  // When an offer not approved by then expires, as a wall time for display.
  TimePoint ApprovalDeadline() const;

 private:
  void refreshLocked();
  bool offerMatchesLocked(std::string_view transferId, std::string_view digest) const;

  const std::string id_;
  const Clock now_;
  const SessionLimits limits_;

  mutable std::mutex mu_;
  std::string senderName_;
  std::string senderCert_;
  SessionState state_ = SessionState::AwaitingOffer;
  // Monotonic: a session lives its ten minutes whatever happens to the machine's clock.
  MonoTime expiresAt_;
  MonoTime approvalDeadline_;
  std::optional<MonoTime> terminalAt_;
  std::optional<protocol::Manifest> manifest_;
  std::string digest_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace quornale::receiver
