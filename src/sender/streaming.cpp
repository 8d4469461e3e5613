// The data half of a send: the "/file" channel, DATA frames within the acknowledgement window,
// END and END_ACK, and detection of sources that changed since they were hashed. A coroutine on the
// send's strand: a frame is written, then the next is read from its source; acknowledgements are
// read only when the window is full and at the end, so one coroutine both writes and reads.

// GCC 12 flags Boost 1.74's coroutine frame allocator (its own operator new/delete pair) as
// mismatched once inlined; the pair does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <algorithm>
#include <chrono>

#include "common/json.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "sender/send_run.hpp"

namespace quornale::sender::detail {

namespace net = boost::asio;
using std::chrono::steady_clock;
using storage::HistoryState;

namespace {

// Largest message the receiver sends on the data channel (its handshake reply or a frame header).
constexpr size_t kMaxDataChannelMessage = 65560;

class DataPhase {
 public:
  DataPhase(SendRun& run, const protocol::Grant& grant)
      : run_(run), opts_(run.opts), grant_(grant), total_(run.total()) {}

  net::awaitable<Status> Run();

 private:
  // Reads one ACK within the ACK time limit and advances the acknowledged offset.
  net::awaitable<Status> waitAck();
  // The handling of a failed ACK wait or data write.
  Status interruptedOrCancelled(const Error& err) {
    if (run_.cancelled()) return cancelled();
    run_.record(HistoryState::Interrupted, acked_, err.Text());
    return Fail(err);
  }
  Status cancelled() {
    run_.record(HistoryState::Cancelled, acked_, "");
    return Fail(kErrTransferCancelled);
  }
  Status sourceChanged(const char* message) {
    run_.record(HistoryState::Failed, acked_, message);
    return Fail(kErrSourceChanged);
  }
  void reportSending() {
    run_.report(kPhaseSending, acked_, sent_, total_);
    lastReport_ = steady_clock::now();
  }
  net::awaitable<Status> streamItems();
  net::awaitable<Status> streamItem(const PreparedItem& item, int64_t skip);

  SendRun& run_;
  const SendOptions& opts_;
  const protocol::Grant& grant_;
  const int64_t total_;
  int64_t acked_ = 0;
  int64_t sent_ = 0;
  steady_clock::time_point lastReport_;
  std::vector<uint8_t> buf_;
};

net::awaitable<Status> DataPhase::Run() {
  const ContextPtr& ctx = run_.ctx;
  // 1. Open the data channel.
  auto conn = co_await WsConn::Open(run_.transport, ctx, run_.target.Host, run_.port, protocol::kFilePath,
                                    steady_clock::now() + opts_.connectTimeout, kMaxDataChannelMessage);
  if (!conn) {
    run_.record(HistoryState::Interrupted, 0, conn.error().Text());
    co_return Fail(conn.error().Wrap("could not open /file channel"));
  }
  run_.data = std::move(*conn);
  WsConn& data = *run_.data;

  // 2. Handshake.
  protocol::FileHandshake hs{protocol::kModeGuest, protocol::kRoleTransferClient, grant_.fileToken,
                             run_.prep.manifest.transferId, run_.prep.digest};
  if (auto st = co_await data.WriteText(ctx, DumpJson(protocol::FileHandshakeToJson(hs)),
                                        steady_clock::now() + opts_.ackTimeout);
      !st) {
    run_.record(HistoryState::Interrupted, 0, st.error().Text());
    co_return Fail(st.error());
  }
  // The reply has no time limit of its own; only the send's context bounds it.
  auto reply = co_await data.Read(ctx, kNoDeadline);
  if (!reply || reply->binary) {
    run_.record(HistoryState::Interrupted, 0, "File handshake failed");
    co_return Fail(kErrHandshakeFailed);
  }
  auto parsed = protocol::ParseFileHandshakeReply(reply->data);
  if (!parsed || !parsed->ok || parsed->acceptedOffset != grant_.acceptedOffset ||
      parsed->chunkSize != protocol::kChunkSize) {
    run_.record(HistoryState::Failed, 0, "Receiver rejected /file channel");
    co_return Fail(kErrFileChannelRefused);
  }

  // 3. Streaming starts at the accepted offset.
  acked_ = sent_ = grant_.acceptedOffset;
  run_.record(HistoryState::Running, acked_, "");
  reportSending();

  // 4. Items.
  if (auto st = co_await streamItems(); !st) co_return st;

  // 5. Everything out: wait until everything is acknowledged.
  while (acked_ < total_) {
    if (auto st = co_await waitAck(); !st) co_return interruptedOrCancelled(st.error());
  }

  // 6. END.
  auto end = protocol::EncodeFrame(protocol::FrameKind::End, total_);
  if (!end) co_return Fail(end.error());
  if (auto st = co_await data.WriteBinary(ctx, *end, steady_clock::now() + opts_.ackTimeout); !st) {
    run_.record(HistoryState::Interrupted, acked_, st.error().Text());
    co_return Fail(st.error());
  }

  // 7. END_ACK confirms that everything was verified and saved.
  auto msg = co_await data.Read(ctx, steady_clock::now() + opts_.endAckTimeout);
  // The receiver read ahead of its disk: a failure there (a full disk, a wrong digest) can come
  // after END, as a close with its reason, which tells the user more than a missing END_ACK.
  if (!msg && msg.error().Text().starts_with(kClosedByReceiverPrefix))
    co_return interruptedOrCancelled(msg.error());
  if (!msg || !msg->binary) {
    run_.record(HistoryState::Interrupted, acked_, "Did not receive END_ACK");
    co_return Fail(kErrMissingEndAck);
  }
  auto frame = protocol::DecodeFrame(msg->data);
  if (!frame || frame->kind != protocol::FrameKind::EndAck || frame->offset != total_) {
    run_.record(HistoryState::Failed, acked_, "Invalid END_ACK");
    co_return Fail(kErrInvalidEndAck);
  }

  // 8. Done.
  run_.record(HistoryState::Completed, total_, "");
  run_.report(kPhaseCompleted, total_, 0, total_);
  co_return Ok();
}

net::awaitable<Status> DataPhase::waitAck() {
  auto msg = co_await run_.data->Read(run_.ctx, steady_clock::now() + opts_.ackTimeout);
  if (!msg) co_return Fail(msg.error());
  if (!msg->binary) co_return Fail(kErrExpectedBinaryAck);
  auto frame = protocol::DecodeFrame(msg->data);
  if (!frame || frame->kind != protocol::FrameKind::Ack) co_return Fail(kErrExpectedAckFrame);
  if (frame->offset <= acked_ || frame->offset > sent_) co_return Fail(kErrInvalidAckOffset);
  acked_ = frame->offset;
  run_.record(HistoryState::Running, acked_, "");
  reportSending();
  co_return Ok();
}

net::awaitable<Status> DataPhase::streamItems() {
  // A frame's header and its chunk share one buffer: the chunk is read right behind the header.
  buf_.resize(protocol::kFrameHeaderSize + protocol::kMaxFramePayload);
  int64_t skip = grant_.acceptedOffset;
  for (const PreparedItem& item : run_.prep.items) {
    const int64_t size = item.manifest.sizeBytes;
    // Items wholly before the accepted offset are not opened.
    if (skip >= size) {
      skip -= size;
      continue;
    }
    if (auto st = co_await streamItem(item, skip); !st) co_return st;
    skip = 0;
  }
  co_return Ok();
}

net::awaitable<Status> DataPhase::streamItem(const PreparedItem& item, int64_t skip) {
  const int64_t size = item.manifest.sizeBytes;
  auto opened = item.open();
  if (!opened) {
    run_.record(HistoryState::Failed, acked_, opened.error().Text());
    co_return Fail(opened.error());
  }
  std::unique_ptr<ReadCloser> stream = std::move(*opened);
  // Every path below closes the stream exactly once.
  auto fail = [&stream](Status st) {
    (void)stream->Close();
    return st;
  };

  // Discard the part of the item that lies before the accepted offset.
  const std::span<uint8_t> chunkSpace = std::span<uint8_t>(buf_).subspan(protocol::kFrameHeaderSize);
  int64_t pos = 0;
  while (pos < skip) {
    size_t want = static_cast<size_t>(std::min<int64_t>(skip - pos, chunkSpace.size()));
    auto n = stream->Read(chunkSpace.first(want));
    if (!n || *n == 0) co_return fail(sourceChanged("Source file changed"));
    pos += static_cast<int64_t>(*n);
  }

  while (pos < size) {
    if (run_.cancelled()) co_return fail(cancelled());
    while (sent_ - acked_ >= opts_.windowBytes) {
      if (auto st = co_await waitAck(); !st) co_return fail(interruptedOrCancelled(st.error()));
    }
    int64_t chunk = std::min<int64_t>(
        {size - pos, static_cast<int64_t>(chunkSpace.size()), acked_ + opts_.windowBytes - sent_});
    auto n = stream->Read(chunkSpace.first(static_cast<size_t>(chunk)));
    if (!n || *n == 0) co_return fail(sourceChanged("Source file changed"));
    const std::span<uint8_t> frame = std::span<uint8_t>(buf_).first(protocol::kFrameHeaderSize + *n);
    if (auto st = protocol::EncodeDataFrameHeader(sent_, *n, frame.first<protocol::kFrameHeaderSize>());
        !st) {
      co_return fail(st);
    }
    if (auto st = co_await run_.data->WriteBinary(run_.ctx, frame, steady_clock::now() + opts_.ackTimeout);
        !st) {
      co_return fail(interruptedOrCancelled(st.error()));
    }
    if (opts_.onDataFrame) {
      opts_.onDataFrame(DataFrameEvent{sent_, static_cast<int64_t>(*n), acked_});
    }
    sent_ += static_cast<int64_t>(*n);
    pos += static_cast<int64_t>(*n);
    if (steady_clock::now() - lastReport_ >= opts_.progressInterval) reportSending();
  }

  // A source that still has bytes after its prepared size grew since it was hashed.
  uint8_t extra = 0;
  if (auto n = stream->Read(std::span<uint8_t>(&extra, 1)); n && *n > 0) {
    co_return fail(sourceChanged("Source file grew during transfer"));
  }
  (void)stream->Close();
  co_return Ok();
}

}  // namespace

net::awaitable<Status> runDataPhase(SendRun& run, const protocol::Grant& grant) {
  DataPhase phase(run, grant);
  co_return co_await phase.Run();
}

}  // namespace quornale::sender::detail
