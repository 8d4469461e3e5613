#pragma once
// The control envelope: one JSON object per WebSocket text message on "/ws", and RPCError, the
// protocol refusal that travels inside it (and inside the receiver as an ordinary error value).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace quornale::protocol {

inline constexpr int64_t kProtocolVersion = 1;
inline constexpr char kTypeResponse[] = "response";

// Request types of the control channel.
inline constexpr char kTypeHello[] = "device.hello";
inline constexpr char kTypeOffer[] = "file.offer";
inline constexpr char kTypeStatus[] = "transfer.status";
inline constexpr char kTypeStart[] = "transfer.start";
inline constexpr char kTypeCancel[] = "transfer.cancel";

// Error codes.
inline constexpr char kCodeInvalidEnvelope[] = "INVALID_ENVELOPE";
inline constexpr char kCodeUnsupportedVersion[] = "UNSUPPORTED_VERSION";
inline constexpr char kCodeUnsupportedMessageType[] = "UNSUPPORTED_MESSAGE_TYPE";
inline constexpr char kCodeUnauthorized[] = "UNAUTHORIZED";
inline constexpr char kCodePermissionDenied[] = "PERMISSION_DENIED";
inline constexpr char kCodeRateLimited[] = "RATE_LIMITED";
inline constexpr char kCodeTransferMetadataMismatch[] = "TRANSFER_METADATA_MISMATCH";
inline constexpr char kCodeFileAlreadyExists[] = "FILE_ALREADY_EXISTS";
inline constexpr char kCodeInternalError[] = "INTERNAL_ERROR";

// Messages that go with the codes above.
// INVALID_ENVELOPE
inline constexpr char kMsgMalformedEnvelope[] = "malformed envelope";
inline constexpr char kMsgClientSentResponse[] = "client must not send type=response";
inline constexpr char kMsgBinaryOnControl[] = "binary frames are not allowed on /ws";
inline constexpr char kMsgInvalidHelloPayload[] = "invalid device.hello payload";
inline constexpr char kMsgInvalidSenderName[] = "Invalid sender name";
inline constexpr char kMsgEmptyOffer[] = "empty offer";
inline constexpr char kMsgInvalidManifestJSON[] = "invalid manifest JSON";
inline constexpr char kMsgTransferIdNotUUID[] = "transferId must be canonical UUID";
inline constexpr char kMsgInvalidTransferManifest[] = "Invalid transfer manifest";
// UNSUPPORTED_VERSION / UNSUPPORTED_MESSAGE_TYPE
inline constexpr char kMsgUnsupportedVersion[] = "unsupported protocol version";
inline constexpr char kMsgUnknownMessageType[] = "unknown message type";
// UNAUTHORIZED
inline constexpr char kMsgHelloRequired[] = "device.hello required";
inline constexpr char kMsgInvitationInvalid[] = "Invitation is invalid, expired or already used";
// PERMISSION_DENIED
inline constexpr char kMsgSessionAlreadyInitialized[] = "session already initialized";
inline constexpr char kMsgTypeDeniedInScope[] = "message type denied in TRANSFER_ONLY scope";
inline constexpr char kMsgUnsupportedHelloMode[] = "unsupported hello mode";
inline constexpr char kMsgTemporaryPermissionDenied[] = "Temporary transfer permission denied";
inline constexpr char kMsgDataChannelClaimed[] = "data channel already claimed";
inline constexpr char kMsgOfferUnavailable[] = "Offer expired or unavailable";
inline constexpr char kMsgOfferStateChanged[] = "Offer state changed";
// RATE_LIMITED
inline constexpr char kMsgSessionCapacity[] = "temporary session capacity reached";
inline constexpr char kMsgRequestLimit[] = "Temporary request limit reached; try again later";
inline constexpr char kMsgTooManyTemporarySessions[] = "Too many temporary sessions";
// TRANSFER_METADATA_MISMATCH
inline constexpr char kMsgOfferChanged[] = "Offer changed";
inline constexpr char kMsgContentMismatch[] = "Received content does not match the offer";
// FILE_ALREADY_EXISTS
inline constexpr char kMsgCannotReplace[] = "Folders or special files cannot be replaced; choose Keep Both";
// INTERNAL_ERROR
inline constexpr char kMsgEncodingFailed[] = "encoding failed";
inline constexpr char kMsgRandomFailure[] = "random failure";

// Errors of this package's decoder.
inline constexpr char kErrMissingV[] = "missing v";
inline constexpr char kErrMissingId[] = "missing id";
inline constexpr char kErrMissingType[] = "missing type";

// Errors of the requester's response check.
inline constexpr char kErrInvalidResponseEnvelope[] = "invalid QBP response envelope";
inline constexpr char kErrReceiverRejected[] = "receiver rejected request";
inline constexpr char kErrExpectedTextResponse[] = "expected text control response";

struct RPCError {
  std::string code;
  std::string message;
  // Raw JSON of "data"; empty when absent. Nothing fills it; a received value is kept and ignored.
  std::string data;

  // "code: message". (The operation is called Error in the protocol description; here it is Text
  // so that it does not hide the quornale::Error type.)
  std::string Text() const { return code + ": " + message; }
  // An Error of kind Rpc carrying this code and message.
  Error ToError() const { return Error::Rpc(code, message); }
  // The first protocol error in err's cause chain, if any.
  static std::optional<RPCError> From(const Error& err);

  bool operator==(const RPCError&) const = default;
};

// Shorthand for returning a protocol refusal as an error value.
inline std::unexpected<Error> FailRpc(std::string code, std::string message) {
  return std::unexpected(Error::Rpc(std::move(code), std::move(message)));
}

// Conversion of a handler failure into the refusal sent to the peer: an error that is, or wraps,
// an RPCError keeps its code and message; anything else becomes INTERNAL_ERROR with the error's text.
RPCError ToResponseError(const Error& err);
// Same for a failed hello, where a plain error becomes PERMISSION_DENIED with its text.
RPCError ToHelloResponseError(const Error& err);

struct Envelope {
  int64_t v = 0;
  std::string id;
  std::string type;
  int64_t ts = 0;
  // Raw JSON of the payload, compact; empty when absent.
  std::string payload;
  std::optional<bool> ok;
  std::optional<RPCError> error;

  // Text form of the error object ("" when there is none).
  std::string ErrorText() const { return error ? error->Text() : std::string(); }
  bool operator==(const Envelope&) const = default;
};

// Builders. ts is taken from clock (milliseconds). A payload that cannot be encoded (for example a
// string holding invalid UTF-8) fails.
Result<Envelope> NewRequest(std::string id, std::string type,
                            std::optional<OrderedJson> payload = std::nullopt,
                            const Clock& clock = SystemClock());
Result<Envelope> NewOKResponse(std::string id, std::optional<OrderedJson> payload = std::nullopt,
                               const Clock& clock = SystemClock());
Envelope NewErrorResponse(std::string id, std::string code, std::string message,
                          const Clock& clock = SystemClock());

// JSON text of the envelope, members in declared order, empty optional members left out.
// Fails when payload or error.data is not valid JSON.
Result<std::string> Encode(const Envelope& env);

// Decodes one control message. Errors: the JSON parser's error (not JSON, not an object, too deep),
// "missing v", "missing id", "missing type" (presence only; null counts as present), or a type
// error for a member of the wrong type. Unknown members are ignored; version and type are not checked.
Result<Envelope> Decode(std::string_view text);

// The requester's check of a reply to the request with id requestId: the text must decode with
// v 1, type "response" and the same id ("invalid QBP response envelope"); "ok" true yields the raw
// payload (possibly empty), an error object yields that RPCError as an Rpc error, anything else
// fails with "receiver rejected request".
Result<std::string> CheckResponse(std::string_view text, std::string_view requestId);

}  // namespace quornale::protocol
