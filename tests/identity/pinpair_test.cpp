// Six-digit codes on loopback: normalising, derivation, sealing, the QR matrix, the UDP responder
// and the query/resolution. Nothing here sends beyond 127.0.0.1; broadcast and the subnet sweep
// are exercised in the network-lab tests.
#include "identity/pinpair.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "common/encoding.hpp"

namespace quornale::identity {
namespace {

using namespace std::chrono_literals;

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTok = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The defaults serve tests that need just some acceptable invitation. It has to be a real one,
// because EncryptPairInvitation refuses text that does not parse.
std::string Invitation(const std::string& host = "10.0.0.7", int port = 41000) {
  auto text = FormatInvitation(host, port, kFp, kTok);
  EXPECT_TRUE(text);
  return *text;
}

// A UDP socket on 127.0.0.1 that the test drives by hand.
class UdpPeer {
 public:
  // Binding to port 0 lets the system choose a free port, which Port() reads back, so tests
  // running side by side do not compete for a fixed number.
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // After ten seconds without a datagram recv fails and Receive returns nullopt, so a missing
    // reply fails a comparison instead of hanging the test.
    timeval tv{10, 0};  // generous bound for an expected datagram
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd_); }
  // Port and address must be in network byte order, hence htons and htonl. Port 0 is meaningful to
  // bind, which then picks a port.
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int Port() const {
    sockaddr_in a{};
    // The length is both input and output: it has to hold the size of the buffer before
    // getsockname is called.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The datagram leaves from the bound socket, so a reply to its sender arrives on the same port
  // and can be read with Receive.
  void SendTo(int port, const std::string& text) {
    sockaddr_in a = Loopback(port);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // An empty datagram gives an empty string, while a timeout or error gives nullopt, so the two
  // stay distinguishable. A datagram longer than 4096 bytes would be cut off.
  std::optional<std::string> Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Lends the descriptor to a test that needs the sender's address from recvfrom. The peer still
  // owns it and closes it in its destructor.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Room ages follow the manual clock, so tests pass two minutes without waiting. Each test declares
// its clock before the responder, so the clock is destroyed after the test's pointer to it.
PinPairResponderOptions LoopbackResponder(ManualClock& clock) {
  PinPairResponderOptions o;
  o.clock = clock.AsClock();
  o.bindAddress = "127.0.0.1";
  return o;
}

// A fixed loopback target, no sweep and no LAN address together keep the query on this machine.
// The window is the time a lookup without an answer costs, so tests that expect silence often pass
// a shorter one.
PinQueryOptions LoopbackQuery(std::chrono::milliseconds window = 1500ms) {
  PinQueryOptions o;
  o.window = window;
  o.baseTargets = std::vector<std::string>{"127.0.0.1"};
  o.sweep = false;
  o.preferredLANIPv4 = [] { return std::optional<std::string>(); };
  return o;
}

// ------------------------------------------------------------------------------ codes

TEST(SixDigitCode, Normalising) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // White space, including the no-break space C2 A0, and hyphens are dropped, and exactly six
  // ASCII digits must remain. A leading zero is accepted here although drawn codes do not have
  // one. The literal with the no-break space is split in two because the hex escape would
  // otherwise swallow the digits 456.
  for (const Case& c : std::vector<Case>{{"123456", "123456"},
                                         {"123 456", "123456"},
                                         {"123-456", "123456"},
                                         {"123\xC2\xA0"
                                          "456",
                                          "123456"},
                                         {"  123456\n", "123456"},
                                         {"\t1 2-3\t4 5 6 ", "123456"},
                                         {"012345", "012345"},
                                         {"12345", std::nullopt},
                                         {"1234567", std::nullopt},
                                         {"123_456", std::nullopt},
                                         {"12345a", std::nullopt},
                                         {"１２３４５６", std::nullopt},  // full-width digits are not ASCII
                                         {"", std::nullopt}}) {
    EXPECT_EQ(NormalizeSixDigits(c.in), c.want) << c.in;
  }
}

TEST(SixDigitCode, DrawnCodesNeverStartWithZero) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    auto pin = GenerateSixDigitPin();
    ASSERT_TRUE(pin);
    ASSERT_EQ(pin->size(), 6u);
    // A code with a leading zero loses it in the conversion: "012345" becomes 12345 and fails the
    // lower bound of 100000.
    int v = std::stoi(*pin);
    EXPECT_GE(v, 100000);
    EXPECT_LE(v, 999999);
    // A drawn code is already in normal form, so it can be shown or used for derivation as it is.
    EXPECT_EQ(NormalizeSixDigits(*pin), *pin);
    seen.insert(*pin);
  }
  // Among 300 draws from 900000 codes about 0.05 repeats are expected, so a limit of 250 leaves
  // ample room for chance and still catches a generator that is stuck.
  EXPECT_GT(seen.size(), 250u);  // random, not constant
}

TEST(SixDigitCode, RoomAndKeyDerivation) {
  // Reference values computed independently (SHA-256 of the labelled digits).
  auto rk = DerivePairRoomAndKey("123 456");
  ASSERT_TRUE(rk);
  // The room is 32 hex characters and the key 32 bytes. Both sides derive them separately from the
  // digits, so a change to the derivation would stop them from finding each other or opening the
  // payload.
  EXPECT_EQ(rk->room, "100b72ffc752b04b265cc39b3bb6e15c");
  EXPECT_EQ(HexEncode(rk->key), "5e4fce66597f17dead59dd1f2cdcd59ab870fa6e5ac9fcbb8f3a58708a437565");
  // The digits are treated as text, so the leading zero counts; going through a number would lose
  // it and give another room.
  auto zero = DerivePairRoomAndKey("012345");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->room, "95077f5f377ffbadd2f811f9b0e0cdcf");
  for (const char* bad : {"12345", "abcdef", ""}) {
    auto r = DerivePairRoomAndKey(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid 6-digit connection code");
  }
}

// ------------------------------------------------------------------------------ sealing

TEST(PairSealing, RoundTripAndWireLayout) {
  std::string inv = Invitation("fd00::9", 5000);
  auto sealed = EncryptPairInvitation("482913", inv);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // The sealing side and the querying side meet through this room, so it has to equal the one
  // derived from the code alone.
  EXPECT_EQ(sealed->room, DerivePairRoomAndKey("482913")->room);
  EXPECT_EQ(sealed->payload.find('='), std::string::npos);
  // The code is typed with a space here, which shows that opening normalises it before deriving
  // the key.
  auto opened = DecryptPairInvitation("482 913", sealed->payload);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Host, "fd00::9");
  EXPECT_EQ(opened->Port, 5000);
  EXPECT_EQ(opened->CertificateSHA256, kFp);

  // Open the bytes by hand: 12-byte nonce, ciphertext, 16-byte tag, AAD "quornale-pair-aad-v1:" + room.
  Bytes raw = *Base64UrlDecode(sealed->payload, false);
  // GCM ciphertext is as long as its plaintext, so an invitation of 250 bytes, for example, would
  // seal to 12 + 250 + 16 = 278.
  ASSERT_EQ(raw.size(), 12 + inv.size() + 16);
  auto rk = DerivePairRoomAndKey("482913");
  // The room is authenticated but not encrypted: a payload checked against another room's name
  // fails on its tag.
  std::string aad = "quornale-pair-aad-v1:" + rk->room;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(inv.size());
  int len = 0;
  // No call sets the nonce length because 12 bytes is the GCM default in OpenSSL; the nonce is
  // read from the start of raw.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, rk->key.data(), raw.data()), 1);
  // A null output pointer tells OpenSSL that these bytes are additional data. They have to be fed
  // in before the ciphertext.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                              static_cast<int>(aad.size())),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, raw.data() + 12, static_cast<int>(inv.size())), 1);
  // The expected tag, taken from the last 16 bytes, must be set before the final call, which is
  // where it is compared.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + raw.size() - 16), 1);
  // A result of 1 means that the tag matched. Until then the bytes in plain are unauthenticated,
  // so they are compared only afterwards.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + len, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), inv);

  // A fresh nonce each time.
  EXPECT_NE(EncryptPairInvitation("482913", inv)->payload, sealed->payload);
}

TEST(PairSealing, Errors) {
  std::string inv = Invitation();
  auto sealed = EncryptPairInvitation("482913", inv);
  ASSERT_TRUE(sealed);
  Bytes raw = *Base64UrlDecode(sealed->payload, false);
  Bytes tampered = raw;
  // Index 20 lies past the 12-byte nonce, so this flips one bit in the ciphertext and leaves
  // nonce, tag and length as they were.
  tampered[20] ^= 0x40;

  struct Case {
    std::string code, payload, want;
  };
  // A wrong code and a changed payload give the same message, because both show up as a failed
  // tag. The length limit lies between 37 and 38 bytes: 38 gets as far as decryption, 37 does not.
  // An empty payload decodes to zero bytes and so counts as too short, while "a" is not valid
  // Base64 at all.
  for (const Case& c : std::vector<Case>{
           {"482914", sealed->payload, "invalid or expired 6-digit connection code"},
           {"482913", Base64UrlEncode(tampered, false), "invalid or expired 6-digit connection code"},
           {"482913", Base64UrlEncode(Bytes(38, 1), false), "invalid or expired 6-digit connection code"},
           {"482913", Base64UrlEncode(Bytes(37, 1), false), "pairing payload too short"},
           {"482913", "", "pairing payload too short"},
           {"482913", "abc+/", "invalid encrypted pairing payload"},
           {"482913", "a", "invalid encrypted pairing payload"},
           {"48291", sealed->payload, "invalid 6-digit connection code"},
       }) {
    auto r = DecryptPairInvitation(c.code, c.payload);
    ASSERT_FALSE(r) << c.code << " " << c.payload;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Padded URL-safe Base64 and surrounding white space are accepted.
  EXPECT_TRUE(DecryptPairInvitation("482913", " " + Base64UrlEncode(raw, true) + "\n"));

  // The invitation is parsed before it is sealed, and the reader's own message is passed on, so a
  // broken text is caught at the sender.
  auto badInvitation = EncryptPairInvitation("482913", "quornale-guest-v1:");
  ASSERT_FALSE(badInvitation);
  EXPECT_EQ(badInvitation.error().Text(), "invalid connection code encoding");
  auto badCode = EncryptPairInvitation("4829", inv);
  ASSERT_FALSE(badCode);
  EXPECT_EQ(badCode.error().Text(), "invalid 6-digit connection code");
}

// ------------------------------------------------------------------------------ QR

TEST(QRMatrix, LevelMSymbol) {
  // Byte-mode capacity of version 1 is 17 (L), 14 (M), 11 (Q), 7 (H): 14 bytes fit version 1 and
  // 15 bytes need version 2 only at level M.
  auto v1 = BuildQRMatrix(std::string(14, 'a'));
  auto v2 = BuildQRMatrix(std::string(15, 'a'));
  ASSERT_TRUE(v1 && v2);
  // A QR symbol of version n has 17 + 4n modules per side, which gives 21 for version 1 and 25 for
  // version 2.
  EXPECT_EQ(v1->size, 21);
  EXPECT_EQ(v2->size, 25);
  // The dimensions are asserted first because finderAt indexes up to row and column 20 without
  // checking.
  ASSERT_EQ(v1->modules.size(), 21u);
  for (const auto& row : v1->modules) ASSERT_EQ(row.size(), 21u);
  // Finder patterns: a dark 7x7 ring with a dark 3x3 centre in three corners.
  auto finderAt = [&](int top, int left) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        bool ring = y == 0 || y == 6 || x == 0 || x == 6;
        bool centre = y >= 2 && y <= 4 && x >= 2 && x <= 4;
        // The light modules count too: at (1, 1), between ring and centre, neither flag is set, so
        // a dark module there fails the match.
        if (v1->modules[static_cast<size_t>(top + y)][static_cast<size_t>(left + x)] != (ring || centre))
          return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(finderAt(0, 0));
  // The offset 14 is 21 - 7, which puts the pattern against the far edge.
  EXPECT_TRUE(finderAt(0, 14));
  EXPECT_TRUE(finderAt(14, 0));
  // The bottom right corner has no finder pattern, which fixes the orientation and also shows that
  // the helper can say no.
  EXPECT_FALSE(finderAt(14, 14));

  auto inv = BuildQRMatrix(Invitation());
  ASSERT_TRUE(inv);
  EXPECT_GT(inv->size, 25);
  EXPECT_FALSE(BuildQRMatrix(std::string(4000, 'x')));  // beyond any QR symbol at level M
}

// ------------------------------------------------------------------------------ responder

TEST(PinPairResponder, AnswersOnlyLiveRegisteredRooms) {
  ManualClock clock;
  // Port 0 asks for whatever port is free; Port() then tells the test where to send.
  auto responder = StartPinPairResponder(0, LoopbackResponder(clock));
  ASSERT_NE(responder->Port(), 0);
  const std::string room = "0123456789abcdef0123456789abcdef";
  responder->Register(room, "PAYLOAD");
  UdpPeer peer;

  // Datagrams that must be ignored go first; the first reply must then answer the valid query.
  std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  peer.SendTo(responder->Port(), "QNPIN1?:" + room.substr(1));                 // 31 characters
  peer.SendTo(responder->Port(), "QNPIN1?:ffffffffffffffffffffffffffffffff");  // unknown room
  peer.SendTo(responder->Port(), "qnpin1?:" + room);                           // wrong prefix case
  peer.SendTo(responder->Port(), "QNPIN1?:" + room + "x");                     // 33 characters
  peer.SendTo(responder->Port(), "  QNPIN1?:" + upper + "\r\n");
  EXPECT_EQ(peer.Receive(), "QNPIN1!:" + room + ":PAYLOAD");  // lowercase room in the reply

  // Still answerable at exactly 120 seconds, gone after 121, whatever the machine's clock shows.
  clock.StepWall(-1h);
  // The age is 120 seconds although the wall clock is an hour behind. An age taken from the wall
  // clock would be -3480 seconds, and the room would outlive its limit.
  clock.Advance(120s);
  peer.SendTo(responder->Port(), "QNPIN1?:" + room);
  EXPECT_EQ(peer.Receive(), "QNPIN1!:" + room + ":PAYLOAD");
  clock.Advance(1s);
  // The room is now 121 seconds old but still counted: expiry does not remove it by itself, a
  // later registration or query does.
  EXPECT_EQ(responder->RoomCount(), 1u);
  const std::string other = "ffffffffffffffffffffffffffffffff";
  responder->Register(other, "OTHER");  // registration drops the expired room
  // The count is again 1, but it now stands for the other room.
  EXPECT_EQ(responder->RoomCount(), 1u);
  responder->Register(room, "NEW");
  peer.SendTo(responder->Port(), "QNPIN1?:" + room);
  EXPECT_EQ(peer.Receive(), "QNPIN1!:" + room + ":NEW");
  EXPECT_TRUE(responder->Close());
}

TEST(PinPairResponder, ExpiredRoomIsDeletedWhenQueried) {
  ManualClock clock;
  auto responder = StartPinPairResponder(0, LoopbackResponder(clock));
  const std::string room = DerivePairRoomAndKey("555000")->room;
  const std::string live = DerivePairRoomAndKey("555001")->room;
  responder->Register(room, "OLD");
  clock.Advance(60s);
  responder->Register(live, "LIVE");
  clock.Advance(61s);  // room is 121 s old, live 61 s
  UdpPeer peer;
  peer.SendTo(responder->Port(), "QNPIN1?:" + room);
  peer.SendTo(responder->Port(), "QNPIN1?:" + live);
  // The query for the expired room was sent first, so a reply to it would have been read here
  // instead of this one.
  EXPECT_EQ(peer.Receive(), "QNPIN1!:" + live + ":LIVE");  // no reply came for the expired room
  // Nothing was registered after the room expired, so the drop from two rooms to one is the work
  // of the query.
  EXPECT_EQ(responder->RoomCount(), 1u);
  // A lookup without an answer lasts for its whole window, so a short one keeps this check quick.
  auto q = queryLocalUDPPin({}, room, responder->Port(), LoopbackQuery(300ms));
  EXPECT_FALSE(q);
}

TEST(PinPairResponder, FallsBackToAnotherPortAndClosesOnce) {
  ManualClock clock;
  UdpPeer holder;  // occupies a port on 127.0.0.1
  // The requested port is taken by holder, which keeps its socket until the test ends, so the
  // responder has to move to another one.
  auto responder = StartPinPairResponder(holder.Port(), LoopbackResponder(clock));
  EXPECT_NE(responder->Port(), 0);
  EXPECT_NE(responder->Port(), holder.Port());

  auto unbindable = LoopbackResponder(clock);
  unbindable.bindAddress = "203.0.113.1";  // not an address of this machine: nothing binds
  auto silent = StartPinPairResponder(0, unbindable);
  // Failing to bind does not give a null pointer: the responder exists, reports port 0 and can
  // still be given rooms and closed.
  EXPECT_EQ(silent->Port(), 0);
  silent->Register("0123456789abcdef0123456789abcdef", "x");  // kept, never answered
  EXPECT_EQ(silent->RoomCount(), 1u);
  EXPECT_TRUE(silent->Close());

  const std::string room = DerivePairRoomAndKey("777777")->room;
  responder->Register(room, "P");
  // Getting an answer shows that the fallback port is really served and not merely reported.
  EXPECT_TRUE(queryLocalUDPPin({}, room, responder->Port(), LoopbackQuery()));
  EXPECT_TRUE(responder->Close());
  EXPECT_TRUE(responder->Close());  // second call does nothing
  // The same query succeeded before Close, so the failure shows that the responder has stopped
  // answering.
  EXPECT_FALSE(queryLocalUDPPin({}, room, responder->Port(), LoopbackQuery(300ms)));
}

// ------------------------------------------------------------------------------ query

TEST(PinQuery, TargetsAndSweep) {
  // Without a LAN address there is no subnet to derive a directed broadcast from, so two targets
  // remain.
  EXPECT_EQ(pinQueryBaseTargets(std::nullopt), (std::vector<std::string>{"127.0.0.1", "255.255.255.255"}));
  EXPECT_EQ(pinQueryBaseTargets("192.168.1.37"),
            (std::vector<std::string>{"127.0.0.1", "255.255.255.255", "192.168.1.255"}));
  // The last octet becomes 255 whatever the real netmask is.
  EXPECT_EQ(pinQueryBaseTargets("10.20.30.40").back(), "10.20.30.255");

  auto sweep = pinQuerySweepTargets("192.168.1.37");
  // The host numbers 1 to 254 without the machine's own 37 make 253. Numbers 0 and 255 are left
  // out as well, as the first and last entries below show.
  ASSERT_EQ(sweep.size(), 253u);
  EXPECT_EQ(sweep.front(), "192.168.1.1");
  EXPECT_EQ(sweep.back(), "192.168.1.254");
  EXPECT_EQ(std::count(sweep.begin(), sweep.end(), "192.168.1.37"), 0);
  // 172.31 is the last block of the private range that starts at 172.16, so this address is still
  // swept.
  EXPECT_EQ(pinQuerySweepTargets("172.31.0.1").size(), 253u);
  // These lie outside the private ranges, two of them narrowly: 172.32 follows 172.31, and 192.169
  // follows 192.168. Sweeping them would send queries to strangers' machines.
  for (const char* notPrivate : {"172.32.0.1", "100.64.1.5", "8.8.8.8", "192.169.0.1"}) {
    EXPECT_TRUE(pinQuerySweepTargets(std::string(notPrivate)).empty()) << notPrivate;
  }
  EXPECT_TRUE(pinQuerySweepTargets(std::nullopt).empty());
  // Text that is not an address gives an empty list and no error, so the base targets can still be
  // tried.
  EXPECT_TRUE(pinQuerySweepTargets(std::string("garbage")).empty());
}

TEST(PinQuery, ResendsAtTheTwoTimesWithinTheWindow) {
  UdpPeer silent;  // receives the queries and never answers
  std::vector<std::string> targets;
  auto opts = LoopbackQuery(1000ms);
  opts.onSend = [&](const std::string& t) { targets.push_back(t); };
  const std::string room = DerivePairRoomAndKey("101010")->room;
  auto start = std::chrono::steady_clock::now();
  auto r = queryLocalUDPPin({}, room, silent.Port(), opts);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r);
  // The lookup goes on listening until the window closes and does not stop after its last send.
  EXPECT_GE(elapsed, 1000ms);
  // One target and three rounds, the initial send and two resends, make three entries.
  EXPECT_EQ(targets, (std::vector<std::string>(3, "127.0.0.1")));
  // The datagrams wait in the socket's receive queue while the lookup blocks, so they can be read
  // after it has returned.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(silent.Receive(), "QNPIN1?:" + room);

  // A window that ends before the first resend sends once.
  targets.clear();
  // The hook keeps appending to the same vector, which is why it is cleared before this second
  // lookup.
  opts.window = 150ms;
  EXPECT_FALSE(queryLocalUDPPin({}, room, silent.Port(), opts));
  EXPECT_EQ(targets.size(), 1u);
}

TEST(PinQuery, IgnoresForeignRepliesAndStopsAtTheFirstMatch) {
  // A fake responder answering with a wrong room first, then the right one.
  UdpPeer fake;
  const std::string room = DerivePairRoomAndKey("246810")->room;
  // queryLocalUDPPin blocks its caller, so the fake responder has to answer from a thread of its
  // own.
  std::thread t([&] {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[256];
    ssize_t n = ::recvfrom(fake.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The receive timeout of the peer leads here if no query comes, so the thread ends and the
    // join below cannot wait forever.
    if (n < 0) return;
    // The second reply has the right room followed by an extra character, so comparing just the
    // start of the room would accept it. The third has white space around it, which has to be
    // trimmed for the payload to equal "RIGHT".
    for (std::string reply : {std::string("QNPIN1!:ffffffffffffffffffffffffffffffff:WRONG"),
                              "QNPIN1!:" + room + "X:WRONG", "  QNPIN1!:" + room + ":RIGHT\n"}) {
      ::sendto(fake.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto r = queryLocalUDPPin({}, room, fake.Port(), LoopbackQuery());
  // The thread is joined before any ASSERT: a failing one returns from the test, and destroying a
  // joinable std::thread ends the program.
  t.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "RIGHT");
}

TEST(PinQuery, HonoursCancellationAndDeadline) {
  UdpPeer silent;
  const std::string room = DerivePairRoomAndKey("131313")->room;
  auto cancelled = Context::Background();
  cancelled->Cancel();
  // The context is cancelled before the call, so the lookup has to notice a state that already
  // exists and not just a later change.
  auto r = queryLocalUDPPin(cancelled, room, silent.Port(), LoopbackQuery());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled());

  // The query's own window is a minute: only the caller's deadline can end it within half that.
  auto deadline = Context::WithTimeout(nullptr, 100ms);
  auto start = std::chrono::steady_clock::now();
  auto d = queryLocalUDPPin(deadline, room, silent.Port(), LoopbackQuery(60s));
  ASSERT_FALSE(d);
  // The caller's deadline is reported as a kind of its own, different from the cancellation above.
  EXPECT_TRUE(d.error().IsDeadlineExceeded()) << d.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// ------------------------------------------------------------------------------ resolution

TEST(ResolveConnectionCode, CodeTypedOnTheSameMachineResolvesThroughLoopback) {
  ManualClock clock;
  auto responder = StartPinPairResponder(0, LoopbackResponder(clock));
  std::string inv = Invitation("192.168.7.9", 43210);
  auto pin = GenerateSixDigitPin();
  ASSERT_TRUE(pin);
  auto sealed = EncryptPairInvitation(*pin, inv);
  ASSERT_TRUE(sealed);
  responder->Register(sealed->room, sealed->payload);

  // A code such as 482913 becomes " 482-913 " here, so the lookup has to normalise it before
  // deriving room and key.
  std::string typed = " " + pin->substr(0, 3) + "-" + pin->substr(3) + " ";
  auto r = ResolveConnectionCode({}, typed, responder->Port(), LoopbackQuery());
  ASSERT_TRUE(r) << r.error().Text();
  // The host comes from the sealed invitation and not from the address that answered, which was
  // 127.0.0.1.
  EXPECT_EQ(r->Host, "192.168.7.9");
  EXPECT_EQ(r->Port, 43210);
  EXPECT_EQ(r->URL, "wss://192.168.7.9:43210/ws");
  EXPECT_EQ(r->Invitation, kTok);
}

TEST(ResolveConnectionCode, Failures) {
  ManualClock clock;
  auto responder = StartPinPairResponder(0, LoopbackResponder(clock));
  auto sealed = EncryptPairInvitation("111222", Invitation());
  responder->Register(sealed->room, sealed->payload);

  // None of these has six digits or the invitation prefix, so they get the message that the reader
  // gives to unrelated text.
  for (const char* text : {"12345", "hello", "1234567", ""}) {
    auto r = ResolveConnectionCode({}, text, responder->Port(), LoopbackQuery());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid connection code") << text;
  }

  // A wrong code asks for another room, which nobody answers within the full 1.5 s window.
  auto start = std::chrono::steady_clock::now();
  // The code differs from the registered one in its last digit. The responder stays silent about
  // unknown rooms, so the caller learns of the mistake when the window has run out.
  auto wrong = ResolveConnectionCode({}, "111223", responder->Port(), LoopbackQuery());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "invalid or expired connection code");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

  // 70000 is above 65535 and cannot be a UDP port; the caller gets the same text as for a code
  // that nobody answers.
  auto badPort = ResolveConnectionCode({}, "111222", 70000, LoopbackQuery());
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().Text(), "invalid or expired connection code");

  // An expired room is just as silent.
  clock.Advance(121s);
  // The code, the port and the responder are right this time; the age of 121 seconds is all that
  // prevents an answer.
  auto expired = ResolveConnectionCode({}, "111222", responder->Port(), LoopbackQuery(300ms));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "invalid or expired connection code");

  // Cancellation keeps the fixed text but stays recognisable.
  auto cancelled = Context::Background();
  cancelled->Cancel();
  auto c = ResolveConnectionCode(cancelled, "111222", responder->Port(), LoopbackQuery());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "invalid or expired connection code");
  // A caller cannot tell a cancelled lookup from a failed one by the text, so it has to ask the
  // error for its kind.
  EXPECT_TRUE(c.error().IsCancelled());
}

TEST(ResolveConnectionCode, InvitationTextNeedsNoNetwork) {
  PinQueryOptions watch;
  // Both hooks set this flag, so it catches a datagram as well as a mere look at the LAN address.
  bool touched = false;
  watch.onSend = [&](const std::string&) { touched = true; };
  watch.preferredLANIPv4 = [&] {
    touched = true;
    return std::optional<std::string>();
  };
  // A complete invitation already carries host, port and credentials, so it is parsed directly,
  // with the white space around it ignored.
  auto r = ResolveConnectionCode({}, "  " + Invitation("10.9.8.7", 1234) + "\n", 0, watch);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Host, "10.9.8.7");
  EXPECT_FALSE(touched);
  // Damaged text with the right prefix gets the reader's specific message; it is not retried as a
  // code on the network.
  auto bad = ResolveConnectionCode({}, "quornale-guest-v1:abc=", 0, watch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid connection code encoding");
  EXPECT_FALSE(touched);
}

}  // namespace
}  // namespace quornale::identity
