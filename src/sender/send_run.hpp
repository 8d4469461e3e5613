#pragma once
// State of one SendItems call shared by the control sequence (client.cpp) and the data phase
// (streaming.cpp). Internal to the sender.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "protocol/messages.hpp"
#include "sender/drafts.hpp"
#include "sender/sender.hpp"
#include "sender/wsclient.hpp"
#include "storage/history.hpp"

namespace quornale::sender::detail {

// Saves the outbound record off the send task. Every save of the history store rewrites and flushes
// its file; done inline at every acknowledgement (every 2 MiB) it would stall streaming for the
// length of a disk flush each time. Records are saved in order; a progress record ("RUNNING") that
// is still waiting when a newer one arrives is replaced by it. Flush() returns once everything
// queued is saved.
class HistoryWriter {
 public:
  explicit HistoryWriter(storage::HistoryStore* store) : store_(store) {}
  ~HistoryWriter() { Flush(); }
  void Save(storage::HistoryRecord rec);
  void Flush();

 private:
  void run();
  storage::HistoryStore* store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<storage::HistoryRecord> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

struct SendRun {
  ContextPtr ctx;
  ActiveSend* active = nullptr;
  const SendOptions& opts;
  const ProgressFn& progress;
  storage::HistoryStore* history = nullptr;
  std::unique_ptr<HistoryWriter> historyWriter;
  const std::vector<DraftItem>& drafts;
  const TargetEndpoint& target;

  PreparedManifest prep;
  std::string recordId;
  std::string peerLabel;
  std::shared_ptr<IoRuntime> runtime;
  std::shared_ptr<WsTransport> transport;
  std::shared_ptr<WsConn> control;
  std::shared_ptr<WsConn> data;

  SendRun(const SendOptions& o, const ProgressFn& p, const std::vector<DraftItem>& d, const TargetEndpoint& t)
      : opts(o), progress(p), drafts(d), target(t) {}

  bool cancelled() const;
  // Saves the outbound history record (ignored without a store; a failed save is ignored too).
  void record(const storage::HistoryState& state, int64_t confirmed, const std::string& message);
  void report(SendPhase phase, int64_t accepted, int64_t sent, int64_t total) const;
  int64_t total() const { return prep.manifest.sizeBytes; }

  // Stores the context's cancel operation; true when the send was already cancelled.
  bool installCancel(std::function<void()> fn);
  void publishControl(const std::shared_ptr<WsConn>& conn, const std::string& bindingJSON);
  // Waits (bounded by graceWait) for a cancel notice in progress.
  void waitGrace();
};

// One request on the control connection and its response payload (raw JSON, possibly empty).
Result<std::string> rpcCall(const ContextPtr& ctx, WsConn& conn, const std::string& type,
                            const std::optional<OrderedJson>& payload, const SendOptions& opts);

// The data phase after a valid grant: "/file", streaming, END and END_ACK.
Status runDataPhase(SendRun& run, const std::string& dataHost, uint16_t port, const protocol::Grant& grant);

}  // namespace quornale::sender::detail
