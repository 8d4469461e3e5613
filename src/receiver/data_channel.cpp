// The data channel "/file": the one-time token handshake, then the streamed upload into staging
// with its digests, and the commit at END. Every failure closes with 1008 and a fixed reason.

// GCC 12 flags Boost 1.74's coroutine frame allocator (its own operator new/delete pair) as
// mismatched once inlined; the pair does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/log.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "receiver/disk_pipeline.hpp"
#include "receiver/staging.hpp"
#include "receiver/ws_conn.hpp"

namespace quornale::receiver {

namespace {

constexpr auto kPolicy = websocket::close_code::policy_error;
// Frames (of up to 1 MiB) read ahead of the disk side: enough to ride out a slow write, small
// enough to keep a receive's memory in single-digit MiB.
constexpr size_t kDiskPipelineDepth = 4;

// How an upload ended. The error's text is the close reason sent to the peer (none when empty);
// a local cause wrapped inside it goes only to the log.
struct Outcome {
  enum Kind { Completed, Failed, Interrupted } kind = Failed;
  Error error;
};

Outcome failed(Error e) {
  return {Outcome::Failed, std::move(e)};
}
Outcome failed(std::string reason) {
  return failed(Error::Plain(std::move(reason)));
}
Outcome interrupted(std::string reason = {}) {
  return {Outcome::Interrupted, Error::Plain(std::move(reason))};
}

// Runs the upload to its end. The staging folder is gone by the time this returns, so that the
// peer never learns the outcome while staging is still on disk.
net::awaitable<Outcome> streamUpload(std::shared_ptr<WsConn> c, BindingPtr b) {
  ReceiverImpl& r = c->receiver;
  const ReceiverOptions& opts = r.options();
  std::string receiveDir;
  ConflictDecision decision;
  {
    std::lock_guard lock(b->mu);
    receiveDir = b->receiveDir;
    decision = b->decision;
  }
  const protocol::Manifest& manifest = b->manifest;
  const std::vector<protocol::Manifest> items = ManifestItems(manifest);
  const int64_t total = manifest.sizeBytes;

  auto stagingDir = r.createStagingDir(receiveDir);
  if (!stagingDir) co_return failed(stagingDir.error().WithCause("could not create staging directory"));
  auto staging = std::make_unique<StagingArea>(items, opts.syncOnCommit);
  // Deletes the staging folder and then forgets it (never the other way round, so that the
  // leftover sweep cannot mistake a live folder for a crash's).
  auto cleanup = [&] {
    staging.reset();
    r.releaseStagingDir(*stagingDir);
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{cleanup};
  if (auto st = staging->Create(*stagingDir); !st) co_return failed(st.error());

  Sha256 root;
  // Declared after staging and root, so destroyed (its thread stopped) before them.
  DiskPipeline disk(
      c->ws.get_executor(),
      [&](std::span<const uint8_t> bytes) {
        root.Update(bytes);
        return staging->Write(bytes);
      },
      kDiskPipelineDepth, [c] { c->InterruptRead(); });
  int64_t received = 0;
  int64_t lastAck = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    // A write that failed meanwhile ends the upload now, and one that fails while the read waits
    // ends the read (onFailure): a peer may have sent everything and be waiting for the outcome.
    // The check and the start of the read are one step on the strand, so neither can slip between.
    if (auto st = disk.Failure(); !st) co_return failed(st.error());
    if (co_await c->Read(buffer, opts.dataIdleTimeout)) {
      if (auto st = disk.Failure(); !st) co_return failed(st.error());
      co_return interrupted();
    }
    if (!c->ws.got_binary()) co_return failed("only binary QNFT frames permitted after handshake");
    const auto data = buffer.cdata();
    auto frame = protocol::ParseFrameView({static_cast<const uint8_t*>(data.data()), data.size()});
    if (!frame) co_return failed("malformed QNFT frame");
    if (!b->session->RequireData(manifest.transferId, b->digest)) {
      co_return interrupted("transfer authorization expired");
    }
    if (frame->kind == protocol::FrameKind::Data) {
      const auto n = static_cast<int64_t>(frame->payload.size());
      if (frame->offset != received || n > total - received) {
        co_return failed("out-of-sequence QNFT offset");
      }
      // The payload goes to the disk side with the buffer it was read into; frame points into
      // it and is not used after this.
      if (auto st = co_await disk.Push(buffer, protocol::kFrameHeaderSize); !st) co_return failed(st.error());
      received += n;
      const bool notifyDue = r.recordProgress(b, received);
      if (received - lastAck >= protocol::kAckEveryBytes || received == total) {
        r.saveHistory(b, storage::HistoryState::Running, received, "");
        r.notifyChange();
        auto ack = protocol::EncodeFrame(protocol::FrameKind::Ack, received);
        if (!ack || co_await c->WriteBinary(ack->data(), ack->size())) {
          co_return interrupted();
        }
        lastAck = received;
      } else if (notifyDue) {
        r.notifyChange();
      }
    } else if (frame->kind == protocol::FrameKind::End) {
      if (frame->offset != received || received != total) {
        co_return failed("incomplete stream before END");
      }
      if (auto st = co_await disk.Drain(); !st) co_return failed(st.error());
      const std::string rootHex = root.FinishHex();
      if (rootHex != manifest.sha256) co_return failed("root SHA-256 mismatch");
      if (auto st = staging->Finish(rootHex); !st) co_return failed(st.error());
      if (auto st = r.commitVerifiedSinks(b, receiveDir, decision, staging->Staged(), received, rootHex);
          !st) {
        co_return failed(st.error().WithCause("local commit failed"));
      }
      co_return Outcome{Outcome::Completed, {}};
    } else {
      co_return failed("unexpected QNFT frame kind");
    }
  }
}

// The handshake, then the upload; b is set once a grant has been claimed.
net::awaitable<Outcome> runFile(std::shared_ptr<WsConn> c, BindingPtr& b) {
  ReceiverImpl& r = c->receiver;
  const ReceiverOptions& opts = r.options();

  c->CloseUnlessReached(opts.fileHandshakeTimeout, kPolicy, "invalid file handshake");
  beast::flat_buffer buffer;
  const beast::error_code ec = co_await c->Read(buffer, opts.dataIdleTimeout);
  c->Reached();
  if (ec) co_return interrupted();
  if (!c->ws.got_text() || buffer.size() > protocol::kMaxFileHandshake) {
    co_return failed("invalid file handshake");
  }
  const auto data = buffer.cdata();
  auto hs =
      protocol::ParseFileHandshake(std::string_view(static_cast<const char*>(data.data()), data.size()));
  if (!hs || hs->mode != protocol::kModeGuest || hs->role != protocol::kRoleTransferClient) {
    co_return failed("invalid guest file handshake");
  }
  auto binding = r.claimDataToken(hs->fileToken, hs->transferId, hs->manifestSha256);
  if (!binding) co_return failed(binding.error().WithCause("file grant denied"));
  b = *binding;
  std::weak_ptr<WsConn> weak = c;
  if (!r.attachCancel(b, [weak, &r] {
        auto conn = weak.lock();
        if (!conn) return;
        // A receiver that is stopping says so to the sender; any other end of the transfer
        // (cancelled, expired) drops the connection.
        if (r.stopping()) {
          conn->Stop(kMsgReceiverStopped);
        } else {
          conn->Abort();
        }
      })) {
    // Revoked between the claim and now: the transfer is over.
    co_return interrupted();
  }
  auto reply =
      protocol::FileHandshakeReplyToJson(protocol::FileHandshakeReply{true, 0, protocol::kChunkSize});
  if (co_await c->WriteText(DumpJson(reply))) co_return interrupted();
  co_return co_await streamUpload(c, b);
}

}  // namespace

// Every way the channel ends goes through here: the peer learns the outcome (END_ACK, or a close
// with the reason), the binding hears of a failure, and the log of its cause.
net::awaitable<void> RunFileChannel(std::shared_ptr<WsConn> c) {
  ReceiverImpl& r = c->receiver;
  BindingPtr b;
  const Outcome outcome = co_await runFile(c, b);
  if (b) r.detachCancel(b);
  if (outcome.kind == Outcome::Completed) {
    if (auto endAck = protocol::EncodeFrame(protocol::FrameKind::EndAck, b->manifest.sizeBytes)) {
      // The items are committed either way; a sender that misses END_ACK asks for the status.
      if (auto ec = co_await c->WriteBinary(endAck->data(), endAck->size())) {
        log::Info("receiver", "END_ACK of {} not delivered: {}", b->manifest.transferId, ec.message());
      }
    }
    r.notifyChange();
    co_await c->Close(websocket::close_code::normal, "");
    co_return;
  }
  // A cause beyond the reason is this side's own (disk, commit): worth a warning. The rest is the
  // peer's doing or its connection's end.
  const std::string& reason = outcome.error.message();
  const std::string what = b ? b->manifest.transferId : std::string("file channel");
  if (outcome.error.cause() && b) {
    log::Warn("receiver", "upload {} failed: {}", what, outcome.error);
  } else if (!reason.empty()) {
    log::Info("receiver", "{} ended: {}", what, outcome.error);
  }
  if (b) r.failDataBinding(b, outcome.kind == Outcome::Interrupted);
  if (!reason.empty()) co_await c->Close(kPolicy, reason);
}

}  // namespace quornale::receiver
