#pragma once
// What the engine tells a front end. Every event is a snapshot taken when it was emitted: a front
// end may keep it, copy it to another thread or drop it; it never refers into engine state.
//
// Events reach a front end only through the `dispatch` function of EngineOptions (a closure
// posted to the front end's thread; by default the engine's own event thread runs it), one at a
// time and in the order they were emitted, never while an engine lock is held. A dispatch that
// blocks delays later events, never a transfer: emitters only queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "engine/types.hpp"

namespace quornale::engine {

struct LANStatusInfo {
  std::string address;  // dotted decimal, empty when there is none
  int port = 0;
  bool connected = false;

  bool operator==(const LANStatusInfo&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Send jobs.

// Where a send goes: a nearby device, the device behind a six-digit code or invitation text, or
// an explicit endpoint with its pinned fingerprint.
struct SendTarget {
  enum class Kind { Nearby, Code, Endpoint };
  Kind kind = Kind::Endpoint;
  // Nearby: the device's id, its fingerprint (or a prefix of at least 8 hex digits) or its name
  // (case-insensitive; a name two devices share is refused as ambiguous).
  std::string peer;
  // How long discovery may look for the device before the send fails with "no nearby device".
  std::chrono::milliseconds discoveryWait{5000};
  // Code: six digits (spaces allowed) or an invitation text.
  std::string code;
  // Endpoint.
  std::string host;
  int port = 0;
  std::string fingerprint;
  // Endpoint: the name the user knows the device by (a nearby device's announced name); empty:
  // "host:port". Shown as the peer's name and written into the history record.
  std::string name;
  // Endpoint: whether the device takes several items in one offer (a nearby device announces it;
  // codes and invitations always do).
  bool supportsBatch = true;

  static SendTarget Nearby(std::string idOrName,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  static SendTarget Code(std::string codeOrInvitation);
  static SendTarget Endpoint(std::string host, int port, std::string fingerprint);
};

enum class SendJobPhase {
  Resolving,  // finding the device, querying the code
  Preparing,  // hashing the items, connecting, offering
  Waiting,    // the receiver's user has not decided yet
  Sending,    // streaming
  Completed,  // the receiver confirmed that everything was verified and saved
  Declined,   // the receiver declined the offer
  Cancelled,  // cancelled on this side
  NotFound,   // the target could not be resolved (no such nearby device, a bad code)
  Failed,     // any other failure (error says which)
};
std::string_view SendJobPhaseName(SendJobPhase p);  // "RESOLVING", "PREPARING", ...
bool IsFinal(SendJobPhase p);

struct SendJobSnapshot {
  uint64_t id = 0;
  SendJobPhase phase = SendJobPhase::Resolving;
  // The resolved device; empty while resolving.
  std::string peerName;  // the device's name, or "host:port" for codes and endpoints
  std::string host;
  int port = 0;
  std::string fingerprint;
  std::vector<std::string> draftIDs;  // the items of this send, in order
  size_t itemCount = 0;
  int64_t totalBytes = 0;      // as queued; the manifest's size once prepared
  int64_t confirmedBytes = 0;  // accepted by the receiver; never decreases
  int64_t sentBytes = 0;       // written to the connection
  double speedBps = 0;         // smoothed, restarted when streaming begins
  TimePoint startedAt{};
  std::optional<Error> error;  // set when the phase is Declined, Cancelled, NotFound or Failed
  bool cancelRequested = false;
};

// ---------------------------------------------------------------------------------------------
// Events.

// A new offer waits for the user (also delivered to the incoming-offer callback of StartEngine).
struct OfferArrived {
  PendingOffer offer;
};
// An offer left the pending list: approved, declined, cancelled by its sender or expired.
struct OfferGone {
  std::string sessionId;
};
// A running receive, at most every `progressInterval` per session and on every state change.
struct ReceiveProgress {
  ReceiveSessionView session;
};
// A receive ended. The record holds the outcome and, per item, the saved path; texts holds the
// received texts of the transfer in item order.
struct ReceiveFinished {
  HistoryRecord record;
  std::vector<std::string> texts;
};
struct SendProgress {
  SendJobSnapshot send;
};
struct SendFinished {
  SendJobSnapshot send;
};
struct PeersChanged {
  std::vector<NearbyPeer> peers;  // trusted first
};
// The history store changed; revision grows with every change, so a view can skip a re-read.
struct HistoryChanged {
  uint64_t revision = 0;
};
struct SettingsChanged {
  Settings settings;
};
// The preferred LAN address appeared, changed or went away.
struct LANStatusChanged {
  LANStatusInfo status;
};
// The received texts or the completed-receive summary changed.
struct ReceiverViewsChanged {};
// The name nearby devices see this one under changed: its first announcement, a new device
// name, or "Name (2)" when another device on the network already uses the name.
struct DiscoveryNameChanged {
  std::string instanceName;
};

using Event = std::variant<OfferArrived, OfferGone, ReceiveProgress, ReceiveFinished, SendProgress,
                           SendFinished, PeersChanged, HistoryChanged, SettingsChanged, LANStatusChanged,
                           ReceiverViewsChanged, DiscoveryNameChanged>;
using EventHandler = std::function<void(const Event&)>;

// Posts a closure to the front end's thread. Must not run it inline when that could deadlock the
// caller (the engine calls it from its event thread only).
using Dispatch = std::function<void(std::function<void()>)>;

namespace detail {
struct Subscriber;
}

// Keeps an event handler attached. Detach (or destruction) guarantees that the handler is not
// called afterwards: from another thread it waits for a call in progress to return; from inside
// the handler it takes effect for every later event.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<detail::Subscriber> s) : s_(std::move(s)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { Detach(); }
  void Detach();
  bool Attached() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::Subscriber> s_;
};

}  // namespace quornale::engine
