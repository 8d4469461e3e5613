#pragma once
// Six-digit connection codes: normalising and drawing codes, deriving the room identifier and the
// AES-256-GCM key from the digits, sealing an invitation under a code, the UDP responder that
// answers "QNPIN1?:<room>" queries, the sender's query, the resolution of what a user typed, and
// the QR matrix of an invitation.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "identity/invitation.hpp"

namespace quornale::identity {

inline constexpr int kPinPairPort = 53319;
inline constexpr std::string_view kPinQueryPrefix = "QNPIN1?:";
inline constexpr std::string_view kPinReplyPrefix = "QNPIN1!:";
inline constexpr std::string_view kPairRoomLabel = "quornale-pair-room-v1:";
inline constexpr std::string_view kPairKeyLabel = "quornale-pair-key-v1:";
inline constexpr std::string_view kPairAadLabel = "quornale-pair-aad-v1:";

// The six digits once tabs, spaces, hyphens and no-break spaces are removed, or nullopt when the
// text is not a six-digit code.
std::optional<std::string> NormalizeSixDigits(std::string_view text);

// A random code from 100000 to 999999.
Result<std::string> GenerateSixDigitPin();

struct PairRoomAndKey {
  std::string room;               // 32 lowercase hex digits
  std::array<uint8_t, 32> key{};  // AES-256 key
};
// Error: "invalid 6-digit connection code".
Result<PairRoomAndKey> DerivePairRoomAndKey(std::string_view code);

struct SealedInvitation {
  std::string room;
  std::string payload;  // unpadded URL-safe Base64 of nonce | ciphertext | tag
};
// The invitation text must read with ParseInvitation (its error is returned).
Result<SealedInvitation> EncryptPairInvitation(std::string_view code, std::string_view invitationText);
// Errors: "invalid encrypted pairing payload", "pairing payload too short",
// "invalid or expired 6-digit connection code", or ParseInvitation's.
Result<ParsedInvitation> DecryptPairInvitation(std::string_view code, std::string_view payload);

struct QRMatrix {
  int size = 0;                            // modules per side
  std::vector<std::vector<bool>> modules;  // size rows from the top, each from the left; true = dark
};
// QR code at error correction level M.
Result<QRMatrix> BuildQRMatrix(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Responder.

struct PinPairResponderOptions {
  Clock clock = SystemClock();
  std::chrono::milliseconds roomLifetime{120'000};
  // The product binds all local addresses; tests on the machine's own network bind loopback.
  std::string bindAddress = "0.0.0.0";
};

class PinPairResponder {
 public:
  ~PinPairResponder();
  PinPairResponder(const PinPairResponder&) = delete;
  PinPairResponder& operator=(const PinPairResponder&) = delete;

  // Makes the room answerable for the room lifetime (replacing an entry of the same identifier);
  // drops expired rooms first.
  void Register(std::string_view room, std::string_view payload);
  // Stops answering and releases the socket; a second call does nothing.
  Status Close();
  // The bound UDP port, 0 when no socket could be bound.
  int Port() const { return port; }
  // Number of rooms held (expired rooms count until they are dropped).
  size_t RoomCount() const;

 private:
  friend std::shared_ptr<PinPairResponder> StartPinPairResponder(int, PinPairResponderOptions);
  struct pinRoomEntry {
    std::string payload;
    MonoTime expiresAt;  // monotonic: setting the machine's clock neither stretches nor cuts it
  };
  explicit PinPairResponder(PinPairResponderOptions options);
  void serve();

  PinPairResponderOptions options_;
  mutable std::mutex mu;
  int conn = -1;  // UDP socket, -1 when none
  int port = 0;
  std::map<std::string, pinRoomEntry, std::less<>> rooms;
  std::atomic<bool> closed{false};
  std::mutex closeMu_;
  int wakeFd_ = -1;  // eventfd that interrupts the serve loop on Close
  std::thread thread_;
};

// Binds UDP `port` (falls back once to a system-chosen port when that fails and port is not 0) and
// starts answering. Never fails: without a socket, registrations are kept but nothing is answered.
std::shared_ptr<PinPairResponder> StartPinPairResponder(int port = kPinPairPort,
                                                        PinPairResponderOptions options = {});

// ---------------------------------------------------------------------------------------------
// Query and resolution.

struct PinQueryOptions {
  std::chrono::milliseconds window{1500};
  std::chrono::milliseconds firstResend{200};
  std::chrono::milliseconds secondResend{700};
  // This device's preferred LAN IPv4 address ("a.b.c.d"), or nullopt. Empty function: the
  // built-in interface scan (defaultPreferredLANIPv4).
  std::function<std::optional<std::string>()> preferredLANIPv4;
  // Replaces the base targets (127.0.0.1, 255.255.255.255, a.b.c.255). Tests on the machine's own
  // network use {"127.0.0.1"} together with sweep = false.
  std::optional<std::vector<std::string>> baseTargets;
  bool sweep = true;
  // Called with the destination address of every datagram before it is sent.
  std::function<void(const std::string& target)> onSend;
};

// The base targets of a query: 127.0.0.1, 255.255.255.255 and, with a LAN address a.b.c.d,
// a.b.c.255.
std::vector<std::string> pinQueryBaseTargets(const std::optional<std::string>& lanIPv4);
// The resend sweep: a.b.c.1..a.b.c.254 without a.b.c.d, only for a private LAN address.
std::vector<std::string> pinQuerySweepTargets(const std::optional<std::string>& lanIPv4);
// The first private LAN IPv4 address of an up, non-loopback, non-point-to-point interface that is
// not a tunnel, VPN, container or virtual-machine link, in interface preference order.
std::optional<std::string> defaultPreferredLANIPv4();

// Asks for the room on UDP `port` and returns the sealed payload of the first matching reply. The
// context (null: none) can cancel the query or end it by its deadline.
Result<std::string> queryLocalUDPPin(const ContextPtr& ctx, std::string_view room, int port,
                                     const PinQueryOptions& options = {});

// An invitation text reads directly; six digits are resolved over UDP (port <= 0 means 53319).
// Errors: "invalid connection code", "invalid or expired connection code", and those of
// ParseInvitation / DecryptPairInvitation.
Result<ParsedInvitation> ResolveConnectionCode(const ContextPtr& ctx, std::string_view text, int port,
                                               const PinQueryOptions& options = {});

}  // namespace quornale::identity
