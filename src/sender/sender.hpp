#pragma once
// The send client: SendItems drives one transfer from the user's queue to a receiver's confirmation
// that everything was verified and saved, over two pinned TLS 1.3 WebSocket connections ("/ws" for
// control, "/file" for data). The network part of a send is a coroutine on an I/O runtime
// (StartSendItems); SendItems waits for it. ActiveSend is the handle through which a running send
// is cancelled.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "sender/context.hpp"
#include "sender/drafts.hpp"

namespace quornale::identity {
struct TLSIdentity;
}
namespace quornale::storage {
class HistoryStore;
}

namespace quornale::sender {

namespace detail {
class WsConn;
struct SendRun;
}  // namespace detail

// Phases reported to the progress callback.
inline constexpr char kPhasePreparing[] = "PREPARING";
inline constexpr char kPhaseWaiting[] = "WAITING";
inline constexpr char kPhaseSending[] = "SENDING";
inline constexpr char kPhaseCompleted[] = "COMPLETED";
using SendPhase = std::string_view;

inline constexpr size_t kMaxSendItems = 1000;
inline constexpr size_t kMaxManifestJsonBytes = 960000;

// Error texts of SendItems (the data phase adds its own below).
inline constexpr char kErrTransferCancelled[] = "transfer cancelled";
inline constexpr char kErrSingleItemOnly[] = "selected device only supports single-item transfers";
inline constexpr char kErrTooManyPaths[] =
    "selection has too many paths; send fewer items or folders at once";
inline constexpr char kErrUnexpectedScope[] = "receiver returned unexpected transfer scope";
inline constexpr char kErrNoFolderSupport[] = "receiving device does not support folder transfers";
inline constexpr char kErrApprovalTimedOut[] = "approval timed out";
inline constexpr char kErrInvalidStatus[] = "invalid receiver status response";
inline constexpr char kErrOfferExpired[] = "offer expired on receiver";
inline constexpr char kErrDeclined[] = "declined by receiver";
inline constexpr char kErrInvalidGrant[] = "invalid file grant from receiver";
inline constexpr char kErrHandshakeFailed[] = "file channel handshake failed";
inline constexpr char kErrFileChannelRefused[] = "receiving device refused file channel";
inline constexpr char kErrSourceChanged[] = "selected file changed during transfer";
inline constexpr char kErrExpectedBinaryAck[] = "expected binary ACK frame";
inline constexpr char kErrExpectedAckFrame[] = "expected QNFT ACK frame";
inline constexpr char kErrInvalidAckOffset[] = "invalid ACK offset";
inline constexpr char kErrMissingEndAck[] = "receiving device did not confirm saving (missing END_ACK)";
inline constexpr char kErrInvalidEndAck[] = "invalid END_ACK from receiver";

// Where a send goes.
struct TargetEndpoint {
  std::string PeerName;  // display name; may be empty
  std::string Host;      // IPv4 or IPv6 address, or a host name
  int Port = 0;
  std::string CertSHA256;  // the receiver's fingerprint, pinned on both connections
  std::string Invitation;  // guest mode token; empty for the transfer-only mode
  bool SupportsBatch = false;
  std::shared_ptr<const identity::TLSIdentity> SenderIdentity;  // signs the sender proof; may be null
};

// Called on the send task (the preparing thread, then the runtime): phase, accepted (or acknowledged)
// bytes, sent bytes, total bytes. It must not block for long: it holds up the runtime's threads.
using ProgressFn = std::function<void(SendPhase phase, int64_t accepted, int64_t sent, int64_t total)>;

// One DATA frame as it was written (for observers such as tests and benchmarks).
struct DataFrameEvent {
  int64_t offset = 0;        // stream position of the frame's first byte
  int64_t length = 0;        // payload bytes
  int64_t acknowledged = 0;  // acknowledged offset when the frame was written
};

// Time limits and pacing of one send. The defaults are the protocol's; tests shorten them.
struct SendOptions {
  Clock clock = SystemClock();                           // wall time: history timestamps and the sender proof
  std::chrono::milliseconds connectTimeout{10000};       // opening either connection
  std::chrono::milliseconds tlsHandshakeTimeout{10000};  // each TLS handshake
  std::chrono::milliseconds rpcTimeout{20000};           // write + read of one control call
  std::chrono::milliseconds pollInterval{500};           // between status polls
  std::chrono::milliseconds approvalTimeout{600000};     // from the offer to the decision
  std::chrono::milliseconds ackTimeout{30000};           // each ACK wait (and each data write)
  std::chrono::milliseconds endAckTimeout{30000};        // the END_ACK wait
  std::chrono::milliseconds closeTimeout{2000};          // normal closure of each connection
  std::chrono::milliseconds graceWait{900};              // waiting for a cancel notice at return
  std::chrono::milliseconds progressInterval{80};        // progress reports while writing
  int64_t windowBytes = 8388608;                         // most bytes sent but unacknowledged
  std::function<void(const DataFrameEvent&)> onDataFrame;  // after each DATA frame write, on the runtime
  // Runs the send's connections; empty: a runtime of one thread for this send alone.
  std::shared_ptr<IoRuntime> runtime;
};

// Pacing of the cancel notice.
struct CancelOptions {
  std::chrono::milliseconds noticeWriteTimeout{400};
  std::chrono::milliseconds noticeWait{400};
};

// The handle of one running send, shared by the send task and the user interface. Cancel may be
// called from any thread at any time (before, during or after SendItems) and returns at once.
class ActiveSend {
 public:
  explicit ActiveSend(CancelOptions options = {});
  ~ActiveSend();
  ActiveSend(const ActiveSend&) = delete;
  ActiveSend& operator=(const ActiveSend&) = delete;

  // Asks the send to stop: tells the receiver ("transfer.cancel") when a control connection is
  // open, waits briefly for it to arrive, then cancels the send's context. Calling it again has no
  // effect.
  void Cancel();
  bool Cancelled() const;

 private:
  friend struct detail::SendRun;

  CancelOptions options_;
  mutable std::mutex mu;
  bool cancelled = false;
  std::function<void()> cancelFn;
  std::shared_ptr<detail::WsConn> controlConn;
  std::string bindingJSON;
  // Ends once the cancel notice is out (or has failed) and its short wait is over.
  ContextPtr graceDone;
};

// Called once with the outcome of a send; must not block.
using SendDoneFn = std::function<void(Status result)>;

// Starts a send and returns once it no longer needs the calling thread. The blocking part (the
// queue checks and hashing every item) runs on the calling thread, which must therefore not be one
// of the runtime's; the rest runs as a coroutine on options.runtime (a runtime of one thread for
// this send alone when it is empty). `done` receives what SendItems would return: on the calling
// thread when the send ends before its network part, otherwise on a thread of the runtime or of
// the history writer, once every record is saved. `active` and `history` must stay valid until
// `done` is called.
void StartSendItems(const ContextPtr& ctx, ActiveSend* active, std::string_view deviceName,
                    std::vector<DraftItem> items, storage::HistoryStore* history, TargetEndpoint target,
                    ProgressFn progress, SendOptions options, SendDoneFn done);

// Sends the draft items to the target and waits for the outcome (StartSendItems on the calling
// thread). Returns success only when the receiver confirmed that the whole transfer was verified
// and saved. Writes the outbound history record to `history` when one is given.
Status SendItems(const ContextPtr& ctx, ActiveSend* active, std::string_view deviceName,
                 const std::vector<DraftItem>& items, storage::HistoryStore* history,
                 const TargetEndpoint& target, const ProgressFn& progress, const SendOptions& options = {});

}  // namespace quornale::sender
