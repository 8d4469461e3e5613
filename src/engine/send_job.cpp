// Send jobs: a send the engine owns from the target's resolution to the receiver's confirmation.
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/rate.hpp"
#include "engine/engine.hpp"
#include "engine/event_hub.hpp"
#include "identity/tls.hpp"
#include "sender/sender.hpp"

namespace quornale::engine {

SendTarget SendTarget::Nearby(std::string idOrName, std::chrono::milliseconds wait) {
  SendTarget t;
  t.kind = Kind::Nearby;
  t.peer = std::move(idOrName);
  t.discoveryWait = wait;
  return t;
}

SendTarget SendTarget::Code(std::string codeOrInvitation) {
  SendTarget t;
  t.kind = Kind::Code;
  t.code = std::move(codeOrInvitation);
  return t;
}

// Nothing is checked here: StartSend refuses an empty host, a port outside 1 to 65535 and a
// malformed fingerprint.
SendTarget SendTarget::Endpoint(std::string host, int port, std::string fingerprint) {
  SendTarget t;
  t.kind = Kind::Endpoint;
  t.host = std::move(host);
  t.port = port;
  t.fingerprint = std::move(fingerprint);
  return t;
}

std::string_view SendJobPhaseName(SendJobPhase p) {
  switch (p) {
    case SendJobPhase::Resolving:
      return "RESOLVING";
    case SendJobPhase::Preparing:
      return sender::kPhasePreparing;
    case SendJobPhase::Waiting:
      return sender::kPhaseWaiting;
    case SendJobPhase::Sending:
      return sender::kPhaseSending;
    case SendJobPhase::Completed:
      return sender::kPhaseCompleted;
    case SendJobPhase::Declined:
      return "DECLINED";
    case SendJobPhase::Cancelled:
      return "CANCELLED";
    case SendJobPhase::NotFound:
      return "NOT_FOUND";
    case SendJobPhase::Failed:
      return "FAILED";
  }
  // Reached only by a value outside the enum.
  return "FAILED";
}

bool IsFinal(SendJobPhase p) {
  switch (p) {
    case SendJobPhase::Resolving:
    case SendJobPhase::Preparing:
    case SendJobPhase::Waiting:
    case SendJobPhase::Sending:
      return false;
    default:
      return true;
  }
}

namespace {

// A sender phase that matches none of the three reads as Preparing, so an unknown one cannot make
// a job look final.
SendJobPhase phaseOf(sender::SendPhase p) {
  if (p == sender::kPhaseWaiting) return SendJobPhase::Waiting;
  if (p == sender::kPhaseSending) return SendJobPhase::Sending;
  if (p == sender::kPhaseCompleted) return SendJobPhase::Completed;
  return SendJobPhase::Preparing;
}

}  // namespace

// One send as its callers see it. mu_ guards snap_ and, because they are touched only inside
// update's callback, the speed samples too; cv_ announces the final phase. Callers read and cancel
// from their own threads while the job's thread and the runtime's write through update.
class SendJobImpl : public SendJob {
 public:
  SendJobImpl(uint64_t id, std::shared_ptr<EventHub> hub, sender::CancelOptions cancel)
      : id_(id), hub_(std::move(hub)), active_(std::move(cancel)) {
    snap_.id = id;
  }

  uint64_t ID() const override { return id_; }

  SendJobSnapshot Snapshot() const override {
    std::lock_guard lock(mu_);
    return snap_;
  }

  // Only asks for the end: the phase stays as it is until the thread that ends the job sets a
  // final one, so Wait may still block after this. A second call, or one on a finished job, does
  // nothing. The two cancels run without mu_, since whatever they trigger may come back through
  // update, which locks it.
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      if (IsFinal(snap_.phase) || snap_.cancelRequested) return;
      snap_.cancelRequested = true;
    }
    // The resolution ends at once; a send that is under way tells the receiver first.
    resolveCtx_->Cancel();
    active_.Cancel();
    cv_.notify_all();
  }

  SendJobSnapshot Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return IsFinal(snap_.phase); });
    return snap_;
  }

  // True once the phase is final, false when the timeout passes first; a timeout leaves the job
  // running.
  bool WaitFor(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return IsFinal(snap_.phase); });
  }

  // The job's thread: resolves the target and prepares the items, then hands the send to the
  // engine's runtime and returns. `ended` runs once the job's phase is final, on the thread that
  // ended it (this one, the runtime's or the history writer's).
  void Run(const std::weak_ptr<Engine>& weak, const SendTarget& target, std::vector<DraftItem> items,
           std::function<void()> ended);
  // StartSend calls this before it lists the job, so a snapshot from the registry has its counts
  // from the start. The byte total is the sum of the drafts' sizes until progress replaces it with
  // the sender's own total.
  void Prime(const std::vector<DraftItem>& items, TimePoint now) {
    std::lock_guard lock(mu_);
    snap_.itemCount = items.size();
    for (const auto& d : items) {
      snap_.draftIDs.push_back(d.ID);
      snap_.totalBytes += d.SizeBytes;
    }
    snap_.startedAt = now;
  }

 private:
  // Reads the context, not snap_.cancelRequested, and so needs no lock.
  bool cancelled() const { return resolveCtx_->Done(); }
  // Applies a change to the snapshot and emits it (SendFinished once the phase is final).
  void update(const std::function<void(SendJobSnapshot&)>& change);
  void finish(SendJobPhase phase, std::optional<Error> err);
  // The final phase for the outcome of the send.
  void finishWith(const Status& result);
  void progress(sender::SendPhase phase, int64_t accepted, int64_t sent, int64_t total);

  const uint64_t id_;
  std::shared_ptr<EventHub> hub_;
  sender::ActiveSend active_;
  // Ends the resolution only. The send itself runs under a separate background context and is
  // cancelled through active_.
  const ContextPtr resolveCtx_ = Context::Background();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SendJobSnapshot snap_;
  // Speed estimate: sampled every 200 ms or more, smoothed 0.35 new / 0.65 old, restarted when
  // streaming begins.
  std::chrono::steady_clock::time_point sampleAt_{};
  int64_t sampleBytes_ = 0;
};

// The change runs under mu_, which is not recursive, so it must not call Snapshot, Cancel or
// update. The event is emitted from a copy after the lock is released, so a subscriber that calls
// back into the job does not deadlock. Progress events carry a key for their job, "send:7" for job
// 7; the final event carries none.
void SendJobImpl::update(const std::function<void(SendJobSnapshot&)>& change) {
  SendJobSnapshot copy;
  {
    std::lock_guard lock(mu_);
    change(snap_);
    copy = snap_;
  }
  if (IsFinal(copy.phase)) {
    hub_->Emit(SendFinished{copy});
    cv_.notify_all();
  } else {
    hub_->Emit(SendProgress{copy}, "send:" + std::to_string(id_));
  }
}

void SendJobImpl::finish(SendJobPhase phase, std::optional<Error> err) {
  update([&](SendJobSnapshot& s) {
    s.phase = phase;
    s.error = std::move(err);
    // The last progress report may fall short of the total; a completed send shows all its bytes
    // as confirmed.
    if (phase == SendJobPhase::Completed) s.confirmedBytes = s.totalBytes;
  });
}

void SendJobImpl::progress(sender::SendPhase phase, int64_t accepted, int64_t sent, int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  const SendJobPhase p = phaseOf(phase);
  // Letting it through would make update emit SendFinished here and again from finish, and would
  // release waiters before the result is known.
  if (p == SendJobPhase::Completed) return;  // reported by finish, after SendItems returns
  update([&](SendJobSnapshot& s) {
    // Bytes already accepted when streaming begins become the baseline, so they do not count as
    // speed. As sampleAt_ is now, the test below fails on this call and the first rate comes 200
    // ms later at the earliest.
    if (p == SendJobPhase::Sending && s.phase != SendJobPhase::Sending) {
      s.speedBps = 0;
      sampleAt_ = now;
      sampleBytes_ = accepted;
    }
    s.phase = p;
    s.totalBytes = total;
    // Reports may arrive with lower counts than earlier ones; taking the larger keeps the shown
    // progress from running backwards.
    s.confirmedBytes = std::max(s.confirmedBytes, accepted);
    s.sentBytes = std::max(s.sentBytes, sent);
    // The 200 ms minimum also keeps the divisor away from zero. Example: 1,000,000 more bytes
    // confirmed in 250 ms is a rate of 4,000,000 per second; with an old speed of 2,000,000 the
    // smoothed one is 0.35 * 4,000,000 + 0.65 * 2,000,000 = 2,700,000.
    if (p == SendJobPhase::Sending && now - sampleAt_ >= std::chrono::milliseconds(200)) {
      const double secs = std::chrono::duration<double>(now - sampleAt_).count();
      const double rate = static_cast<double>(s.confirmedBytes - sampleBytes_) / secs;
      s.speedBps = SmoothRate(s.speedBps, rate, 0.35);
      sampleAt_ = now;
      sampleBytes_ = s.confirmedBytes;
    }
  });
}

// Either leaves early through `end` or hands `ended` on to the completion callback; one of the two
// runs it. Once `ended` has been moved into that callback, `end` must not be used any more.
void SendJobImpl::Run(const std::weak_ptr<Engine>& weak, const SendTarget& target,
                      std::vector<DraftItem> items, std::function<void()> ended) {
  // The final phase comes before `ended`: that call takes the job out of the registry, and
  // cancelAndWaitSends takes an empty registry to mean that every job is over. The other way
  // round, it could return before SendFinished was emitted.
  auto end = [&](SendJobPhase phase, std::optional<Error> err) {
    finish(phase, std::move(err));
    ended();
  };
  sender::TargetEndpoint ep;
  std::string deviceName;
  std::shared_ptr<HistoryStore> history;
  sender::SendOptions opts;
  {
    // The engine is held only for this block, which includes the wait for the resolution. What the
    // send needs later is copied out first, so a long transfer does not keep the engine alive
    // through this pointer.
    auto e = weak.lock();
    if (!e) return end(SendJobPhase::Cancelled, Error::Cancelled());
    deviceName = e->Settings().DeviceName;
    history = e->history_;
    ep.SenderIdentity = e->identity_;
    opts.clock = e->options_.clock;
    opts.connectTimeout = e->options_.sendTuning.connectTimeout;
    opts.approvalTimeout = e->options_.sendTuning.approvalTimeout;
    opts.graceWait = e->options_.sendTuning.graceWait;
    opts.runtime = e->runtime_;
    switch (target.kind) {
      case SendTarget::Kind::Nearby: {
        auto peer = e->findNearby(target.peer, target.discoveryWait, resolveCtx_);
        if (!peer) {
          // A cancel makes the lookup fail as well, so it is asked about first; otherwise a
          // cancelled job would be reported as NotFound.
          if (cancelled()) return end(SendJobPhase::Cancelled, Error::Cancelled());
          return end(SendJobPhase::NotFound, peer.error());
        }
        ep.PeerName = peer->Name;
        ep.Host = peer->Host;
        ep.Port = peer->Port;
        ep.CertSHA256 = peer->CertSHA256;
        ep.SupportsBatch = peer->SupportsBatch;
        break;
      }
      case SendTarget::Kind::Code: {
        auto inv = e->ResolveConnectionInput(target.code, resolveCtx_);
        if (!inv) {
          if (cancelled()) return end(SendJobPhase::Cancelled, Error::Cancelled());
          return end(SendJobPhase::NotFound, inv.error());
        }
        // The resolved input supplies no device name here, so host and port stand in for it.
        ep.PeerName = fmt::format("{}:{}", inv->Host, inv->Port);
        ep.Host = inv->Host;
        ep.Port = inv->Port;
        ep.CertSHA256 = inv->CertificateSHA256;
        ep.Invitation = inv->Invitation;
        ep.SupportsBatch = true;
        break;
      }
      case SendTarget::Kind::Endpoint:
        ep.PeerName = target.name.empty() ? fmt::format("{}:{}", target.host, target.port) : target.name;
        ep.Host = target.host;
        ep.Port = target.port;
        ep.CertSHA256 = *normalizeFingerprint(target.fingerprint);  // checked by StartSend
        ep.SupportsBatch = target.supportsBatch;
        break;
    }
  }
  // Catches a cancel that came just as the resolution succeeded, and for an Endpoint target any
  // cancel so far, since that case never looks at the context.
  if (cancelled()) return end(SendJobPhase::Cancelled, Error::Cancelled());
  // From here on a snapshot names the receiver; a job that ends during resolution leaves these
  // members unset.
  update([&](SendJobSnapshot& s) {
    s.phase = SendJobPhase::Preparing;
    s.peerName = ep.PeerName;
    s.host = ep.Host;
    s.port = ep.Port;
    s.fingerprint = ep.CertSHA256;
  });
  // Captures a bare `this`: the job stays alive through `ended`, which holds a shared_ptr to it
  // and is stored in the completion callback below.
  sender::ProgressFn onProgress = [this](sender::SendPhase phase, int64_t accepted, int64_t sent,
                                         int64_t total) { progress(phase, accepted, sent, total); };
  // Hashing runs here; the network part of the send does not need this thread. The history store
  // stays alive until the send has saved its last record.
  sender::StartSendItems(Context::Background(), &active_, deviceName, std::move(items), history.get(),
                         std::move(ep), std::move(onProgress), std::move(opts),
                         [this, history, ended = std::move(ended)](Status result) {
                           EngineThreadMark mark;
                           finishWith(result);
                           ended();
                         });
}

// The order decides mixed outcomes. A send that succeeds despite a late cancel is Completed, and a
// receiver's refusal is Declined even after a cancel. Any other error after a cancel counts as
// Cancelled, whatever its text, because breaking off a connection can surface as an ordinary
// network error.
void SendJobImpl::finishWith(const Status& result) {
  if (result) return finish(SendJobPhase::Completed, std::nullopt);
  const Error& err = result.error();
  if (err.Text() == sender::kErrDeclined) return finish(SendJobPhase::Declined, err);
  if (cancelled() || err.IsCancelled()) return finish(SendJobPhase::Cancelled, err);
  finish(SendJobPhase::Failed, err);
}

// ---------------------------------------------------------------------------------------------
// Engine side

Result<std::shared_ptr<SendJob>> Engine::StartSend(const SendTarget& target, std::vector<DraftItem> items) {
  if (items.empty() || items.size() > kMaxSendItems) {
    return Fail("select between 1 and " + std::to_string(kMaxSendItems) + " items to send");
  }
  // Checks what can be judged without the network, so that bad input comes back as an error to the
  // caller and no job is created. Whether the device exists or the code resolves is found out
  // later, in Run.
  switch (target.kind) {
    case SendTarget::Kind::Nearby:
      if (!DiscoveryRunning()) return Fail("discovery is unavailable on this machine");
      if (TrimSpace(target.peer).empty()) return Fail("no device given");
      break;
    case SendTarget::Kind::Code:
      if (TrimSpace(target.code).empty()) return Fail("invalid connection code");
      break;
    case SendTarget::Kind::Endpoint:
      if (target.host.empty() || target.port <= 0 || target.port > 65535) {
        return Fail("invalid endpoint");
      }
      if (!normalizeFingerprint(target.fingerprint)) {
        return Fail("fingerprint must be 64 hexadecimal digits");
      }
      break;
  }
  sender::CancelOptions cancel;
  cancel.noticeWait = options_.sendTuning.noticeWait;
  // Held by `ended` in its own copy, so that a job can sign off without reaching through the
  // engine.
  auto registry = sends_;
  std::shared_ptr<SendJobImpl> job;
  {
    std::lock_guard lock(registry->mu);
    // Tested under the same lock as the insertion. cancelAndWaitSends sets closed under it too, so
    // a job is either in the list that it cancels or refused here.
    if (registry->closed) return Fail("engine closed");
    job = std::make_shared<SendJobImpl>(registry->nextID++, hub_, std::move(cancel));
    job->Prime(items, options_.clock());
    registry->jobs[job->ID()] = job;
  }
  // Weak, so that a waiting job does not by itself keep the engine alive; Run ends the job as
  // Cancelled when the engine is gone.
  std::weak_ptr<Engine> weak = weak_from_this();
  // The job leaves the registry once its phase is final (the callback holds the job until then).
  // Nobody joins the job's thread, which ends once the send is under way: Close waits for the
  // registry to empty instead.
  auto ended = [registry, job] {
    std::lock_guard lock(registry->mu);
    registry->jobs.erase(job->ID());
    registry->cv.notify_all();
  };
  std::thread([job, weak, target, items = std::move(items), ended = std::move(ended)]() mutable {
    EngineThreadMark mark;
    job->Run(weak, target, std::move(items), std::move(ended));
  }).detach();
  return std::shared_ptr<SendJob>(job);
}

std::vector<SendJobSnapshot> Engine::ActiveSends() const {
  std::vector<SendJobSnapshot> out;
  std::lock_guard lock(sends_->mu);
  for (const auto& [id, job] : sends_->jobs) {
    // Takes the job's mutex while holding the registry's. The opposite order must not occur:
    // update releases mu_ before `ended` locks the registry.
    auto s = job->Snapshot();
    // Between its final phase and `ended` a job is still listed, so it is filtered out here.
    if (!IsFinal(s.phase)) out.push_back(std::move(s));
  }
  return out;
}

// Closes the registry to new jobs, cancels the listed ones and waits until each has removed
// itself. When the bound passes first it returns all the same, with the remaining jobs still
// listed and running.
void Engine::cancelAndWaitSends(std::chrono::milliseconds bound) {
  std::vector<std::shared_ptr<SendJob>> jobs;
  {
    std::lock_guard lock(sends_->mu);
    sends_->closed = true;
    for (const auto& [id, j] : sends_->jobs) jobs.push_back(j);
  }
  // Done on a copy of the list without the registry's lock, because `ended` needs that lock to
  // remove a job.
  for (const auto& j : jobs) j->Cancel();
  std::unique_lock lock(sends_->mu);
  sends_->cv.wait_for(lock, bound, [&] { return sends_->jobs.empty(); });
}

}  // namespace quornale::engine
