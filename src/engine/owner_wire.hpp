#pragma once
// The messages between the owner of a configuration folder and its clients (engine/owner.hpp):
// one JSON object per line ("\n"), at most kMaxOwnerMessageBytes each, UTF-8. A line that is not
// a JSON object with a string "type", or that grows past the bound, ends that connection only.
//
//   direction  type        members
//   ---------  ----------  --------------------------------------------------------------------
//   client     hello       protocol (must equal the owner's), program, pid       (first line)
//   owner      hello       protocol, pid, program, configDir, fingerprint, discovery,
//                          discoveryMillis                                        (the answer)
//   owner      refused     message; the owner closes the connection              (instead of hello)
//   client     request     id (integer, chosen by the client), op, args (object)
//   owner      response    id, ok (bool), result (object) or error ({message, kind, code})
//   owner      event       event (the engine event's name), data (its members)
//
//   op                     args                           result
//   ---------------------  -----------------------------  --------------------------------------
//   settings.get           -                              settings, fingerprint, configDir
//   settings.set           one of deviceName, receiveDir, settings
//                          trustedAutoSave
//   trust.add              fingerprint, name, platform    settings
//   trust.remove           fingerprint                    settings
//   history.list           trash (bool), offset           records, next (null at the end)
//   history.get            id                             record (null when there is none)
//   history.trash-or-delete id                            trashed (bool), warning (the files
//                                                         moved but the history was not written)
//   history.delete         id                             -
//   history.restore        id                             -
//   history.empty-trash    -                              -
//   peers.list             -                              peers (each with its instanceName)
//   discovery.start        -                              discoveryMillis
//   discovery.refresh      -                              -
//   send.start             target, items                  send (the job's first snapshot)
//   send.cancel            job                            -
//   watch                  kinds (peers, history,         -
//                          settings, sends)
//   message                topic, body                    the owner front end's answer
//
// Events: SendProgress and SendFinished {send: snapshot} for the sends this client started (and
// every send after watch "sends"), PeersChanged {peers}, HistoryChanged {revision},
// SettingsChanged {settings} after the matching watch.
//
// Settings and history records travel in the very form their files hold (SettingsToJson,
// HistoryRecordToJson) and are read back by the files' own checked readers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/engine.hpp"
#include "engine/owner.hpp"

namespace quornale::engine::wire {

inline constexpr int kProtocolVersion = 1;
// A message's bound, newline excluded. Large enough for a send of many texts (64 KiB each) or a
// history record of a thousand items; a client that goes past it is closed.
inline constexpr size_t kMaxOwnerMessageBytes = 16u * 1024 * 1024;
// A history.list answer stops adding records past this size and names where to go on.
inline constexpr size_t kHistoryPageBytes = 4u * 1024 * 1024;

// Splits a byte stream into lines. Once a line grows past the bound the reader fails for good.
class LineReader {
 public:
  explicit LineReader(size_t maxLine = kMaxOwnerMessageBytes) : max_(maxLine) {}
  // Takes more bytes; fails when the line being read is longer than the bound.
  Status Feed(std::string_view bytes);
  // The next complete line, without its "\n".
  std::optional<std::string> Next();
  bool Failed() const { return failed_; }
  // Bytes of an unfinished line held.
  size_t Pending() const { return buf_.size() - start_; }

 private:
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // where the unread part begins
  size_t scan_ = 0;     // how far the unread part has been searched for "\n"
  size_t lineLen_ = 0;  // bytes of the last, unfinished line
  bool failed_ = false;
};

// One message as a line (with "\n"); fails when it is longer than the bound.
Result<std::string> FrameMessage(const OrderedJson& message, size_t max = kMaxOwnerMessageBytes);
// A line as a message: a JSON object with a string "type".
Result<Json> ParseMessage(std::string_view line);

// The greetings.
OrderedJson ClientHello(const std::string& program, int pid, int protocol = kProtocolVersion);
struct ClientHelloInfo {
  std::string program;
  int pid = 0;
};
// Checks a client's first message: type "hello" and the same protocol version. The error text is
// what the owner sends back in "refused".
Result<ClientHelloInfo> CheckClientHello(const Json& message);
Result<OwnerGreeting> ParseOwnerHello(const Json& message);

// Codecs of the values the protocol carries. Decoders are strict: a member of the wrong type, or a
// missing one that matters, refuses the whole value.
OrderedJson ErrorToJson(const Error& e);
Error ErrorFromJson(const Json& j);
OrderedJson SnapshotToJson(const SendJobSnapshot& s);
std::optional<SendJobSnapshot> SnapshotFromJson(const Json& j);
OrderedJson TargetToJson(const SendTarget& t);
std::optional<SendTarget> TargetFromJson(const Json& j);
OrderedJson DraftToJson(const DraftItem& d);
std::optional<DraftItem> DraftFromJson(const Json& j);
OrderedJson PeerToJson(const NearbyPeer& p);
std::optional<NearbyPeer> PeerFromJson(const Json& j);

// The events a client can receive, as an "event" message; nullopt for the kinds that are not
// forwarded (offers and receives stay with the owner's front end).
std::optional<OrderedJson> EventMessage(const Event& ev);
std::optional<Event> EventFromMessage(const Json& message);
// The watch kind an event belongs to ("peers", "history", "settings", "sends"), empty if none.
std::string_view EventKind(const Event& ev);

}  // namespace quornale::engine::wire
