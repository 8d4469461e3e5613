// The control half of a send: preparation, the control connection, hello, offer, the approval loop
// and the grant. The data phase is in streaming.cpp.
#include <optional>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "identity/tls.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "protocol/messages.hpp"
#include "sender/send_run.hpp"

namespace quornale::sender {

using detail::SendRun;
using detail::WsConn;
using storage::HistoryState;

struct ActiveSend::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
  void waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return fired; });
  }
};

ActiveSend::ActiveSend(CancelOptions options) : options_(options) {}

ActiveSend::~ActiveSend() = default;

bool ActiveSend::Cancelled() const {
  std::lock_guard lock(mu);
  return cancelled;
}

void ActiveSend::Cancel() {
  std::shared_ptr<WsConn> conn;
  std::string binding;
  std::function<void()> cancelCtx;
  std::shared_ptr<Signal> done;
  {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    conn = controlConn;
    binding = bindingJSON;
    cancelCtx = cancelFn;
    graceDone = std::make_shared<Signal>();
    done = graceDone;
  }
  auto finish = [cancelCtx, done] {
    if (cancelCtx) cancelCtx();
    done->fire();
  };
  // The notice is queued on the connection and the send's context ends from a timer there, so
  // that Cancel returns at once, whatever thread (the user interface's, typically) calls it.
  if (conn && !binding.empty()) {
    auto payload = ParseOrderedJson(binding);
    auto env = protocol::NewRequest(NewUUIDv4(), protocol::kTypeCancel,
                                    payload ? std::optional<OrderedJson>(*payload) : std::nullopt);
    if (env) {
      if (auto text = protocol::Encode(*env)) {
        conn->WriteTextThen(std::move(*text), options_.noticeWriteTimeout, options_.noticeWait,
                            std::move(finish));
        return;
      }
    }
  }
  finish();
}

namespace detail {

bool SendRun::cancelled() const {
  return active != nullptr && active->Cancelled();
}

bool SendRun::installCancel(std::function<void()> fn) {
  if (active == nullptr) return false;
  std::lock_guard lock(active->mu);
  active->cancelFn = std::move(fn);
  return active->cancelled;
}

void SendRun::publishControl(const std::shared_ptr<WsConn>& conn, const std::string& bindingJSON) {
  if (active == nullptr) return;
  std::lock_guard lock(active->mu);
  active->controlConn = conn;
  active->bindingJSON = bindingJSON;
}

void SendRun::waitGrace() {
  if (active == nullptr) return;
  std::shared_ptr<ActiveSend::Signal> grace;
  {
    std::lock_guard lock(active->mu);
    grace = active->graceDone;
  }
  if (grace) grace->waitFor(opts.graceWait);
}

void SendRun::record(const HistoryState& state, int64_t confirmed, const std::string& message) {
  if (history == nullptr) return;
  storage::HistoryRecord rec;
  rec.ID = recordId;
  rec.Outbound = true;
  rec.PeerName = peerLabel;
  rec.SessionID = prep.manifest.transferId;
  const auto& m = prep.manifest;
  auto addItem = [&](const protocol::Manifest& it, size_t index) {
    storage::HistoryItem hi;
    hi.TransferID = it.transferId;
    hi.Kind = it.kind;
    hi.Name = it.name;
    hi.SizeBytes = it.sizeBytes;
    if (index < drafts.size() && it.kind != protocol::kKindText) hi.SavedPath = drafts[index].LocalPath;
    rec.Items.push_back(std::move(hi));
  };
  if (m.kind == protocol::kKindBatch) {
    for (size_t i = 0; i < m.items.size(); ++i) addItem(m.items[i], i);
  } else {
    addItem(m, 0);
  }
  rec.State = state;
  rec.ConfirmedBytes = confirmed;
  rec.TotalBytes = m.sizeBytes;
  rec.UpdatedAtMilli = NowMillis(opts.clock);
  rec.ErrorMessage = message;
  if (!historyWriter) historyWriter = std::make_unique<HistoryWriter>(history);
  historyWriter->Save(std::move(rec));
}

void HistoryWriter::Save(storage::HistoryRecord rec) {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (!queue_.empty() && queue_.back().State == HistoryState::Running &&
        rec.State == HistoryState::Running) {
      queue_.back() = std::move(rec);
    } else {
      queue_.push_back(std::move(rec));
    }
  }
  cv_.notify_all();
}

void HistoryWriter::Flush() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

void HistoryWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    storage::HistoryRecord rec = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    (void)store_->Save(rec);  // a failed save is ignored
    lock.lock();
  }
}

void SendRun::report(SendPhase phase, int64_t accepted, int64_t sent, int64_t total) const {
  if (progress) progress(phase, accepted, sent, total);
}

Result<std::string> rpcCall(const ContextPtr& ctx, WsConn& conn, const std::string& type,
                            const std::optional<OrderedJson>& payload, const SendOptions& opts) {
  std::string id = NewUUIDv4();
  auto env = protocol::NewRequest(id, type, payload, opts.clock);
  if (!env) return Fail(env.error());
  auto text = protocol::Encode(*env);
  if (!text) return Fail(text.error());
  // The write of the request and the read of its response share one time limit.
  SteadyTime deadline = std::chrono::steady_clock::now() + opts.rpcTimeout;
  if (auto st = conn.WriteText(ctx, *text, deadline); !st) return Fail(st.error());
  auto msg = conn.Read(ctx, deadline);
  if (!msg) return Fail(msg.error());
  if (msg->binary) return Fail(protocol::kErrExpectedTextResponse);
  return protocol::CheckResponse(msg->data, id);
}

namespace {

bool anyFolder(const std::vector<DraftItem>& items) {
  for (const auto& d : items) {
    if (d.Kind == kDraftKindFolder) return true;
  }
  return false;
}

OrderedJson helloPayload(const TargetEndpoint& target, std::string_view deviceName, const SendOptions& opts) {
  protocol::Hello h;
  if (target.Invitation.empty()) {
    h.mode = protocol::kModeTransferOnly;
    h.name = std::string(deviceName);
    h.resume = true;
  } else {
    h.mode = protocol::kModeGuest;
    h.invitation = target.Invitation;
    if (!IsBlank(deviceName)) h.name = std::string(deviceName);
  }
  if (target.SenderIdentity) {
    auto proof = target.SenderIdentity->SignSenderProof(target.CertSHA256, opts.clock());
    if (proof) {
      h.senderCert = proof->senderCert;
      h.senderTs = proof->senderTs;
      h.senderNonce = proof->senderNonce;
      h.senderSig = proof->senderSig;
    }
  }
  return protocol::HelloToJson(h);
}

// Everything after the cancel hook is installed. Connections are closed by the caller.
Status sendSequence(SendRun& run, std::string_view deviceName) {
  const auto& opts = run.opts;
  const auto& target = run.target;

  // 3. Preparation.
  run.report(kPhasePreparing, 0, 0, 0);
  auto prep = buildPreparedManifest(run.ctx, run.drafts);
  if (!prep) return Fail(prep.error());
  run.prep = std::move(*prep);
  const protocol::Manifest& manifest = run.prep.manifest;
  const std::string& digest = run.prep.digest;

  // 4. The offer must fit in one control message.
  OrderedJson offer = protocol::ManifestToJson(manifest);
  std::string offerText = DumpJson(offer);
  if (offerText.size() > kMaxManifestJsonBytes) return Fail(kErrTooManyPaths);

  // 5. History identity and peer label.
  run.recordId = NewUUIDv4();
  run.peerLabel = std::string(TrimUnicodeSpace(target.PeerName));
  if (run.peerLabel.empty()) run.peerLabel = detail::JoinHostPort(target.Host, target.Port);

  // 6. Pinned TLS for both connections.
  auto transport = detail::WsTransport::Create(target.CertSHA256, opts.tlsHandshakeTimeout);
  if (!transport) return Fail(transport.error());
  run.transport = std::move(*transport);

  // 7-8. Control connection.
  if (target.Port <= 0 || target.Port > 65535) {
    return Fail(
        Error::Plain("invalid port " + std::to_string(target.Port)).Wrap("could not connect to receiver"));
  }
  auto port = static_cast<uint16_t>(target.Port);
  auto control =
      WsConn::Open(run.transport, run.ctx, target.Host, port, protocol::kControlPath,
                   std::chrono::steady_clock::now() + opts.connectTimeout, protocol::kMaxControlMessage);
  if (!control) return Fail(control.error().Wrap("could not connect to receiver"));
  run.control = std::move(*control);

  // 9. Binding object, published for Cancel.
  OrderedJson binding = protocol::BindingToJson({manifest.transferId, digest});
  std::string bindingText = DumpJson(binding);
  run.publishControl(run.control, bindingText);

  // 10-11. Hello.
  auto helloReply = detail::rpcCall(run.ctx, *run.control, protocol::kTypeHello,
                                    helloPayload(target, deviceName, opts), opts);
  if (!helloReply) return Fail(helloReply.error());
  protocol::HelloReply reply;
  if (auto parsed = protocol::ParseHelloReply(*helloReply)) reply = *parsed;
  if (target.Invitation.empty() && reply.scope != protocol::kScopeTransferOnly) {
    return Fail(kErrUnexpectedScope);
  }
  if (anyFolder(run.drafts) && !reply.folders) return Fail(kErrNoFolderSupport);

  // 12. Offer.
  if (auto r = detail::rpcCall(run.ctx, *run.control, protocol::kTypeOffer, offer, opts); !r) {
    return Fail(r.error());
  }

  // 13. Waiting for the receiving user.
  const int64_t total = manifest.sizeBytes;
  run.record(HistoryState::Waiting, 0, "");
  run.report(kPhaseWaiting, 0, 0, total);
  const SteadyTime approvalDeadline = std::chrono::steady_clock::now() + opts.approvalTimeout;

  auto cancelledResult = [&]() -> Status {
    run.record(HistoryState::Cancelled, 0, "");
    return Fail(kErrTransferCancelled);
  };

  // 14. Approval loop.
  for (;;) {
    if (run.cancelled()) return cancelledResult();
    if (std::chrono::steady_clock::now() >= approvalDeadline) {
      run.record(HistoryState::Interrupted, 0, "Approval timed out");
      return Fail(kErrApprovalTimedOut);
    }
    auto status = detail::rpcCall(run.ctx, *run.control, protocol::kTypeStatus, binding, opts);
    if (!status) {
      if (run.cancelled()) return cancelledResult();
      run.record(HistoryState::Failed, 0, status.error().Text());
      return Fail(status.error());
    }
    auto st = protocol::ParseStatusReply(*status);
    if (!st || st->manifestSha256 != digest) {
      run.record(HistoryState::Failed, 0, "Invalid receiver status");
      return Fail(kErrInvalidStatus);
    }
    using protocol::SessionState;
    const std::optional<SessionState> state = protocol::ParseSessionState(st->state);
    if (state == SessionState::AwaitingApproval) {
      if (run.ctx->WaitFor(opts.pollInterval)) {
        if (run.cancelled()) return cancelledResult();
        Error err = run.ctx->Err().value_or(Error::Cancelled());
        run.record(HistoryState::Interrupted, 0, err.Text());
        return Fail(err);
      }
      continue;
    }
    if (state == SessionState::Approved) break;
    if (state == SessionState::Rejected) {
      run.record(HistoryState::Rejected, 0, "Declined by receiver");
      return Fail(kErrDeclined);
    }
    if (state == SessionState::Expired) {
      run.record(HistoryState::Interrupted, 0, "Offer expired");
      return Fail(kErrOfferExpired);
    }
    if (state == SessionState::Cancelled) {
      run.record(HistoryState::Cancelled, 0, "Cancelled");
      return Fail(kErrTransferCancelled);
    }
    run.record(HistoryState::Failed, 0, "Unexpected state " + st->state);
    return Fail("unexpected receiver state " + Quote(st->state));
  }

  // 15. Grant.
  auto startReply = detail::rpcCall(run.ctx, *run.control, protocol::kTypeStart, binding, opts);
  if (!startReply) {
    run.record(HistoryState::Failed, 0, startReply.error().Text());
    return Fail(startReply.error());
  }
  auto grant = protocol::ParseGrant(*startReply);
  if (!grant || grant->mode != protocol::kModeGuest || grant->transferId != manifest.transferId ||
      grant->manifestSha256 != digest || grant->acceptedOffset < 0 || grant->acceptedOffset > total) {
    run.record(HistoryState::Failed, 0, "Invalid file grant");
    return Fail(kErrInvalidGrant);
  }

  // 16. Data phase.
  return detail::runDataPhase(run, target.Host, port, *grant);
}

}  // namespace
}  // namespace detail

Status SendItems(const ContextPtr& ctx, ActiveSend* active, std::string_view deviceName,
                 const std::vector<DraftItem>& items, storage::HistoryStore* history,
                 const TargetEndpoint& target, const ProgressFn& progress, const SendOptions& options) {
  // 1. Queue size and batch support.
  if (items.empty() || items.size() > kMaxSendItems) {
    return Fail("select between 1 and " + std::to_string(kMaxSendItems) + " items to send");
  }
  if (items.size() >= 2 && !target.SupportsBatch) return Fail(kErrSingleItemOnly);

  // 2. The send's own context, cancellable through the handle.
  SendRun run(options, progress, items, target);
  run.ctx = Context::WithCancel(ctx ? ctx : Context::Background());
  run.active = active;
  run.history = history;
  std::weak_ptr<Context> weakCtx = run.ctx;
  if (run.installCancel([weakCtx] {
        if (auto c = weakCtx.lock()) c->Cancel();
      })) {
    run.ctx->Cancel();
    return Fail(kErrTransferCancelled);
  }

  Status result = detail::sendSequence(run, deviceName);

  // Every return closes the data connection, lets a cancel notice in progress reach the receiver
  // before the control connection closes (a close seen first would record the transfer as
  // interrupted instead of cancelled), then closes the control connection and ends the context.
  // A cancelled send keeps its data connection until the notice is out as well: a data channel
  // that the sender closes first ends the receive as interrupted before the receiver learns why.
  if (run.data && run.cancelled()) run.waitGrace();
  if (run.data) run.data->Close(1000, "done", options.closeTimeout);
  run.waitGrace();
  if (run.control) run.control->Close(1000, "done", options.closeTimeout);
  run.ctx->Cancel();
  // The send's records are all saved when it returns.
  if (run.historyWriter) run.historyWriter->Flush();
  return result;
}

}  // namespace quornale::sender
