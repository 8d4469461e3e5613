/*
 * Lets a six-digit code stand in for a full invitation on the local network. Both sides derive the
 * same room name and AES key from the digits. One side seals its invitation and registers it with
 * a PinPairResponder, whose thread answers UDP queries that name the room; the other side sends
 * such queries and decrypts the reply, with ResolveConnectionCode joining these steps. The room
 * table is shared between that thread and callers under mu, and Close joins the thread before it
 * closes the descriptors. BuildQRMatrix stands apart and only draws text as a QR code.
 */
#include "identity/pinpair.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <qrencode.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/encoding.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "identity/openssl_error.hpp"

namespace quornale::identity {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kGcmNonceBytes = 12;
constexpr size_t kGcmTagBytes = 16;
// 12 + 16 + 10 = 38 bytes. The check against this in DecryptPairInvitation keeps its offsets and
// the ciphertext length from running below zero.
constexpr size_t kMinSealedBytes = kGcmNonceBytes + kGcmTagBytes + 10;
// A longer datagram is cut to this size by recvfrom.
constexpr size_t kResponderBuffer = 1500;
constexpr size_t kQueryBuffer = 2048;

// Frees the context on every return path of the functions that hold one.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The view borrows the bytes and is valid only as long as they are.
std::string_view asText(const uint8_t* data, size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

// The port must already be in 0..65535, because the cast would wrap: 65537 would become 1. Text
// that is not a dotted IPv4 address gives nullopt.
std::optional<sockaddr_in> ipv4Address(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

std::optional<std::array<uint8_t, 4>> octets(const std::optional<std::string>& ip) {
  if (!ip) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, ip->c_str(), &a) != 1) return std::nullopt;
  std::array<uint8_t, 4> o{};
  std::memcpy(o.data(), &a.s_addr, 4);
  return o;
}

std::string dotted(const std::array<uint8_t, 4>& o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

bool isPrivate(const std::array<uint8_t, 4>& o) {
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168);
}

// Interface names that never count as the local network (tunnels, VPNs, containers, VMs, Apple's
// peer-to-peer links).
constexpr std::string_view kExcludedPrefixes[] = {
    "lo",   "tun",  "tap",   "ppp",   "wg",      "tailscale", "zt",    "zerotier", "docker",
    "br-",  "veth", "virbr", "vmnet", "vboxnet", "kube",      "cni",   "flannel",  "utun",
    "awdl", "llw",  "anpi",  "gif",   "stf",     "ap1",       "pktap", "ipsec",    "feth"};

// Matches by prefix, so "wg0" and "docker0" are covered. A blank name counts as excluded.
bool excludedInterface(std::string_view name) {
  std::string n = AsciiLower(TrimSpace(name));
  if (n.empty()) return true;
  for (auto p : kExcludedPrefixes) {
    if (n.starts_with(p)) return true;
  }
  return false;
}

// The lowest number wins, because defaultPreferredLANIPv4 sorts upwards: "enp3s0" gets 20 and goes
// before "wlan0" with 50.
int interfacePriority(std::string_view name) {
  std::string n = AsciiLower(name);
  if (n == "en0") return 10;
  if (n == "en1") return 15;
  if (n.starts_with("en")) return 20;
  if (n.starts_with("bridge")) return 40;
  return 50;
}

}  // namespace

// ================================================================== codes and sealing

std::optional<std::string> NormalizeSixDigits(std::string_view text) {
  std::string_view t = TrimUnicodeSpace(text);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\t' || c == ' ' || c == '-') continue;
    // In UTF-8 this space is the two bytes C2 A0, so the second must be skipped along with the
    // first.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < t.size() &&
        static_cast<unsigned char>(t[i + 1]) == 0xA0) {
      ++i;  // U+00A0 no-break space
      continue;
    }
    out += c;
  }
  // Other characters were kept rather than dropped, so "12a456" is refused here instead of being
  // read as a shorter code.
  if (out.size() != 6 || !std::all_of(out.begin(), out.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return out;
}

Result<std::string> GenerateSixDigitPin() {
  uint8_t b[4];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(detail::OpensslError("cryptographic random source failed"));
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  // The result lies in 100000..999999, so it has six digits without padding: n = 900001 gives
  // 100001.
  return std::to_string(n % 900000 + 100000);
}

// Digits are normalised first, so "123-456" and "123456" lead to the same room and key. The room
// name travels in the clear in queries and replies; the key does not.
Result<PairRoomAndKey> DerivePairRoomAndKey(std::string_view code) {
  auto digits = NormalizeSixDigits(code);
  if (!digits) return Fail("invalid 6-digit connection code");
  PairRoomAndKey out;
  Sha256Digest room = Sha256Of(AsBytes(std::string(kPairRoomLabel) + *digits));
  // 16 bytes become 32 hexadecimal characters, the length serve() demands of a queried room.
  out.room = HexEncode(std::span<const uint8_t>(room.data(), 16));
  out.key = Sha256Of(AsBytes(std::string(kPairKeyLabel) + *digits));
  return out;
}

Result<SealedInvitation> EncryptPairInvitation(std::string_view code, std::string_view invitationText) {
  // The parse only proves that the text is a valid invitation before it is sealed; its result is
  // dropped and the text is sealed as given.
  if (auto parsed = ParseInvitation(invitationText); !parsed) return Fail(parsed.error());
  auto rk = DerivePairRoomAndKey(code);
  if (!rk) return Fail(rk.error());
  // The room name is authenticated but not encrypted. DecryptPairInvitation must build the
  // identical string, or the tag will not match.
  std::string aad = std::string(kPairAadLabel) + rk->room;

  // Drops errors left by earlier calls, so that a failure below is reported with its own cause.
  ERR_clear_error();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Sets only the cipher and key; the nonce follows in a second initialisation once it has been
  // drawn.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, rk->key.data(), nullptr) != 1) {
    return Fail(detail::OpensslError("cipher set-up"));
  }
  // The layout is nonce, ciphertext, tag. GCM keeps the length of the text, so 200 bytes of
  // invitation give 228, with the tag starting at offset 212.
  Bytes out(kGcmNonceBytes + invitationText.size() + kGcmTagBytes);
  // The key depends on the code alone, so sealing twice for one code reuses it. GCM must not
  // repeat a nonce under one key, hence a fresh random one per call.
  if (RAND_bytes(out.data(), static_cast<int>(kGcmNonceBytes)) != 1) {
    return Fail(detail::OpensslError("cryptographic random source failed"));
  }
  int len = 0;
  // The order is fixed: nonce, then the additional data (null output), then the text. The last
  // update leaves the ciphertext length in len.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kGcmNonceBytes, &len,
                        reinterpret_cast<const uint8_t*>(invitationText.data()),
                        static_cast<int>(invitationText.size())) != 1) {
    return Fail(detail::OpensslError("encrypt invitation"));
  }
  int fin = 0;
  // The tag can be read only after the final step has completed it.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kGcmNonceBytes + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          out.data() + kGcmNonceBytes + invitationText.size()) != 1) {
    return Fail(detail::OpensslError("encrypt invitation"));
  }
  return SealedInvitation{rk->room, Base64UrlEncode(out, false)};
}

Result<ParsedInvitation> DecryptPairInvitation(std::string_view code, std::string_view payload) {
  auto rk = DerivePairRoomAndKey(code);
  if (!rk) return Fail(rk.error());
  std::string_view p = TrimUnicodeSpace(payload);
  // Unpadded Base64 is what EncryptPairInvitation writes; the padded form is accepted as a second
  // try.
  auto raw = Base64UrlDecode(p, false);
  if (!raw) raw = Base64UrlDecode(p, true);
  if (!raw) return Fail("invalid encrypted pairing payload");
  if (raw->size() < kMinSealedBytes) return Fail("pairing payload too short");

  std::string aad = std::string(kPairAadLabel) + rk->room;
  const uint8_t* nonce = raw->data();
  const uint8_t* ct = raw->data() + kGcmNonceBytes;
  // For the minimum of 38 bytes this leaves 10 of ciphertext, with the tag at offset 22.
  size_t ctLen = raw->size() - kGcmNonceBytes - kGcmTagBytes;
  const uint8_t* tag = raw->data() + raw->size() - kGcmTagBytes;

  ERR_clear_error();
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, rk->key.data(), nonce) != 1) {
    return Fail(detail::OpensslError("cipher set-up"));
  }
  Bytes plain(ctLen);
  int len = 0, fin = 0;
  // The final step compares the tag set just before it. Until it succeeds the contents of plain
  // are unverified and must not be used.
  bool ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                                const_cast<uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1;
  ERR_clear_error();
  // A wrong code and an altered payload fail the same tag check, so they share one message and the
  // OpenSSL detail is dropped.
  if (!ok) return Fail("invalid or expired 6-digit connection code");
  // The decrypted text passes through the ordinary parser, so its errors can also come back from
  // here.
  return ParseInvitation(asText(plain.data(), plain.size()));
}

Result<QRMatrix> BuildQRMatrix(std::string_view text) {
  // Cleared so that an older errno value is not reported as the cause of a failed encoding.
  errno = 0;
  // Version 0 lets the library pick the smallest symbol that holds the text.
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    int err = errno;
    if (err == ERANGE) return Fail("qr encode: text too long for a QR code");
    return Fail(Error::Os(err ? err : EINVAL, "qr encode"));
  }
  QRMatrix m;
  m.size = code->width;
  m.modules.assign(static_cast<size_t>(code->width), std::vector<bool>(static_cast<size_t>(code->width)));
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The library stores one byte per module, row by row, and only the lowest bit says dark. In
      // a symbol 21 wide, x = 3 and y = 2 is index 45.
      m.modules[static_cast<size_t>(y)][static_cast<size_t>(x)] = (code->data[y * code->width + x] & 1) != 0;
    }
  }
  QRcode_free(code);
  return m;
}

// ================================================================== responder

PinPairResponder::PinPairResponder(PinPairResponderOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemClock();
}

PinPairResponder::~PinPairResponder() {
  (void)Close();
}

// Returns an object even when no socket could be opened, so callers need no null check. The port
// asked for may not be the one in use; the member port holds the bound one.
std::shared_ptr<PinPairResponder> StartPinPairResponder(int port, PinPairResponderOptions options) {
  std::shared_ptr<PinPairResponder> r(new PinPairResponder(std::move(options)));
  auto bindTo = [&](int p) -> int {
    auto addr = ipv4Address(r->options_.bindAddress, p);
    if (!addr) return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int fd = (port >= 0 && port <= 65535) ? bindTo(port) : -1;
  // A port that is taken or out of range falls back to one chosen by the system. A request for 0
  // has already tried that and is not repeated.
  if (fd < 0 && port != 0) fd = bindTo(0);
  if (fd < 0) return r;  // silent: rooms are kept, nothing is answered
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    if (wake >= 0) ::close(wake);
    ::close(fd);
    return r;
  }
  // These members must be set before the thread starts, since serve() reads them without a lock.
  r->conn = fd;
  r->port = ntohs(bound.sin_port);
  r->wakeFd_ = wake;
  // The thread gets a raw pointer because a shared one would keep the object alive, and the
  // destructor that stops the thread would not run.
  r->thread_ = std::thread([raw = r.get()] { raw->serve(); });
  return r;
}

void PinPairResponder::serve() {
  std::array<char, kResponderBuffer> buf{};
  for (;;) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits without a time limit; the write to wakeFd_ in Close ends the wait, and the closed flag
    // then ends the loop.
    int n = ::poll(fds, 2, -1);
    if (closed.load()) return;
    if (n < 0) continue;
    // POLLERR is let through so that recvfrom collects the pending socket error. Skipping it would
    // make poll return at once again and again.
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t got =
        ::recvfrom(conn, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (closed.load()) return;
      continue;
    }
    std::string_view text = TrimUnicodeSpace(std::string_view(buf.data(), static_cast<size_t>(got)));
    if (!text.starts_with(kPinQueryPrefix)) continue;
    std::string room = AsciiLower(text.substr(kPinQueryPrefix.size()));
    if (room.size() != 32) continue;
    std::string reply;
    {
      // The lock covers the lookup and the copy into reply, and is released before the send, so
      // Register does not wait for the network.
      std::lock_guard lock(mu);
      auto it = rooms.find(room);
      // An entry is still answered at exactly expiresAt. An expired one is removed and then
      // treated like an unknown room.
      if (it != rooms.end() && options_.clock.Mono() > it->second.expiresAt) {
        rooms.erase(it);
        it = rooms.end();
      }
      if (it == rooms.end()) continue;  // unknown rooms get no reply at all
      reply = std::string(kPinReplyPrefix) + room + ":" + it->second.payload;
    }
    (void)::sendto(conn, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from),
                   fromLen);
  }
}

// The room must be in lower case, as DerivePairRoomAndKey gives it, because serve() lower-cases
// the queried name before the lookup.
void PinPairResponder::Register(std::string_view room, std::string_view payload) {
  std::lock_guard lock(mu);
  const MonoTime now = options_.clock.Mono();
  // Expired rooms that are not queried again would otherwise stay in the table.
  std::erase_if(rooms, [&](const auto& e) { return now > e.second.expiresAt; });
  // Registering a room again replaces its payload and restarts its lifetime.
  rooms.insert_or_assign(std::string(room), pinRoomEntry{std::string(payload), now + options_.roomLifetime});
}

// Counts expired rooms too, until a query or Register removes them.
size_t PinPairResponder::RoomCount() const {
  std::lock_guard lock(mu);
  return rooms.size();
}

Status PinPairResponder::Close() {
  std::lock_guard lock(closeMu_);
  // Later calls return Ok without closing twice. The lock makes a concurrent caller wait until the
  // first has finished.
  if (closed.exchange(true)) return Ok();
  if (wakeFd_ >= 0) {
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // The join comes before the descriptors are closed, or the thread could poll a number already
  // reused elsewhere. For the same reason Close must not be called from that thread, which cannot
  // join itself.
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  Status st = Ok();
  if (conn >= 0 && ::close(conn) != 0) st = Fail(Error::Os(errno, "close udp"));
  conn = -1;
  return st;
}

// ================================================================== query

std::vector<std::string> pinQueryBaseTargets(const std::optional<std::string>& lanIPv4) {
  std::vector<std::string> out = {"127.0.0.1", "255.255.255.255"};
  if (auto o = octets(lanIPv4)) {
    (*o)[3] = 255;
    out.push_back(dotted(*o));
  }
  return out;
}

std::vector<std::string> pinQuerySweepTargets(const std::optional<std::string>& lanIPv4) {
  std::vector<std::string> out;
  auto o = octets(lanIPv4);
  // Sweeping is limited to private ranges, so single hosts on public networks are not queried.
  if (!o || !isPrivate(*o)) return out;
  std::array<uint8_t, 4> t = *o;
  for (int last = 1; last <= 254; ++last) {
    if (last == (*o)[3]) continue;
    t[3] = static_cast<uint8_t>(last);
    out.push_back(dotted(t));
  }
  return out;
}

std::optional<std::string> defaultPreferredLANIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::tuple<int, std::string, uint32_t>> found;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that is tested before the
    // family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_name == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0 ||
        (ifa->ifa_flags & IFF_POINTOPOINT) != 0 || excludedInterface(ifa->ifa_name)) {
      continue;
    }
    std::array<uint8_t, 4> o{};
    std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr, 4);
    if (!isPrivate(o)) continue;
    uint32_t hostOrder = (uint32_t{o[0]} << 24) | (uint32_t{o[1]} << 16) | (uint32_t{o[2]} << 8) | o[3];
    found.emplace_back(interfacePriority(ifa->ifa_name), ifa->ifa_name, hostOrder);
  }
  ::freeifaddrs(list);
  if (found.empty()) return std::nullopt;
  // Tuples compare by priority, then name, then address, so the choice does not depend on the
  // order in which the system lists interfaces.
  std::sort(found.begin(), found.end());
  uint32_t a = std::get<2>(found.front());
  return dotted({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                 static_cast<uint8_t>(a)});
}

Result<std::string> queryLocalUDPPin(const ContextPtr& ctx, std::string_view room, int port,
                                     const PinQueryOptions& options) {
  // Taken before the set-up, so the time spent listing interfaces counts towards the window.
  const auto start = SteadyClock::now();
  if (port < 1 || port > 65535) return Fail("invalid UDP port " + std::to_string(port));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Os(errno, "listen udp"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free one; replies come back to it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return Fail(Error::Os(errno, "listen udp"));
  int one = 1;
  // Without this option the system refuses to send to broadcast addresses.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return Fail(Error::Os(errno, "udp broadcast"));
  }

  std::optional<std::string> lan =
      options.preferredLANIPv4 ? options.preferredLANIPv4() : defaultPreferredLANIPv4();
  std::vector<std::string> base = options.baseTargets ? *options.baseTargets : pinQueryBaseTargets(lan);
  std::vector<std::string> sweep = options.sweep ? pinQuerySweepTargets(lan) : std::vector<std::string>{};
  const std::string query = std::string(kPinQueryPrefix) + std::string(room);
  // Includes the room and the colon, so replies for another room are passed over.
  const std::string want = std::string(kPinReplyPrefix) + std::string(room) + ":";

  auto sendTo = [&](const std::vector<std::string>& targets) {
    for (const auto& t : targets) {
      auto addr = ipv4Address(t, port);
      if (!addr) continue;
      if (options.onSend) options.onSend(t);
      // Send errors are ignored: one unreachable target must not stop the others.
      (void)::sendto(fd, query.data(), query.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*addr),
                     sizeof *addr);
    }
  };
  // The first round goes to the base targets only. The larger sweep waits for the resends, so a
  // prompt answer costs few datagrams.
  sendTo(base);

  auto end = start + options.window;
  bool byDeadline = false;
  // The earlier of the window and the context's deadline ends the query; byDeadline remembers
  // which, for the error returned.
  if (auto d = ctx ? ctx->Deadline() : std::nullopt; d && *d < end) {
    end = *d;
    byDeadline = true;
  }
  // A cancel wakes the wait below at once.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Error::Os(errno, "eventfd"));
  // The hook is removed before the descriptor is closed, because the hook writes to that number.
  struct WakeCloser {
    int fd;
    ContextPtr ctx;
    uint64_t hook = 0;
    ~WakeCloser() {
      if (ctx) ctx->RemoveAfterDone(hook);
      ::close(fd);
    }
  } wakeCloser{wake, ctx};
  if (ctx) {
    wakeCloser.hook = ctx->AfterDone([wake] {
      const uint64_t one = 1;
      (void)::write(wake, &one, sizeof one);
    });
  }
  std::vector<SteadyClock::time_point> resends = {start + options.firstResend, start + options.secondResend};
  size_t nextResend = 0;
  std::array<char, kQueryBuffer> buf{};
  for (;;) {
    // The deadline is `end`'s business; a cancel ends the query here.
    if (auto err = ctx ? ctx->Err() : std::nullopt; err && err->IsCancelled()) return Fail(*err);
    auto now = SteadyClock::now();
    // A loop, so that a late wake-up catches up on both rounds. A round due at or after the end is
    // not sent.
    while (nextResend < resends.size() && now >= resends[nextResend] && resends[nextResend] < end) {
      sendTo(base);
      sendTo(sweep);
      ++nextResend;
    }
    if (now >= end)
      return Fail(byDeadline ? Error::DeadlineExceeded() : Error::Plain("read udp: i/o timeout"));
    auto wakeAt = end;
    if (nextResend < resends.size()) wakeAt = std::min(wakeAt, resends[nextResend]);
    // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and a busy loop until the
    // time is reached.
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(pfds, 2, static_cast<int>(std::max<long long>(waitMs, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Os(errno, "read udp"));
    }
    // A timeout or a cancel goes back to the top, where the checks decide whether to resend, fail
    // or wait again.
    if (n == 0 || !(pfds[0].revents & POLLIN)) continue;
    ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) {
      // The datagram can be gone by the time it is read, so these errors mean waiting again rather
      // than failing.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(Error::Os(errno, "read udp"));
    }
    std::string_view text = TrimUnicodeSpace(std::string_view(buf.data(), static_cast<size_t>(got)));
    // Other datagrams are ignored and the wait goes on. The payload is returned still sealed and
    // is checked only when it is decrypted.
    if (text.starts_with(want)) return std::string(text.substr(want.size()));
  }
}

Result<ParsedInvitation> ResolveConnectionCode(const ContextPtr& ctx, std::string_view text, int port,
                                               const PinQueryOptions& options) {
  std::string_view t = TrimUnicodeSpace(text);
  // A full invitation is parsed directly, without the network.
  if (t.starts_with(kInvitationPrefix)) return ParseInvitation(t);
  auto digits = NormalizeSixDigits(t);
  if (!digits) return Fail("invalid connection code");
  auto rk = DerivePairRoomAndKey(*digits);
  if (!rk) return Fail(rk.error());
  // A port of zero or less selects the default; one above 65535 is refused by the query itself.
  auto payload = queryLocalUDPPin(ctx, rk->room, port <= 0 ? kPinPairPort : port, options);
  // The text is fixed; the cause stays attached so cancellation can still be recognised.
  if (!payload) return Fail(payload.error().WithCause("invalid or expired connection code"));
  return DecryptPairInvitation(*digits, *payload);
}

}  // namespace quornale::identity
