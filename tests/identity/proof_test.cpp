// Sender proof: signing, every verification step, the skew window, the replay guard, and interop
// with the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/random.hpp"
#include "identity/test_util.hpp"
#include "identity/tls.hpp"

namespace quornale::identity {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const TimePoint kNow = FromMillis(1'750'000'000'123);

TLSIdentity NewIdentity() {
  auto id = LoadOrCreateTLSIdentity("");
  EXPECT_TRUE(id);
  return *id;
}

// A self-signed identity with a key of another kind (P-384, RSA), built here with OpenSSL; with
// padBytes, a comment extension of that many bytes makes the certificate larger.
TLSIdentity IdentityWithKey(const char* type, const char* param, size_t padBytes = 0) {
  EVP_PKEY* key = std::string(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  EXPECT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  if (padBytes > 0) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, std::string(padBytes, 'p').c_str());
    EXPECT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto bioText = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  std::string certPem = bioText(cb);
  std::string keyPem = bioText(kb);
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto id = parseIdentityPEM(certPem, keyPem);
  EXPECT_TRUE(id) << id.error().Text();
  return *id;
}

TEST(SenderProof, MessageFormat) {
  std::string fp = std::string(32, 'A') + std::string(32, 'b');
  EXPECT_EQ(formatSenderProofMessage(fp, 1700000000000, "00112233445566778899aabbccddeeff"),
            "Quornale Sender Identity v1\n" + std::string(32, 'a') + std::string(32, 'b') +
                "\n1700000000000\n00112233445566778899aabbccddeeff");
  EXPECT_EQ(formatSenderProofMessage(fp, -5, "n").substr(93), "-5\nn");
  EXPECT_EQ(kSenderProofLabel.size(), 27u);
}

TEST(SenderProof, RoundTripNamesTheSender) {
  TLSIdentity sender = NewIdentity();
  TLSIdentity receiver = NewIdentity();
  auto proof = sender.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(proof->senderTs, ToMillis(kNow));
  EXPECT_TRUE(IsLowerHex(proof->senderNonce, 32));
  EXPECT_EQ(Base64Decode(proof->senderCert), sender.Certificate.Chain[0]);

  SenderReplayGuard guard;
  auto fp = VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow, &guard);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, sender.CertSHA256Hex);

  // Two proofs made back to back carry different nonces.
  auto second = sender.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(second);
  EXPECT_NE(second->senderNonce, proof->senderNonce);
}

TEST(SenderProof, SigningErrors) {
  TLSIdentity receiver = NewIdentity();
  auto none = SignSenderProof(nullptr, receiver.CertSHA256Hex, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "missing sender TLS certificate");
  TLSIdentity empty;
  auto noCert = empty.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().Text(), "missing sender TLS certificate");

  TLSIdentity rsa = IdentityWithKey("RSA", nullptr);
  auto notEc = rsa.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_FALSE(notEc);
  EXPECT_EQ(notEc.error().Text(), "sender private key is not ECDSA");

  TLSIdentity sender = NewIdentity();
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'z'), std::string()}) {
    auto r = sender.SignSenderProof(bad, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid receiver certificate SHA-256");
  }
  // Surrounding white space and upper case are cleaned before use.
  std::string upper = AsciiLower(receiver.CertSHA256Hex);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto ok = sender.SignSenderProof("  " + upper + "\n", kNow);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(VerifySenderProof(receiver.CertSHA256Hex, *ok, kNow, nullptr));
}

TEST(SenderProof, SkewWindowIsFifteenMinutesBothWays) {
  TLSIdentity sender = NewIdentity();
  TLSIdentity receiver = NewIdentity();
  auto proof = sender.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof);
  struct Case {
    std::chrono::milliseconds receiverAhead;
    bool accepted;
  };
  for (Case c : {Case{900'000ms, true}, Case{-900'000ms, true}, Case{900'001ms, false},
                 Case{-900'001ms, false}, Case{0ms, true}}) {
    SCOPED_TRACE(c.receiverAhead.count());
    EXPECT_EQ(VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow + c.receiverAhead, nullptr).has_value(),
              c.accepted);
  }
  // Extreme timestamps from the wire neither overflow nor pass.
  SenderProof extreme = *proof;
  for (int64_t ts : {INT64_MIN, INT64_MAX}) {
    extreme.senderTs = ts;
    EXPECT_FALSE(VerifySenderProof(receiver.CertSHA256Hex, extreme, kNow, nullptr));
  }
}

// A valid P-256 identity whose certificate is exactly derSize bytes of DER. The signature's length
// varies by a byte or two from one signing to the next, so the padding is adjusted until it fits.
TLSIdentity P256IdentityOfSize(size_t derSize) {
  size_t pad = derSize - 400;
  for (int attempt = 0; attempt < 200; ++attempt) {
    TLSIdentity id = IdentityWithKey("EC", "P-256", pad);
    const size_t got = id.Certificate.Chain.at(0).size();
    if (got == derSize) return id;
    pad = got < derSize ? pad + std::max<size_t>(1, (derSize - got) / 2)
                        : pad - std::max<size_t>(1, (got - derSize) / 2);
  }
  ADD_FAILURE() << "could not build a certificate of " << derSize << " bytes";
  return {};
}

// The size limits on their own: a sound certificate just over the limit is refused although
// everything else about the proof holds, and one exactly at the limit is accepted. (A P-256
// signature is at most 72 bytes of DER and any longer one is not canonical DER, which the
// signature check refuses anyway; the 256-byte limit only spares that check long input, and its
// row below shows no more than that it is refused.)
TEST(SenderProof, CertificateSizeLimitIsFourKiB) {
  TLSIdentity receiver = NewIdentity();
  for (const auto& [size, accepted] : {std::pair{size_t{4096}, true}, std::pair{size_t{4097}, false}}) {
    SCOPED_TRACE(size);
    TLSIdentity sender = P256IdentityOfSize(size);
    ASSERT_EQ(sender.Certificate.Chain.at(0).size(), size);
    auto proof = sender.SignSenderProof(receiver.CertSHA256Hex, kNow);
    ASSERT_TRUE(proof) << proof.error().Text();
    EXPECT_EQ(VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow, nullptr).has_value(), accepted);
  }
}

TEST(SenderProof, VerificationFailures) {
  TLSIdentity sender = NewIdentity();
  TLSIdentity receiverA = NewIdentity();
  TLSIdentity receiverB = NewIdentity();
  auto proof = sender.SignSenderProof(receiverA.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof);

  std::string upperNonce = proof->senderNonce;
  for (char& c : upperNonce) c = static_cast<char>(std::toupper(c));
  Bytes bigCert(4097, 0x30);
  Bytes bigSig(257, 0x30);
  Bytes sig = *Base64Decode(proof->senderSig);
  sig.back() ^= 0x01;

  struct Case {
    const char* name;
    std::string receiverFp;
    SenderProof proof;
  };
  auto with = [&](auto change) {
    SenderProof p = *proof;
    change(p);
    return p;
  };
  std::vector<Case> cases = {
      {"made for another receiver", receiverB.CertSHA256Hex, *proof},
      {"uppercase nonce", receiverA.CertSHA256Hex, with([&](SenderProof& p) { p.senderNonce = upperNonce; })},
      {"short nonce", receiverA.CertSHA256Hex, with([](SenderProof& p) { p.senderNonce.pop_back(); })},
      {"empty certificate", receiverA.CertSHA256Hex, with([](SenderProof& p) { p.senderCert.clear(); })},
      {"empty signature", receiverA.CertSHA256Hex, with([](SenderProof& p) { p.senderSig.clear(); })},
      {"certificate over 4096 bytes", receiverA.CertSHA256Hex,
       with([&](SenderProof& p) { p.senderCert = Base64Encode(bigCert); })},
      {"signature over 256 bytes", receiverA.CertSHA256Hex,
       with([&](SenderProof& p) { p.senderSig = Base64Encode(bigSig); })},
      {"certificate not Base64", receiverA.CertSHA256Hex, with([](SenderProof& p) { p.senderCert += "!"; })},
      {"certificate not X.509", receiverA.CertSHA256Hex,
       with([](SenderProof& p) { p.senderCert = Base64Encode(AsBytes("hello")); })},
      {"certificate with trailing bytes", receiverA.CertSHA256Hex, with([&](SenderProof& p) {
         Bytes der = sender.Certificate.Chain[0];
         der.push_back(0);
         p.senderCert = Base64Encode(der);
       })},
      {"altered signature", receiverA.CertSHA256Hex,
       with([&](SenderProof& p) { p.senderSig = Base64Encode(sig); })},
      {"altered timestamp", receiverA.CertSHA256Hex, with([](SenderProof& p) { p.senderTs += 1; })},
      {"another certificate", receiverA.CertSHA256Hex,
       with([&](SenderProof& p) { p.senderCert = Base64Encode(receiverB.Certificate.Chain[0]); })},
      {"malformed receiver fingerprint", std::string(63, 'a'), *proof},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(VerifySenderProof(c.receiverFp, c.proof, kNow, nullptr)) << c.name;
  }
  // The receiver's fingerprint is accepted in either case and with white space around it.
  std::string upper = receiverA.CertSHA256Hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(VerifySenderProof(" " + upper + "\t", *proof, kNow, nullptr));
}

TEST(SenderProof, OnlyP256KeysAreAccepted) {
  TLSIdentity p384 = IdentityWithKey("EC", "P-384");
  TLSIdentity receiver = NewIdentity();
  auto proof = p384.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof) << proof.error().Text();                                      // a valid signature ...
  EXPECT_FALSE(VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow, nullptr));  // ... of the wrong curve
}

TEST(SenderProof, ReplayedProofIsNotProvenAgain) {
  TLSIdentity sender = NewIdentity();
  TLSIdentity receiver = NewIdentity();
  auto proof = sender.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof);
  SenderReplayGuard guard;
  EXPECT_TRUE(VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow, &guard));
  EXPECT_FALSE(VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow + 10min, &guard));
  EXPECT_EQ(guard.Size(), 1u);
  // Without a guard the same proof verifies (the replay step is skipped).
  EXPECT_TRUE(VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow, nullptr));
}

TEST(SenderProof, ConcurrentReplaysProveOnlyOnce) {
  TLSIdentity sender = NewIdentity();
  TLSIdentity receiver = NewIdentity();
  auto proof = sender.SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof);
  SenderReplayGuard guard;
  std::atomic<int> proven{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (VerifySenderProof(receiver.CertSHA256Hex, *proof, kNow, &guard)) ++proven;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(proven.load(), 1);
}

TEST(SenderReplayGuard, ForgetsAfterSixteenMinutes) {
  SenderReplayGuard guard;
  const std::string fp(64, 'a');
  ASSERT_TRUE(guard.Accept(fp, "n1", kNow));
  EXPECT_FALSE(guard.Accept(fp, "n1", kNow + 960s));            // still remembered at exactly 16 minutes
  EXPECT_TRUE(guard.Accept(fp, "n2", kNow));                    // another nonce is new
  EXPECT_TRUE(guard.Accept(std::string(64, 'b'), "n1", kNow));  // another sender is new
  EXPECT_TRUE(guard.Accept(fp, "n1", kNow + 960s + 1ms));       // pruned, so accepted afresh
  EXPECT_EQ(guard.Size(), 1u);                                  // the others were pruned too
}

TEST(SenderReplayGuard, FullGuardEvictsTheEarliestEntry) {
  SenderReplayGuard guard;
  const std::string fp(64, 'c');
  // Entry 300 is the earliest although it is neither first inserted nor first by key.
  for (int i = 0; i < 512; ++i) {
    TimePoint at = kNow + std::chrono::milliseconds(i == 300 ? 0 : 1000 + i);
    ASSERT_TRUE(guard.Accept(fp, "nonce" + std::to_string(i), at));
  }
  EXPECT_EQ(guard.Size(), 512u);
  const TimePoint later = kNow + 5s;
  EXPECT_TRUE(guard.Accept(fp, "fresh", later));
  EXPECT_EQ(guard.Size(), 512u);
  EXPECT_TRUE(guard.Accept(fp, "nonce300", later + 1ms));  // evicted, so new again (evicts another)
  EXPECT_EQ(guard.Size(), 512u);
  EXPECT_FALSE(guard.Accept(fp, "nonce511", later + 2ms));  // still remembered
}

TEST(SenderProof, InteroperatesWithOpensslTool) {
  if (!testing::HaveOpenSSLTool()) GTEST_SKIP() << "openssl tool not installed";
  TempDir tmp;
  auto sender = LoadOrCreateTLSIdentity(tmp.path());
  ASSERT_TRUE(sender);
  TLSIdentity receiver = NewIdentity();
  const std::string cert = (tmp / std::string(kCertFileName)).string();
  const std::string key = (tmp / std::string(kKeyFileName)).string();
  const std::string pub = (tmp / "pub.pem").string();
  ASSERT_EQ(testing::RunShell("openssl x509 -in '" + cert + "' -pubkey -noout > '" + pub + "'").exitCode, 0);

  // Signed here, verified by the tool.
  auto proof = sender->SignSenderProof(receiver.CertSHA256Hex, kNow);
  ASSERT_TRUE(proof);
  std::string msg = formatSenderProofMessage(receiver.CertSHA256Hex, proof->senderTs, proof->senderNonce);
  testing::WriteFile(tmp / "msg.txt", msg);
  Bytes sig = *Base64Decode(proof->senderSig);
  testing::WriteFile(tmp / "sig.der", std::string(sig.begin(), sig.end()));
  auto r = testing::RunShell("openssl dgst -sha256 -verify '" + pub + "' -signature '" +
                             (tmp / "sig.der").string() + "' '" + (tmp / "msg.txt").string() + "'");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << r.output;

  // Signed by the tool with the key file, verified here.
  SenderProof tool;
  tool.senderCert = Base64Encode(sender->Certificate.Chain[0]);
  tool.senderTs = ToMillis(kNow);
  tool.senderNonce = RandomHex(16);
  testing::WriteFile(tmp / "msg2.txt",
                     formatSenderProofMessage(receiver.CertSHA256Hex, tool.senderTs, tool.senderNonce));
  auto s = testing::RunShell("openssl dgst -sha256 -sign '" + key + "' -out '" + (tmp / "sig2.der").string() +
                             "' '" + (tmp / "msg2.txt").string() + "'");
  ASSERT_EQ(s.exitCode, 0) << s.output;
  std::string sig2 = testing::ReadFile(tmp / "sig2.der");
  tool.senderSig = Base64Encode(AsBytes(sig2));
  auto fp = VerifySenderProof(receiver.CertSHA256Hex, tool, kNow, nullptr);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, sender->CertSHA256Hex);
}

}  // namespace
}  // namespace quornale::identity
