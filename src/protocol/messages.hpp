#pragma once
// Payloads of the control messages and of the data-channel handshake, with their JSON forms.
// Every Parse function takes raw bytes from the peer and never throws. Unless said otherwise a
// parser ignores unknown members, reads missing or null members as empty, and fails on a member of
// the wrong type, a number that is not a 64-bit integer, or input that is not a JSON object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "protocol/manifest.hpp"
#include "protocol/session_state.hpp"

namespace quornale::protocol {

inline constexpr char kModeTransferOnly[] = "transfer-only-v1";
inline constexpr char kModeGuest[] = "guest-v1";
inline constexpr char kScopeTransferOnly[] = "TRANSFER_ONLY";
inline constexpr char kRoleTransferClient[] = "transfer-client";
inline constexpr int64_t kChunkSize = 1048576;
// Read limits of the two channels' text messages.
inline constexpr size_t kMaxControlMessage = 1048576;
inline constexpr size_t kMaxFileHandshake = 65536;
inline constexpr char kControlPath[] = "/ws";
inline constexpr char kFilePath[] = "/file";

// "file.offer" payload: the manifest itself. Refusals are protocol errors (kind Rpc) carrying
// INVALID_ENVELOPE with "empty offer", "invalid manifest JSON" or "transferId must be canonical
// UUID", in that order. Validation and digest are left to the caller (Manifest::Digest).
Result<Manifest> ParseOfferPayload(std::string_view payload);

// "device.hello" payload.
struct Hello {
  std::string mode;
  std::string name;
  std::string invitation;
  // Sender proof; the four members travel together.
  std::string senderCert;
  int64_t senderTs = 0;
  std::string senderNonce;
  std::string senderSig;
  // Written by a transfer-only sender; read and ignored by the receiver.
  bool resume = false;

  bool HasProof() const {
    return !senderCert.empty() || senderTs != 0 || !senderNonce.empty() || !senderSig.empty();
  }
  bool operator==(const Hello&) const = default;
};
// Members written: mode, name, invitation, resume (when true), then the proof members when any is
// set; empty texts are left out, except the name of a transfer-only hello, which the receiver shows
// and which is sent even when empty.
OrderedJson HelloToJson(const Hello& h);
Result<Hello> ParseHello(std::string_view payload);  // an empty payload fails as well

struct HelloReply {
  std::string mode;
  std::string scope;
  std::string sessionId;
  bool folders = false;
  bool operator==(const HelloReply&) const = default;
};
OrderedJson HelloReplyToJson(const HelloReply& r);
Result<HelloReply> ParseHelloReply(std::string_view payload);

// Payload of "transfer.status", "transfer.start" and "transfer.cancel".
struct Binding {
  std::string transferId;
  std::string manifestSha256;
  bool operator==(const Binding&) const = default;
};
OrderedJson BindingToJson(const Binding& b);
// Never fails: a missing or unparsable payload gives empty members, and a member that is missing
// or not a text reads as empty.
Binding ParseBinding(std::string_view payload);

// The state travels as its wire name (SessionStateName), read back with ParseSessionState; a name
// this side does not know is kept as it came, for the caller to report.
struct OfferReply {
  std::string manifestSha256;
  std::string state;
  bool operator==(const OfferReply&) const = default;
};
OrderedJson OfferReplyToJson(const OfferReply& r);
Result<OfferReply> ParseOfferReply(std::string_view payload);

struct StatusReply {
  std::string state;
  std::string manifestSha256;
  int64_t acceptedOffset = 0;
  bool operator==(const StatusReply&) const = default;
};
OrderedJson StatusReplyToJson(const StatusReply& r);
Result<StatusReply> ParseStatusReply(std::string_view payload);

// Reply to "transfer.start".
struct Grant {
  std::string mode;
  std::string fileToken;
  std::string transferId;
  std::string manifestSha256;
  int64_t acceptedOffset = 0;
  int64_t chunkSize = 0;
  bool operator==(const Grant&) const = default;
};
OrderedJson GrantToJson(const Grant& g);
Result<Grant> ParseGrant(std::string_view payload);

struct CancelReply {
  std::string state;
  bool operator==(const CancelReply&) const = default;
};
OrderedJson CancelReplyToJson(const CancelReply& r);
Result<CancelReply> ParseCancelReply(std::string_view payload);

// First text message on "/file", sender to receiver.
struct FileHandshake {
  std::string mode;
  std::string role;
  std::string fileToken;
  std::string transferId;
  std::string manifestSha256;
  bool operator==(const FileHandshake&) const = default;
};
OrderedJson FileHandshakeToJson(const FileHandshake& h);
Result<FileHandshake> ParseFileHandshake(std::string_view text);

struct FileHandshakeReply {
  bool ok = false;
  int64_t acceptedOffset = 0;
  int64_t chunkSize = 0;
  bool operator==(const FileHandshakeReply&) const = default;
};
OrderedJson FileHandshakeReplyToJson(const FileHandshakeReply& r);
Result<FileHandshakeReply> ParseFileHandshakeReply(std::string_view text);

}  // namespace quornale::protocol
