// TLS identity files and profile, server and pinned client contexts over real loopback
// connections (Boost.Asio, as the receiver and the send client use them), and openssl CLI interop.
#include "identity/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/sha256.hpp"
#include "identity/test_util.hpp"

namespace quornale::identity {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kDay = std::chrono::seconds(24 * 3600);

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
std::unique_ptr<X509, X509Free> ParseDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

int64_t AsnSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return static_cast<int64_t>(timegm(&tm));
}

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

IdentityOptions OptionsAt(ManualClock& clock) {
  IdentityOptions o;
  o.clock = clock.AsClock();
  return o;
}

// ------------------------------------------------------------------------------ files

TEST(TLSIdentityFiles, CreatesPrivateFilesInPrivateFolderAndReloadsThem) {
  TempDir tmp;
  auto dir = tmp / "a/b/Quornale";  // missing parents are created too
  auto id = LoadOrCreateTLSIdentity(dir);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(testing::ModeOf(dir), 0700u);
  EXPECT_EQ(testing::ModeOf(dir / std::string(kCertFileName)), 0600u);
  EXPECT_EQ(testing::ModeOf(dir / std::string(kKeyFileName)), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kKeyFileName) + ".tmp")));

  ASSERT_EQ(id->Certificate.Chain.size(), 1u);
  EXPECT_TRUE(IsWellFormedFingerprint(id->CertSHA256Hex));
  EXPECT_EQ(id->CertSHA256Raw, Sha256Of(id->Certificate.Chain[0]));
  EXPECT_EQ(id->CertSHA256Hex, HexEncode(id->CertSHA256Raw));

  std::string certPem = testing::ReadFile(dir / std::string(kCertFileName));
  std::string keyPem = testing::ReadFile(dir / std::string(kKeyFileName));
  EXPECT_TRUE(certPem.starts_with("-----BEGIN CERTIFICATE-----\n")) << certPem;
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << keyPem;

  auto again = LoadOrCreateTLSIdentity(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertSHA256Hex, id->CertSHA256Hex);
  EXPECT_EQ(testing::ReadFile(dir / std::string(kKeyFileName)), keyPem);
}

TEST(TLSIdentityFiles, CertificateProfile) {
  ManualClock clock;
  auto id = LoadOrCreateTLSIdentity("", OptionsAt(clock));
  ASSERT_TRUE(id);
  auto cert = ParseDer(id->Certificate.Chain[0]);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(AsnSeconds(X509_get0_notBefore(cert.get())), Seconds(clock.Now()) - 300);
  EXPECT_EQ(AsnSeconds(X509_get0_notAfter(cert.get())), Seconds(clock.Now()) + 365 * 24 * 3600);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
  ASSERT_TRUE(serial);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);

  EXPECT_EQ(X509_get_ext_count(cert.get()), 3);  // key usage, extended key usage, basic constraints
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 2);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);  // self-signed

  auto other = LoadOrCreateTLSIdentity("", OptionsAt(clock));
  ASSERT_TRUE(other);
  EXPECT_NE(other->CertSHA256Hex, id->CertSHA256Hex);  // new key and serial each time
}

TEST(TLSIdentityFiles, OpensslToolReadsTheProfile) {
  if (!testing::HaveOpenSSLTool()) GTEST_SKIP() << "openssl tool not installed";
  TempDir tmp;
  auto id = LoadOrCreateTLSIdentity(tmp.path());
  ASSERT_TRUE(id);
  auto certPath = tmp / std::string(kCertFileName);
  auto r = testing::RunShell("openssl x509 -noout -text -in '" + certPath.string() + "'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const char* want :
       {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
        "Issuer: O = Quornale, CN = Quornale Didiz Evuvavez",
        "Subject: O = Quornale, CN = Quornale Didiz Evuvavez", "Public Key Algorithm: id-ecPublicKey",
        "NIST CURVE: P-256", "X509v3 Key Usage: critical", "Digital Signature", "X509v3 Extended Key Usage",
        "TLS Web Server Authentication", "X509v3 Basic Constraints: critical", "CA:FALSE"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << "missing '" << want << "' in\n" << r.output;
  }
  for (const char* unwanted : {"Alternative Name", "Key Encipherment", "Client Authentication", "pathlen"}) {
    EXPECT_EQ(r.output.find(unwanted), std::string::npos) << unwanted << " in\n" << r.output;
  }
  auto fp = testing::RunShell("openssl x509 -noout -fingerprint -sha256 -in '" + certPath.string() + "'");
  std::string hex;
  for (char c : fp.output.substr(fp.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hex, id->CertSHA256Hex);
  auto key =
      testing::RunShell("openssl ec -check -noout -in '" + (tmp / std::string(kKeyFileName)).string() + "'");
  EXPECT_EQ(key.exitCode, 0) << key.output;
}

TEST(TLSIdentityFiles, NearExpiryWindow) {
  struct Case {
    std::chrono::seconds leftAtStart;
    bool replaced;
  };
  for (Case c : {Case{6 * kDay, true}, Case{8 * kDay, false}, Case{7 * kDay, false},
                 Case{7 * kDay - 1s, true}, Case{-kDay, true}}) {
    SCOPED_TRACE(c.leftAtStart.count());
    TempDir tmp;
    ManualClock clock;
    auto first = LoadOrCreateTLSIdentity(tmp.path(), OptionsAt(clock));
    ASSERT_TRUE(first);
    std::string certBefore = testing::ReadFile(tmp / std::string(kCertFileName));
    std::string keyBefore = testing::ReadFile(tmp / std::string(kKeyFileName));
    clock.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(365 * kDay - c.leftAtStart));
    auto second = LoadOrCreateTLSIdentity(tmp.path(), OptionsAt(clock));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->CertSHA256Hex != first->CertSHA256Hex, c.replaced);
    EXPECT_EQ(testing::ReadFile(tmp / std::string(kCertFileName)) != certBefore, c.replaced);
    EXPECT_EQ(testing::ReadFile(tmp / std::string(kKeyFileName)) != keyBefore, c.replaced);
    if (c.replaced) {
      auto loaded = loadIdentityFiles(tmp.path(), OptionsAt(clock));
      ASSERT_TRUE(loaded) << loaded.error().Text();
      EXPECT_EQ(loaded->CertSHA256Hex, second->CertSHA256Hex);
    } else {
      EXPECT_EQ(loadIdentityFiles(tmp.path(), OptionsAt(clock)).has_value(), true);
    }
  }
  TempDir tmp;
  ManualClock clock;
  ASSERT_TRUE(LoadOrCreateTLSIdentity(tmp.path(), OptionsAt(clock)));
  clock.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(360 * kDay));
  auto err = loadIdentityFiles(tmp.path(), OptionsAt(clock));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "certificate near expiry");
}

TEST(TLSIdentityFiles, BrokenOrMismatchedFilesAreReplacedSilently) {
  enum Damage { MismatchedKey, MissingKey, MissingCert, GarbageCert, GarbageKey, EmptyChain };
  for (Damage d : {MismatchedKey, MissingKey, MissingCert, GarbageCert, GarbageKey, EmptyChain}) {
    SCOPED_TRACE(static_cast<int>(d));
    TempDir a, b;
    auto idA = LoadOrCreateTLSIdentity(a.path());
    auto idB = LoadOrCreateTLSIdentity(b.path());
    ASSERT_TRUE(idA && idB);
    auto cert = a / std::string(kCertFileName);
    auto key = a / std::string(kKeyFileName);
    switch (d) {
      case MismatchedKey:  // as after only one of the two writes succeeded
        std::filesystem::copy_file(b / std::string(kKeyFileName), key,
                                   std::filesystem::copy_options::overwrite_existing);
        break;
      case MissingKey:
        std::filesystem::remove(key);
        break;
      case MissingCert:
        std::filesystem::remove(cert);
        break;
      case GarbageCert:
        testing::WriteFile(cert, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        break;
      case GarbageKey:
        testing::WriteFile(key, "not a key");
        break;
      case EmptyChain:
        testing::WriteFile(cert, "");
        break;
    }
    auto failed = loadIdentityFiles(a.path());
    ASSERT_FALSE(failed);
    if (d == MismatchedKey) {
      EXPECT_NE(failed.error().Text().find("does not match"), std::string::npos);
    }
    if (d == EmptyChain) {
      EXPECT_EQ(failed.error().Text(), "empty certificate chain");
    }

    auto fresh = LoadOrCreateTLSIdentity(a.path());
    ASSERT_TRUE(fresh) << fresh.error().Text();
    EXPECT_NE(fresh->CertSHA256Hex, idA->CertSHA256Hex);
    EXPECT_NE(fresh->CertSHA256Hex, idB->CertSHA256Hex);
    auto reloaded = loadIdentityFiles(a.path());
    ASSERT_TRUE(reloaded) << reloaded.error().Text();
    EXPECT_EQ(reloaded->CertSHA256Hex, fresh->CertSHA256Hex);
    EXPECT_EQ(testing::ModeOf(key), 0600u);
  }
}

TEST(TLSIdentityFiles, EmptyPathNeverWritesAndGivesNewIdentityEachTime) {
  TempDir tmp;
  auto cwdBefore = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto a = LoadOrCreateTLSIdentity("");
  auto b = LoadOrCreateTLSIdentity("");
  std::filesystem::current_path(cwdBefore);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->CertSHA256Hex, b->CertSHA256Hex);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(TLSIdentityFiles, UnwritableFolderStillGivesAnIdentity) {
  TempDir tmp;
  testing::WriteFile(tmp / "file", "x");
  auto id = LoadOrCreateTLSIdentity(tmp / "file" / "conf");  // a folder cannot live under a file
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(IsWellFormedFingerprint(id->CertSHA256Hex));
}

// ------------------------------------------------------------------------------ pinned config

TEST(PinnedClientTLSConfig, RefusesMalformedFingerprints) {
  std::string good(64, 'a');
  ASSERT_TRUE(PinnedClientTLSConfig(good));
  std::string upper = good;
  upper[10] = 'A';
  for (const std::string& bad : {upper, std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                                 " " + good.substr(1), std::string()}) {
    auto r = PinnedClientTLSConfig(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid expected certificate SHA-256 hex");
  }
}

// One TLS server on 127.0.0.1 that accepts a single connection on a thread.
// Accepts one TLS connection on 127.0.0.1 and reads until the client goes away. Every step is
// bounded: a client that never connects or stalls makes the test fail instead of hanging it.
class OneShotServer {
 public:
  static constexpr auto kBound = std::chrono::seconds(30);

  explicit OneShotServer(std::function<void(ssl::context&)> configure)
      : ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    configure(ctx_);
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      pollfd p{acceptor_.native_handle(), POLLIN, 0};
      while (::poll(&p, 1, 50) <= 0) {
        if (stop_.load() || std::chrono::steady_clock::now() >= deadline) {
          timedOut_ = !stop_.load();
          return;
        }
      }
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      // The handshake and the read below are blocking calls: the socket timeouts bound them.
      const timeval tv{static_cast<time_t>(kBound.count()), 0};
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ssl::stream<tcp::socket> stream(std::move(sock), ctx_);
      stream.handshake(ssl::stream_base::server, ec);
      handshakeOk_ = !ec;
      tls13_ = IsTLS13(stream.native_handle());
      char buf[64];
      if (!ec) stream.read_some(asio::buffer(buf), ec);  // until the client goes away
    });
  }
  ~OneShotServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  void Join() {
    thread_.join();
    EXPECT_FALSE(timedOut_) << "no client connected within " << kBound.count() << " s";
  }
  bool handshakeOk() const { return handshakeOk_; }
  bool tls13() const { return tls13_; }

 private:
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool timedOut_ = false;
  bool handshakeOk_ = false;
  bool tls13_ = false;
};

// Connects with the pinned configuration; returns the check's verdict.
Status PinnedConnect(int port, const PinnedClientConfig& cfg) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  if (auto st = ConfigurePinnedClientContext(ctx.native_handle(), cfg); !st) return st;
  ssl::stream<tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  stream.lowest_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  if (ec) return Fail("connect: " + ec.message());
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    if (auto why = PinnedHandshakeError(stream.native_handle())) return Fail(*why);
    return Fail("handshake: " + ec.message());
  }
  Status st = VerifyPinnedPeer(stream.native_handle(), cfg);
  stream.lowest_layer().close(ec);
  return st;
}

PinnedClientConfig Pin(const std::string& hex, Clock clock = SystemClock()) {
  auto cfg = PinnedClientTLSConfig(hex, std::move(clock));
  EXPECT_TRUE(cfg);
  return *cfg;
}

TEST(PinnedTLS, MatchingPinConnectsOverTLS13) {
  auto id = LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(id);
  OneShotServer server([&](ssl::context& c) { ASSERT_TRUE(ConfigureServerContext(c.native_handle(), *id)); });
  Status st = PinnedConnect(server.Port(), Pin(id->CertSHA256Hex));
  EXPECT_TRUE(st) << st.error().Text();
  server.Join();
  EXPECT_TRUE(server.handshakeOk());
  EXPECT_TRUE(server.tls13());
}

TEST(PinnedTLS, OtherCertificateIsRefusedDuringHandshake) {
  auto id = LoadOrCreateTLSIdentity("");
  auto other = LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(id && other);
  OneShotServer server([&](ssl::context& c) { ASSERT_TRUE(ConfigureServerContext(c.native_handle(), *id)); });
  Status st = PinnedConnect(server.Port(), Pin(other->CertSHA256Hex));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "receiver certificate SHA-256 mismatch");
  server.Join();
  EXPECT_FALSE(server.handshakeOk());
}

TEST(PinnedTLS, ValidityWindowIsCheckedBeforeTheFingerprint) {
  const TimePoint notBefore = FromMillis(1'700'000'000'000);
  const TimePoint notAfter = notBefore + 10 * kDay;
  auto pem = generateSelfSignedP256Between(notBefore, notAfter);
  ASSERT_TRUE(pem);
  auto id = parseIdentityPEM(pem->certPEM, pem->keyPEM);
  ASSERT_TRUE(id);
  auto stranger = LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(stranger);
  struct Case {
    TimePoint now;
    std::string pin;
    std::string want;  // empty = success
  };
  const std::string expired = "peer certificate expired or not yet valid";
  for (const Case& c :
       {Case{notBefore, id->CertSHA256Hex, ""}, Case{notAfter, id->CertSHA256Hex, ""},
        Case{notBefore - 1ms, id->CertSHA256Hex, expired}, Case{notAfter + 1ms, id->CertSHA256Hex, expired},
        Case{notAfter + 1ms, stranger->CertSHA256Hex, expired},
        Case{notAfter, stranger->CertSHA256Hex, "receiver certificate SHA-256 mismatch"}}) {
    SCOPED_TRACE(ToMillis(c.now));
    OneShotServer server(
        [&](ssl::context& ctx) { ASSERT_TRUE(ConfigureServerContext(ctx.native_handle(), *id)); });
    Status st = PinnedConnect(server.Port(), Pin(c.pin, [t = c.now] { return t; }));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(PinnedTLS, ExpiredCertificateWithMatchingPinFailsOnTheRealClock) {
  auto now = std::chrono::system_clock::now();
  auto pem = generateSelfSignedP256Between(now - 20 * kDay, now - 10 * kDay);
  ASSERT_TRUE(pem);
  auto id = parseIdentityPEM(pem->certPEM, pem->keyPEM);
  ASSERT_TRUE(id);
  OneShotServer server([&](ssl::context& c) { ASSERT_TRUE(ConfigureServerContext(c.native_handle(), *id)); });
  Status st = PinnedConnect(server.Port(), Pin(id->CertSHA256Hex));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "peer certificate expired or not yet valid");
}

TEST(PinnedTLS, TLS12OnlyServerIsRefused) {
  auto id = LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(id);
  OneShotServer server([&](ssl::context& c) {
    ASSERT_TRUE(ConfigureServerContext(c.native_handle(), *id));
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c.native_handle(), TLS1_2_VERSION);
  });
  Status st = PinnedConnect(server.Port(), Pin(id->CertSHA256Hex));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("handshake:")) << st.error().Text();
  server.Join();
  EXPECT_FALSE(server.handshakeOk());
}

TEST(PinnedTLS, PostHandshakeCheckWithoutPeer) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ssl::stream<tcp::socket> stream(io, ctx);
  // No handshake happened: the version test fails first.
  Status st = VerifyPinnedPeer(stream.native_handle(), std::string(64, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "connection did not negotiate TLS 1.3");
  EXPECT_FALSE(PinnedHandshakeError(stream.native_handle()));
  EXPECT_EQ(PeerLeafSHA256Hex(stream.native_handle()), "");
}

TEST(ServerContext, OpensslClientNegotiatesTLS13AndNotTLS12) {
  if (!testing::HaveOpenSSLTool()) GTEST_SKIP() << "openssl tool not installed";
  auto id = LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(id);
  {
    OneShotServer server(
        [&](ssl::context& c) { ASSERT_TRUE(ConfigureServerContext(c.native_handle(), *id)); });
    auto r = testing::RunShell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                               " -tls1_3 -brief </dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("TLSv1.3"), std::string::npos) << r.output;
    server.Join();
    EXPECT_TRUE(server.handshakeOk());
    EXPECT_TRUE(server.tls13());
  }
  {
    OneShotServer server(
        [&](ssl::context& c) { ASSERT_TRUE(ConfigureServerContext(c.native_handle(), *id)); });
    auto r = testing::RunShell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                               " -tls1_2 -brief </dev/null");
    EXPECT_NE(r.exitCode, 0) << r.output;
    server.Join();
    EXPECT_FALSE(server.handshakeOk());
  }
}

TEST(ServerContext, RefusesIdentityWithoutKey) {
  ssl::context ctx(ssl::context::tls_server);
  TLSIdentity empty;
  EXPECT_FALSE(ConfigureServerContext(ctx.native_handle(), empty));
}

}  // namespace
}  // namespace quornale::identity
