#pragma once
// State of one SendItems call shared by the control sequence (client.cpp) and the data phase
// (streaming.cpp). Internal to the sender.
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "protocol/messages.hpp"
#include "sender/drafts.hpp"
#include "sender/sender.hpp"
#include "sender/wsclient.hpp"
#include "storage/history.hpp"

namespace quornale::sender::detail {

struct SendRun {
  ContextPtr ctx;
  ActiveSend* active = nullptr;
  const SendOptions& opts;
  const ProgressFn& progress;
  storage::HistoryStore* history = nullptr;
  const std::vector<DraftItem>& drafts;
  const TargetEndpoint& target;

  PreparedManifest prep;
  std::string recordId;
  std::string peerLabel;
  std::shared_ptr<WsTransport> transport;
  std::shared_ptr<WsConn> control;
  std::shared_ptr<WsConn> data;

  SendRun(const SendOptions& o, const ProgressFn& p, const std::vector<DraftItem>& d,
          const TargetEndpoint& t)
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
Status runDataPhase(SendRun& run, const std::string& dataHost, uint16_t port,
                    const protocol::Grant& grant);

}  // namespace quornale::sender::detail
