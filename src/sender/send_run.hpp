#pragma once
// State of one send shared by the control sequence (client.cpp) and the data phase (streaming.cpp).
// Internal to the sender.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "protocol/messages.hpp"
#include "sender/drafts.hpp"
#include "sender/sender.hpp"
#include "sender/wsclient.hpp"
#include "storage/history.hpp"

namespace quornale::sender::detail {

// Saves the outbound record off the send task. Every save of the history store rewrites and flushes
// its file; done inline at every acknowledgement (every 2 MiB) it would stall streaming for the
// length of a disk flush each time, and on the runtime it would stall every connection the runtime
// serves. Records are saved in order; a progress record ("RUNNING") that is still waiting when a
// newer one arrives is replaced by it.
class HistoryWriter {
 public:
  explicit HistoryWriter(storage::HistoryStore* store);
  ~HistoryWriter() { Flush(); }
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;
  void Save(storage::HistoryRecord rec);
  // Returns once everything queued is saved.
  void Flush();
  // Without waiting: once everything queued is saved, runs `then` on the writer's thread (at once
  // on this one when nothing was ever queued). The writer takes no more records.
  void FinishThen(std::function<void()> then);

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
};

struct SendRun {
  SendRun(ContextPtr c, ActiveSend* a, std::string name, std::vector<DraftItem> d, storage::HistoryStore* h,
          TargetEndpoint t, ProgressFn p, SendOptions o)
      : ctx(std::move(c)),
        active(a),
        deviceName(std::move(name)),
        drafts(std::move(d)),
        history(h),
        target(std::move(t)),
        progress(std::move(p)),
        opts(std::move(o)) {}

  ContextPtr ctx;
  ActiveSend* active = nullptr;
  const std::string deviceName;
  const std::vector<DraftItem> drafts;
  storage::HistoryStore* history = nullptr;
  std::unique_ptr<HistoryWriter> historyWriter;
  const TargetEndpoint target;
  const ProgressFn progress;
  const SendOptions opts;

  PreparedManifest prep;
  OrderedJson offer;  // the manifest as offered
  std::string recordId;
  std::string peerLabel;
  uint16_t port = 0;
  std::shared_ptr<WsTransport> transport;
  std::shared_ptr<WsConn> control;
  std::shared_ptr<WsConn> data;

  bool cancelled() const;
  // Saves the outbound history record (ignored without a store; a failed save is ignored too).
  void record(const storage::HistoryState& state, int64_t confirmed, const std::string& message);
  void report(SendPhase phase, int64_t accepted, int64_t sent, int64_t total) const;
  int64_t total() const { return prep.manifest.sizeBytes; }

  // Stores the context's cancel operation; true when the send was already cancelled.
  bool installCancel(std::function<void()> fn);
  // Publishes the control connection for Cancel's notice; a null connection withdraws it.
  void publishControl(const std::shared_ptr<WsConn>& conn, const std::string& bindingJSON);
  // Waits (bounded by graceWait) for a cancel notice in progress. On the send's strand.
  boost::asio::awaitable<void> waitGrace();
};

// Waits for d or until the context ends, whichever comes first; true when it ended. On the send's
// strand.
boost::asio::awaitable<bool> waitContext(const ContextPtr& ctx, std::chrono::milliseconds d);

// One request on the control connection and its response payload (raw JSON, possibly empty).
boost::asio::awaitable<Result<std::string>> rpcCall(const ContextPtr& ctx, WsConn& conn,
                                                    const std::string& type,
                                                    const std::optional<OrderedJson>& payload,
                                                    const SendOptions& opts);

// The data phase after a valid grant: "/file", streaming, END and END_ACK.
boost::asio::awaitable<Status> runDataPhase(SendRun& run, const protocol::Grant& grant);

}  // namespace quornale::sender::detail
