// The control half of a send: preparation, the control connection, hello, offer, the approval loop
// and the grant. The data phase is in streaming.cpp. Preparation runs on the caller's thread; from
// the control connection on, the send is a coroutine on the send's strand.

// GCC 12 flags Boost 1.74's coroutine frame allocator (its own operator new/delete pair) as
// mismatched once inlined; the pair does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace net = boost::asio;

namespace {

inline auto Redirect(boost::system::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

}  // namespace

ActiveSend::ActiveSend(CancelOptions options) : options_(options) {}

ActiveSend::~ActiveSend() = default;

bool ActiveSend::Cancelled() const {
  std::lock_guard lock(mu);
  return cancelled;
}

void ActiveSend::Cancel() {
  std::function<void()> finish;
  {
    std::lock_guard lock(mu);
    if (cancelled) return;
    cancelled = true;
    graceDone = Context::WithCancel(nullptr);
    finish = [cancelCtx = cancelFn, done = graceDone] {
      if (cancelCtx) cancelCtx();
      done->Cancel();
    };
    // The notice is queued on the connection and the send's context ends from a timer there, so
    // that Cancel returns at once, whatever thread (the user interface's, typically) calls it.
    // Queued under the lock: the send withdraws the connection under it before it ends, so the
    // connection is never touched once its runtime may be gone.
    if (controlConn && !bindingJSON.empty()) {
      auto payload = ParseOrderedJson(bindingJSON);
      auto env = protocol::NewRequest(NewUUIDv4(), protocol::kTypeCancel,
                                      payload ? std::optional<OrderedJson>(*payload) : std::nullopt);
      if (env) {
        if (auto text = protocol::Encode(*env)) {
          controlConn->WriteTextThen(std::move(*text), options_.noticeWriteTimeout, options_.noticeWait,
                                     std::move(finish));
          return;
        }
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

net::awaitable<void> SendRun::waitGrace() {
  if (active == nullptr) co_return;
  ContextPtr grace;
  {
    std::lock_guard lock(active->mu);
    grace = active->graceDone;
  }
  if (grace) co_await waitContext(grace, opts.graceWait);
}

net::awaitable<bool> waitContext(const ContextPtr& ctx, std::chrono::milliseconds d) {
  const auto exec = co_await net::this_coro::executor;
  SteadyTime until = std::chrono::steady_clock::now() + d;
  if (auto dl = ctx->Deadline(); dl && *dl < until) until = *dl;
  auto timer = std::make_shared<net::steady_timer>(exec, until);
  std::weak_ptr<net::steady_timer> weak = timer;
  const uint64_t hook = ctx->AfterDone([weak, exec] {
    net::post(exec, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(Redirect(ec));
  ctx->RemoveAfterDone(hook);
  co_return ctx->Done();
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

struct HistoryWriter::State {
  explicit State(storage::HistoryStore* s) : store(s) {}
  storage::HistoryStore* store;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<storage::HistoryRecord> queue;
  bool stopping = false;
  std::function<void()> then;  // run by the thread once it has drained the queue and stops

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) break;  // stopping and drained
      storage::HistoryRecord rec = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      (void)store->Save(rec);  // a failed save is ignored
      lock.lock();
    }
    auto next = std::move(then);
    then = nullptr;
    lock.unlock();
    if (next) next();
  }
};

HistoryWriter::HistoryWriter(storage::HistoryStore* store) : st_(std::make_shared<State>(store)) {}

void HistoryWriter::Save(storage::HistoryRecord rec) {
  {
    std::lock_guard lock(st_->mu);
    if (!thread_.joinable()) thread_ = std::thread([st = st_] { st->run(); });
    auto& queue = st_->queue;
    if (!queue.empty() && queue.back().State == HistoryState::Running && rec.State == HistoryState::Running) {
      queue.back() = std::move(rec);
    } else {
      queue.push_back(std::move(rec));
    }
  }
  st_->cv.notify_all();
}

void HistoryWriter::Flush() {
  {
    std::lock_guard lock(st_->mu);
    if (!thread_.joinable()) return;
    st_->stopping = true;
  }
  st_->cv.notify_all();
  thread_.join();
  std::lock_guard lock(st_->mu);
  st_->stopping = false;
}

void HistoryWriter::FinishThen(std::function<void()> then) {
  // `then` may release this writer: nothing here touches it once the thread may run `then`.
  auto st = st_;
  bool handedOver = false;
  {
    std::lock_guard lock(st->mu);
    if (thread_.joinable()) {
      st->stopping = true;
      st->then = std::move(then);
      // The thread holds the state and ends by itself once it has run `then`.
      thread_.detach();
      handedOver = true;
    }
  }
  if (!handedOver) {
    if (then) then();
    return;
  }
  st->cv.notify_all();
}

void SendRun::report(SendPhase phase, int64_t accepted, int64_t sent, int64_t total) const {
  if (progress) progress(phase, accepted, sent, total);
}

net::awaitable<Result<std::string>> rpcCall(const ContextPtr& ctx, WsConn& conn, const std::string& type,
                                            const std::optional<OrderedJson>& payload,
                                            const SendOptions& opts) {
  std::string id = NewUUIDv4();
  auto env = protocol::NewRequest(id, type, payload, opts.clock);
  if (!env) co_return Fail(env.error());
  auto text = protocol::Encode(*env);
  if (!text) co_return Fail(text.error());
  // The write of the request and the read of its response share one time limit.
  SteadyTime deadline = std::chrono::steady_clock::now() + opts.rpcTimeout;
  if (auto st = co_await conn.WriteText(ctx, *text, deadline); !st) co_return Fail(st.error());
  auto msg = co_await conn.Read(ctx, deadline);
  if (!msg) co_return Fail(msg.error());
  if (msg->binary) co_return Fail(protocol::kErrExpectedTextResponse);
  co_return protocol::CheckResponse(msg->data, id);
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

Status checkQueue(const std::vector<DraftItem>& items, const TargetEndpoint& target) {
  if (items.empty() || items.size() > kMaxSendItems) {
    return Fail("select between 1 and " + std::to_string(kMaxSendItems) + " items to send");
  }
  if (items.size() >= 2 && !target.SupportsBatch) return Fail(kErrSingleItemOnly);
  return Ok();
}

// What runs before any connection, on the caller's thread: hashing every item, the offer's size,
// the record's identity, the pinned TLS configuration and the port.
Status prepareSend(SendRun& run, IoRuntime& runtime) {
  const auto& opts = run.opts;
  const auto& target = run.target;

  // 3. Preparation.
  run.report(kPhasePreparing, 0, 0, 0);
  auto prep = buildPreparedManifest(run.ctx, run.drafts);
  if (!prep) return Fail(prep.error());
  run.prep = std::move(*prep);

  // 4. The offer must fit in one control message.
  run.offer = protocol::ManifestToJson(run.prep.manifest);
  if (DumpJson(run.offer).size() > kMaxManifestJsonBytes) return Fail(kErrTooManyPaths);

  // 5. History identity and peer label.
  run.recordId = NewUUIDv4();
  run.peerLabel = std::string(TrimUnicodeSpace(target.PeerName));
  if (run.peerLabel.empty()) run.peerLabel = detail::JoinHostPort(target.Host, target.Port);

  // 6. Pinned TLS for both connections, on a strand of the runtime.
  auto transport = detail::WsTransport::Create(runtime, target.CertSHA256, opts.tlsHandshakeTimeout);
  if (!transport) return Fail(transport.error());
  run.transport = std::move(*transport);

  if (target.Port <= 0 || target.Port > 65535) {
    return Fail(
        Error::Plain("invalid port " + std::to_string(target.Port)).Wrap("could not connect to receiver"));
  }
  run.port = static_cast<uint16_t>(target.Port);
  return Ok();
}

// From the control connection to the end of the data phase, on the send's strand. Connections are
// closed by the caller.
net::awaitable<Status> sendSequence(SendRun& run) {
  const auto& opts = run.opts;
  const auto& target = run.target;
  const protocol::Manifest& manifest = run.prep.manifest;
  const std::string& digest = run.prep.digest;

  // 7-8. Control connection.
  auto control = co_await WsConn::Open(run.transport, run.ctx, target.Host, run.port, protocol::kControlPath,
                                       std::chrono::steady_clock::now() + opts.connectTimeout,
                                       protocol::kMaxControlMessage);
  if (!control) co_return Fail(control.error().Wrap("could not connect to receiver"));
  run.control = std::move(*control);

  // 9. Binding object, published for Cancel.
  OrderedJson binding = protocol::BindingToJson({manifest.transferId, digest});
  std::string bindingText = DumpJson(binding);
  run.publishControl(run.control, bindingText);

  // 10-11. Hello.
  auto helloReply = co_await detail::rpcCall(run.ctx, *run.control, protocol::kTypeHello,
                                             helloPayload(target, run.deviceName, opts), opts);
  if (!helloReply) co_return Fail(helloReply.error());
  protocol::HelloReply reply;
  if (auto parsed = protocol::ParseHelloReply(*helloReply)) reply = *parsed;
  if (target.Invitation.empty() && reply.scope != protocol::kScopeTransferOnly) {
    co_return Fail(kErrUnexpectedScope);
  }
  if (anyFolder(run.drafts) && !reply.folders) co_return Fail(kErrNoFolderSupport);

  // 12. Offer.
  if (auto r = co_await detail::rpcCall(run.ctx, *run.control, protocol::kTypeOffer, run.offer, opts); !r) {
    co_return Fail(r.error());
  }

  // 13. Waiting for the receiving user.
  const int64_t total = manifest.sizeBytes;
  run.record(HistoryState::Waiting, 0, "");
  run.report(kPhaseWaiting, 0, 0, total);
  const SteadyTime approvalDeadline = std::chrono::steady_clock::now() + opts.approvalTimeout;

  auto cancelledResult = [&run]() -> Status {
    run.record(HistoryState::Cancelled, 0, "");
    return Fail(kErrTransferCancelled);
  };

  // 14. Approval loop.
  for (;;) {
    if (run.cancelled()) co_return cancelledResult();
    if (std::chrono::steady_clock::now() >= approvalDeadline) {
      run.record(HistoryState::Interrupted, 0, "Approval timed out");
      co_return Fail(kErrApprovalTimedOut);
    }
    auto status = co_await detail::rpcCall(run.ctx, *run.control, protocol::kTypeStatus, binding, opts);
    if (!status) {
      if (run.cancelled()) co_return cancelledResult();
      run.record(HistoryState::Failed, 0, status.error().Text());
      co_return Fail(status.error());
    }
    auto st = protocol::ParseStatusReply(*status);
    if (!st || st->manifestSha256 != digest) {
      run.record(HistoryState::Failed, 0, "Invalid receiver status");
      co_return Fail(kErrInvalidStatus);
    }
    using protocol::SessionState;
    const std::optional<SessionState> state = protocol::ParseSessionState(st->state);
    if (state == SessionState::AwaitingApproval) {
      if (co_await detail::waitContext(run.ctx, opts.pollInterval)) {
        if (run.cancelled()) co_return cancelledResult();
        Error err = run.ctx->Err().value_or(Error::Cancelled());
        run.record(HistoryState::Interrupted, 0, err.Text());
        co_return Fail(err);
      }
      continue;
    }
    if (state == SessionState::Approved) break;
    if (state == SessionState::Rejected) {
      run.record(HistoryState::Rejected, 0, "Declined by receiver");
      co_return Fail(kErrDeclined);
    }
    if (state == SessionState::Expired) {
      run.record(HistoryState::Interrupted, 0, "Offer expired");
      co_return Fail(kErrOfferExpired);
    }
    if (state == SessionState::Cancelled) {
      run.record(HistoryState::Cancelled, 0, "Cancelled");
      co_return Fail(kErrTransferCancelled);
    }
    run.record(HistoryState::Failed, 0, "Unexpected state " + st->state);
    co_return Fail("unexpected receiver state " + Quote(st->state));
  }

  // 15. Grant.
  auto startReply = co_await detail::rpcCall(run.ctx, *run.control, protocol::kTypeStart, binding, opts);
  if (!startReply) {
    run.record(HistoryState::Failed, 0, startReply.error().Text());
    co_return Fail(startReply.error());
  }
  auto grant = protocol::ParseGrant(*startReply);
  if (!grant || grant->mode != protocol::kModeGuest || grant->transferId != manifest.transferId ||
      grant->manifestSha256 != digest || grant->acceptedOffset < 0 || grant->acceptedOffset > total) {
    run.record(HistoryState::Failed, 0, "Invalid file grant");
    co_return Fail(kErrInvalidGrant);
  }

  // 16. Data phase.
  co_return co_await detail::runDataPhase(run, *grant);
}

// The whole network part of a send. Every return closes the data connection, lets a cancel notice
// in progress reach the receiver before the control connection closes (a close seen first would
// record the transfer as interrupted instead of cancelled), then closes the control connection and
// ends the context. A cancelled send keeps its data connection until the notice is out as well: a
// data channel that the sender closes first ends the receive as interrupted before the receiver
// learns why.
net::awaitable<Status> runSend(std::shared_ptr<SendRun> run) {
  Status result = co_await sendSequence(*run);
  const auto closeTimeout = run->opts.closeTimeout;
  if (run->data && run->cancelled()) co_await run->waitGrace();
  if (run->data) co_await run->data->Close(1000, "done", closeTimeout);
  co_await run->waitGrace();
  if (run->control) co_await run->control->Close(1000, "done", closeTimeout);
  run->ctx->Cancel();
  // Nothing of the connections outlives the send: what is left of the run may be released on
  // another thread, after the runtime is gone.
  run->publishControl(nullptr, "");
  run->data.reset();
  run->control.reset();
  run->transport.reset();
  co_return result;
}

// Ends a send once its records are all saved: `done` runs on the history writer's thread, or here
// when there is nothing to save.
void finishSend(const std::shared_ptr<SendRun>& run, Status result, SendDoneFn done) {
  if (!run->historyWriter) return done(std::move(result));
  run->historyWriter->FinishThen(
      [run, result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
}

}  // namespace
}  // namespace detail

void StartSendItems(const ContextPtr& ctx, ActiveSend* active, std::string_view deviceName,
                    std::vector<DraftItem> items, storage::HistoryStore* history, TargetEndpoint target,
                    ProgressFn progress, SendOptions options, SendDoneFn done) {
  // 1. Queue size and batch support.
  if (auto st = detail::checkQueue(items, target); !st) return done(std::move(st));
  // Without a runtime of the caller's, the send's own lives on this thread's stack: the send is
  // then over when this returns.
  if (!options.runtime) {
    done(SendItems(ctx, active, deviceName, items, history, target, progress, options));
    return;
  }

  // The run never holds the runtime: its handlers would keep alive the runtime that holds them.
  std::shared_ptr<IoRuntime> runtime = std::move(options.runtime);
  options.runtime.reset();

  // 2. The send's own context, cancellable through the handle.
  auto run = std::make_shared<SendRun>(Context::WithCancel(ctx ? ctx : Context::Background()), active,
                                       std::string(deviceName), std::move(items), history, std::move(target),
                                       std::move(progress), std::move(options));
  std::weak_ptr<Context> weakCtx = run->ctx;
  if (run->installCancel([weakCtx] {
        if (auto c = weakCtx.lock()) c->Cancel();
      })) {
    run->ctx->Cancel();
    return done(Fail(kErrTransferCancelled));
  }

  if (auto st = detail::prepareSend(*run, *runtime); !st) {
    // Nothing was published for a cancel notice or recorded yet.
    run->ctx->Cancel();
    run->transport.reset();
    return done(std::move(st));
  }

  const auto exec = run->transport->executor();
  net::co_spawn(exec, detail::runSend(run),
                [run, done = std::move(done)](std::exception_ptr failure, Status result) mutable {
                  if (failure) result = Fail("send failed unexpectedly");
                  detail::finishSend(run, std::move(result), std::move(done));
                });
}

Status SendItems(const ContextPtr& ctx, ActiveSend* active, std::string_view deviceName,
                 const std::vector<DraftItem>& items, storage::HistoryStore* history,
                 const TargetEndpoint& target, const ProgressFn& progress, const SendOptions& options) {
  if (auto st = detail::checkQueue(items, target); !st) return st;
  SendOptions opts = options;
  // A runtime of one thread for this send alone, released once the send has ended.
  std::shared_ptr<IoRuntime> own;
  if (!opts.runtime) opts.runtime = own = IoRuntime::Start(1);
  auto outcome = std::make_shared<std::promise<Status>>();
  auto result = outcome->get_future();
  StartSendItems(ctx, active, deviceName, items, history, target, progress, std::move(opts),
                 [outcome](Status st) { outcome->set_value(std::move(st)); });
  return result.get();
}

}  // namespace quornale::sender
