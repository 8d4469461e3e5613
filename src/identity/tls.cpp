/*
 * Creates, stores and reloads a self-signed P-256 certificate with its key, and uses the pair for
 * TLS 1.3 servers and for signed sender proofs. A peer is recognised by the SHA-256 of its leaf
 * certificate's DER, not by an authority: PinnedClientTLSConfig parses that pin,
 * ConfigurePinnedClientContext attaches it to a context, and both the handshake callback and
 * VerifyPinnedPeer end in checkPinned. A sender proof signs the receiver's fingerprint, a time and
 * a nonce; VerifySenderProof checks it and, when given a guard, records the nonce there as its
 * last step.
 */
#include "identity/tls.hpp"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/fd_io.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "identity/openssl_error.hpp"

namespace quornale::identity {

// Owns one reference to the key and drops it on destruction. Copying is disabled because two
// owners of the same reference would free it twice; TLSIdentity shares the key through a
// shared_ptr instead. The pointer from get() stays owned by this object.
class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* key) : key_(key) {}
  ~PrivateKey() { EVP_PKEY_free(key_); }
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

namespace {

// Taking the free function as a template argument keeps the deleter empty, so it needs no function
// pointer stored beside each owned object.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

constexpr std::string_view kSubjectCN = "Quornale Didiz Evuvavez";
constexpr std::string_view kSubjectO = "Quornale";

// The pointer from BIO_get_mem_data still belongs to the BIO, so the bytes are copied out before
// the caller frees it.
std::string bioToString(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len > 0 ? len : 0));
}

// Encodes in two passes: the first call only measures, the second writes. i2d_X509 moves the
// pointer it is given past the output, hence the separate p. An empty result means the encoding
// failed, and callers test for that.
Bytes derOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// ASN1_TIME to seconds since the epoch.
std::optional<int64_t> asn1Seconds(const ASN1_TIME* t) {
  if (t == nullptr) return std::nullopt;
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC; mktime would read it as local time and shift the result by the
  // zone offset.
  return static_cast<int64_t>(timegm(&tm));
}

int64_t toSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<Bytes> cryptoRandom(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Fail(detail::OpensslError("cryptographic random source failed"));
  }
  return out;
}

// Subject and issuer are both cert because it is self-signed. X509_add_ext stores a copy, so ext
// still has to free its own object; -1 appends it after the existing extensions.
Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return Fail(detail::OpensslError("certificate extension"));
  return Ok();
}

// An empty file is not an error here and yields an empty string; parseIdentityPEM then refuses it,
// since it finds no certificate or key inside.
Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Os(errno, "open " + path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Error::Os(errno, "read " + path.string()));
  return ss.str();
}

// Flushes a folder's entries to stable storage. Without it a power cut can undo a rename that
// already returned, and a lost identity costs the device every peer's trust.
Status syncFolder(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const std::string d = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os(errno, "open " + d));
  int rc = ::fsync(fd);
  // errno is saved at once because close may overwrite it.
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename itself has still happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(Error::Os(err, "sync " + d));
  return Ok();
}

// Writes the whole text to path.tmp with permission 0600, renames it over path and flushes the
// folder, so that a crash leaves the old file or the new one, and a finished write stays.
Status writeFile0600(const std::filesystem::path& path, std::string_view data) {
  // The temporary file lies in the target's own folder, so the rename stays within one file system
  // and replaces the old file in a single step.
  std::string tmp = path.string() + ".tmp";
  // O_NOFOLLOW makes the open fail when the .tmp name is a symbolic link, so the key is not
  // written to wherever a link points.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Os(errno, "open " + tmp));
  // Shared clean-up for failures while fd is still open. It reads errno first because close and
  // unlink can change it.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Os(err, std::string(what) + " " + tmp));
  };
  // A leftover .tmp of someone else's making may carry wider bits; the key must not.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  // WriteFully hands back the error code as its result, so it is put into errno, where fail looks
  // for it.
  if (int err = WriteFully(fd, data); err != 0) {
    errno = err;
    return fail("write");
  }
  // The contents must reach storage before the rename; otherwise a power cut could leave the final
  // name on an empty or partial file.
  if (::fsync(fd) != 0) return fail("fsync");
  // A failed close does not go through fail, which would close the same descriptor a second time
  // and might hit one that another thread has just opened.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Os(err, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Os(err, "rename " + tmp));
  }
  return syncFolder(path.parent_path());
}

// Creates missing parents first, by recursion. Folders made here get mode 0700 at most; a folder
// that already exists keeps its permissions.
Status mkdirAll0700(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  // The root folder is its own parent, so the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = mkdirAll0700(dir.parent_path()); !st) return st;
  }
  // EEXIST counts as success because another process can create the folder between the check above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Error::Os(errno, "mkdir " + dir.string()));
  return Ok();
}

bool isLowerHex64(std::string_view s) {
  return IsLowerHex(s, 64);
}

// Lets a receiver fingerprint with capitals or surrounding blanks pass isLowerHex64. Signing and
// verifying both apply it, so they arrive at the same signed text.
std::string lowerTrim(std::string_view s) {
  return AsciiLower(TrimSpace(s));
}

// |now - ts| <= maxSkew without overflow for any pair of 64-bit values from the wire.
bool withinSkew(int64_t now, int64_t ts, int64_t maxSkew) {
  // Accepts differences in both directions, limit included: with maxSkew 1000 and now 5000, a ts
  // of 6000 gives d = -1000 and passes, while 6001 does not.
  int64_t d = 0;
  if (__builtin_sub_overflow(now, ts, &d)) return false;
  // INT64_MIN has no positive counterpart, so negating it below would overflow.
  if (d == INT64_MIN) return false;
  return (d < 0 ? -d : d) <= maxSkew;
}

// ------------------------------------------------------------------ pin check state
struct PinData {
  Sha256Digest pin{};
  Clock clock;
};

// OpenSSL calls this when the SSL_CTX that holds the data is freed. For a context without a pin
// ptr is null, which delete accepts.
void freePinData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinData*>(ptr);
}
void freeErrorText(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The index is registered once per process, on first use, and serves every SSL_CTX. Initialisation
// of a local static is thread-safe, so concurrent first calls get the same index.
int pinCtxIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePinData);
  return idx;
}
// Slot on a single connection for the text of a failed pin check: pinVerifyCallback writes it and
// PinnedHandshakeError reads it.
int pinErrorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeErrorText);
  return idx;
}

bool pinMatches(std::span<const uint8_t> der, const Sha256Digest& pin) {
  Sha256Digest got = Sha256Of(der);
  // OR together the XOR of every byte pair and test once, so the time does not reveal where the
  // first difference lies.
  uint8_t acc = 0;
  for (size_t i = 0; i < got.size(); ++i) acc = static_cast<uint8_t>(acc | (got[i] ^ pin[i]));
  return acc == 0;
}

// The one set of rules for a pinned peer, used during the handshake and after it. The checks run
// in the order version, presence, validity period, hash, and the first that fails decides the
// message.
Status checkPinned(const SSL* ssl, X509* leaf, const Sha256Digest& pin, const Clock& clock) {
  if (SSL_version(ssl) != TLS1_3_VERSION) return Fail("connection did not negotiate TLS 1.3");
  if (leaf == nullptr) return Fail("missing peer leaf certificate");
  auto notBefore = asn1Seconds(X509_get0_notBefore(leaf));
  auto notAfter = asn1Seconds(X509_get0_notAfter(leaf));
  int64_t nowMs = ToMillis(clock());
  // A time that cannot be read counts as out of range. The comparison is in milliseconds: a
  // notAfter of 100 s still accepts nowMs = 100000 and refuses 100001.
  if (!notBefore || !notAfter || nowMs < *notBefore * 1000 || nowMs > *notAfter * 1000) {
    return Fail("peer certificate expired or not yet valid");
  }
  Bytes der = derOf(leaf);
  if (der.empty() || !pinMatches(der, pin)) return Fail("receiver certificate SHA-256 mismatch");
  return Ok();
}

// Replaces chain verification for pinned contexts: runs the pin check inside the handshake.
int pinVerifyCallback(X509_STORE_CTX* storeCtx, void* arg) {
  // The argument is the PinData that ConfigurePinnedClientContext registered. Returning 0 makes
  // OpenSSL abort the handshake, so a missing connection or pin refuses the peer.
  auto* data = static_cast<PinData*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr || data == nullptr) return 0;
  Status st = checkPinned(ssl, X509_STORE_CTX_get0_cert(storeCtx), data->pin, data->clock);
  if (st) return 1;
  // Setting ex data does not free the value it replaces, so a text from an earlier failure on this
  // connection is deleted first.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, pinErrorIndex()));
  SSL_set_ex_data(ssl, pinErrorIndex(), new std::string(st.error().message()));
  // Gives the failure a verify result of its own; the readable reason is in the text stored above.
  X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

// ================================================================== identity

bool IsWellFormedFingerprint(std::string_view fingerprint) {
  return isLowerHex64(fingerprint);
}

// Fills in every field and extension before signing, because the signature covers them all;
// anything changed after X509_sign would invalidate it. The result is PEM text only, and
// parseIdentityPEM turns it into a usable identity.
Result<IdentityPEM> generateSelfSignedP256Between(TimePoint notBefore, TimePoint notAfter) {
  ERR_clear_error();
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(detail::OpensslError("generate P-256 key"));

  // Serial: uniformly random below 2^128, i.e. 16 random bytes read as a non-negative integer.
  auto serialBytes = cryptoRandom(16);
  if (!serialBytes) return Fail(serialBytes.error());
  // BN_bin2bn reads the bytes as an unsigned big-endian number, so a first byte of 0x80 or more
  // does not make the serial negative.
  BnPtr serialBn(BN_bin2bn(serialBytes->data(), static_cast<int>(serialBytes->size()), nullptr));
  if (!serialBn) return Fail(detail::OpensslError("certificate serial"));

  X509Ptr cert(X509_new());
  if (!cert) return Fail(detail::OpensslError("new certificate"));
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(detail::OpensslError("certificate serial"));
  }
  // This name belongs to the certificate and is edited in place, so it is not freed here. Copying
  // it as the issuer below makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kSubjectO.data()),
                                 static_cast<int>(kSubjectO.size()), -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kSubjectCN.data()),
                                 static_cast<int>(kSubjectCN.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail(detail::OpensslError("certificate name"));
  }
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(toSeconds(notBefore))) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(toSeconds(notAfter))) == nullptr) {
    return Fail(detail::OpensslError("certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1)
    return Fail(detail::OpensslError("certificate public key"));
  // The key may only sign, which is what a TLS 1.3 handshake needs from it, and CA:FALSE below
  // keeps the certificate from issuing others.
  if (auto st = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !st)
    return Fail(st.error());
  if (auto st = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !st) return Fail(st.error());
  if (auto st = addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"); !st)
    return Fail(st.error());
  // X509_sign returns the signature's size on success, so the test is for a value of zero or less
  // rather than for 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return Fail(detail::OpensslError("sign certificate"));

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
    return Fail(detail::OpensslError("encode certificate"));
  }
  // "EC PRIVATE KEY": the SEC 1 form.
  if (PEM_write_bio_PrivateKey_traditional(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Fail(detail::OpensslError("encode private key"));
  }
  return IdentityPEM{bioToString(certBio.get()), bioToString(keyBio.get())};
}

// The start lies in the past by the backdate, so a peer whose clock runs a little behind still
// finds the new certificate valid.
Result<IdentityPEM> generateSelfSignedP256(const IdentityOptions& options) {
  TimePoint now = options.clock();
  return generateSelfSignedP256Between(now - options.backdate, now + options.validity);
}

// Reads every certificate in the text, the first being the leaf, and one private key. The key must
// belong to the leaf, and any failure gives an error rather than a partly filled identity.
Result<TLSIdentity> parseIdentityPEM(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  TLSIdentity id;
  BioPtr certBio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  if (!certBio) return Fail(detail::OpensslError("read certificate"));
  std::vector<X509Ptr> certs;
  while (X509* c = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  ERR_clear_error();  // the end of the input shows up as an error
  if (certs.empty()) return Fail("empty certificate chain");

  BioPtr keyBio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  if (!keyBio) return Fail(detail::OpensslError("read private key"));
  PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(detail::OpensslError("invalid private key"));
  // Catches a certificate and a key from different generations, as when a save replaced only one
  // of the two files.
  if (EVP_PKEY_eq(X509_get0_pubkey(certs.front().get()), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  for (auto& c : certs) {
    Bytes der = derOf(c.get());
    if (der.empty()) return Fail(detail::OpensslError("encode certificate"));
    id.Certificate.Chain.push_back(std::move(der));
  }
  // release() passes the reference on to PrivateKey; the local pointer no longer frees it.
  id.Certificate.Key = std::make_shared<const PrivateKey>(key.release());
  // The fingerprint covers the leaf alone. PeerLeafSHA256Hex computes the same value from the
  // other end of a connection.
  id.CertSHA256Raw = Sha256Of(id.Certificate.Chain.front());
  id.CertSHA256Hex = HexEncode(id.CertSHA256Raw);
  id.CertPEM = std::string(certPEM);
  id.KeyPEM = std::string(keyPEM);
  return id;
}

// Succeeds only when both files can be read, match each other and stay valid beyond the nearExpiry
// margin. LoadOrCreateTLSIdentity answers any error from here with a new identity.
Result<TLSIdentity> loadIdentityFiles(const std::filesystem::path& configDir,
                                      const IdentityOptions& options) {
  auto certPEM = readFile(configDir / kCertFileName);
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = readFile(configDir / kKeyFileName);
  if (!keyPEM) return Fail(keyPEM.error());
  auto id = parseIdentityPEM(*certPEM, *keyPEM);
  if (!id) return id;
  const Bytes& der = id->Certificate.Chain.front();
  // d2i_X509 advances the pointer it is given, so it gets a copy while der keeps the start of the
  // buffer.
  const unsigned char* p = der.data();
  X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!leaf) return Fail(detail::OpensslError("parse certificate"));
  auto notAfter = asn1Seconds(X509_get0_notAfter(leaf.get()));
  if (!notAfter) return Fail("parse certificate: invalid not-after time");
  // With a nearExpiry of 30 days, a certificate that ends in 29 days is refused and one that ends
  // in 31 is kept.
  int64_t limitMs = ToMillis(options.clock()) +
                    std::chrono::duration_cast<std::chrono::milliseconds>(options.nearExpiry).count();
  if (limitMs > *notAfter * 1000) return Fail("certificate near expiry");
  return id;
}

// An empty configDir means an identity held in memory only: nothing is read or written, and each
// call makes a new one.
Result<TLSIdentity> LoadOrCreateTLSIdentity(const std::filesystem::path& configDir,
                                            const IdentityOptions& options) {
  if (!configDir.empty()) {
    if (auto id = loadIdentityFiles(configDir, options)) return id;
    // Any load problem means a new identity; the old files are replaced below.
  }
  // A new key and serial change the leaf's SHA-256, so pins that peers hold for the earlier
  // identity stop matching.
  auto pem = generateSelfSignedP256(options);
  if (!pem) return Fail(pem.error());
  if (!configDir.empty()) {
    // Write failures are tolerated: this run uses the new identity, and a pair left half written
    // does not load, so the next start makes another.
    Status st = mkdirAll0700(configDir);
    // Each write runs only if the step before it succeeded, so st keeps the first failure for the
    // log.
    if (st) st = writeFile0600(configDir / kCertFileName, pem->certPEM);
    if (st) st = writeFile0600(configDir / kKeyFileName, pem->keyPEM);
    if (!st) log::Warn("identity", "new identity not saved: {}", st.error());
  }
  return parseIdentityPEM(pem->certPEM, pem->keyPEM);
}

// ================================================================== TLS contexts

Status ConfigureServerContext(ssl_ctx_st* ctx, const TLSIdentity& identity) {
  if (ctx == nullptr) return Fail("missing TLS context");
  if (identity.Certificate.Chain.empty() || !identity.Certificate.Key) return Fail("missing TLS certificate");
  ERR_clear_error();
  // Equal lower and upper bounds leave TLS 1.3 as the only version that can be negotiated.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Fail(detail::OpensslError("set TLS 1.3"));
  }
  const Bytes& leafDer = identity.Certificate.Chain.front();
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(leafDer.size()), leafDer.data()) != 1) {
    return Fail(detail::OpensslError("use certificate"));
  }
  // Without this, configuring the same context twice would send the extra certificates of both
  // rounds.
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < identity.Certificate.Chain.size(); ++i) {
    const Bytes& der = identity.Certificate.Chain[i];
    const unsigned char* p = der.data();
    X509* extra = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // SSL_CTX_add0_chain_cert takes ownership only when it succeeds, so the certificate is freed
    // here on failure alone. X509_free accepts the null of a failed parse.
    if (extra == nullptr || SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Fail(detail::OpensslError("chain certificate"));
    }
  }
  // OpenSSL takes its own reference to the key, so the context stays usable after the identity is
  // destroyed.
  if (SSL_CTX_use_PrivateKey(ctx, identity.Certificate.Key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(detail::OpensslError("use private key"));
  }
  // The server requests no client certificate, so the handshake itself does not tell it who the
  // sender is.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return Ok();
}

bool IsTLS13(const ssl_st* ssl) {
  return ssl != nullptr && SSL_version(ssl) == TLS1_3_VERSION;
}

// Takes exactly 64 lowercase hex digits; unlike the sender proof functions it neither trims nor
// lowers its input. An empty clock is replaced by the system clock.
Result<PinnedClientConfig> PinnedClientTLSConfig(std::string_view expectedHex, Clock clock) {
  if (!isLowerHex64(expectedHex)) return Fail("invalid expected certificate SHA-256 hex");
  auto raw = HexDecode(expectedHex);
  if (!raw || raw->size() != 32) return Fail("invalid certificate pin");
  PinnedClientConfig cfg;
  cfg.expectedHex = std::string(expectedHex);
  std::copy(raw->begin(), raw->end(), cfg.pin.begin());
  cfg.clock = clock ? std::move(clock) : SystemClock();
  return cfg;
}

Status ConfigurePinnedClientContext(ssl_ctx_st* ctx, const PinnedClientConfig& config) {
  if (ctx == nullptr) return Fail("missing TLS context");
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Fail(detail::OpensslError("set TLS 1.3"));
  }
  int idx = pinCtxIndex();
  if (idx < 0) return Fail("TLS context data unavailable");
  // The context owns this copy and freePinData releases it with the context, so config need not
  // outlive the call.
  auto* data = new PinData{config.pin, config.clock ? config.clock : SystemClock()};
  delete static_cast<PinData*>(SSL_CTX_get_ex_data(ctx, idx));
  if (SSL_CTX_set_ex_data(ctx, idx, data) != 1) {
    delete data;
    return Fail(detail::OpensslError("TLS context data"));
  }
  // Peer verification on, but the chain and host-name checks are replaced by the pin check:
  // no authority or host name is involved anywhere.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This callback takes the place of OpenSSL's own chain building, which would reject a
  // self-signed peer. It runs only because SSL_VERIFY_PEER is set above.
  SSL_CTX_set_cert_verify_callback(ctx, pinVerifyCallback, data);
  return Ok();
}

Status VerifyPinnedPeer(const ssl_st* ssl, const PinnedClientConfig& config) {
  if (ssl == nullptr) return Fail("missing peer leaf certificate");
  // Before a completed handshake nothing has been negotiated, whatever the method's version says.
  if (SSL_is_init_finished(ssl) != 1) return Fail("connection did not negotiate TLS 1.3");
  // Repeats the handshake's check on the finished connection, with the clock read anew. The
  // certificate pointer is borrowed from the connection and must not be freed.
  return checkPinned(ssl, SSL_get0_peer_certificate(ssl), config.pin,
                     config.clock ? config.clock : SystemClock());
}

Status VerifyPinnedPeer(const ssl_st* ssl, std::string_view expectedFingerprintHex, Clock clock) {
  auto cfg = PinnedClientTLSConfig(expectedFingerprintHex, std::move(clock));
  if (!cfg) return Fail(cfg.error());
  return VerifyPinnedPeer(ssl, *cfg);
}

// Gives the reason noted by pinVerifyCallback. No value means that the pin check recorded no
// failure, so a failed handshake then has another cause.
std::optional<Error> PinnedHandshakeError(const ssl_st* ssl) {
  if (ssl == nullptr) return std::nullopt;
  auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, pinErrorIndex()));
  if (text == nullptr) return std::nullopt;
  return Error::Plain(*text);
}

// An empty string means that there is no connection, no peer certificate or no encoding of it, so
// callers must not take it for a fingerprint.
std::string PeerLeafSHA256Hex(const ssl_st* ssl) {
  if (ssl == nullptr) return {};
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  Bytes der = derOf(leaf);
  return der.empty() ? std::string() : HexEncode(Sha256Of(der));
}

// ================================================================== sender proof

std::string formatSenderProofMessage(std::string_view receiverFingerprint, int64_t tsMillis,
                                     std::string_view nonce) {
  // Signer and verifier must build identical bytes: label, fingerprint, time in decimal and nonce,
  // joined by newlines with none at the end. Both callers pass a fingerprint and nonce made of hex
  // digits, so neither can contain a newline and blur the field borders.
  std::string msg(kSenderProofLabel);
  msg += '\n';
  msg += AsciiLower(receiverFingerprint);
  msg += '\n';
  msg += std::to_string(tsMillis);
  msg += '\n';
  msg += nonce;
  return msg;
}

// The receiver's fingerprint is part of the signed text, so a proof made for one receiver does not
// verify under the fingerprint of another.
Result<SenderProof> TLSIdentity::SignSenderProof(std::string_view receiverFingerprint, TimePoint now) const {
  if (Certificate.Chain.empty() || Certificate.Chain.front().empty() || !Certificate.Key) {
    return Fail("missing sender TLS certificate");
  }
  EVP_PKEY* key = Certificate.Key->get();
  if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) return Fail("sender private key is not ECDSA");
  std::string fp = lowerTrim(receiverFingerprint);
  if (!isLowerHex64(fp)) return Fail("invalid receiver certificate SHA-256");
  // Sixteen bytes become 32 lowercase hex digits, the form that VerifySenderProof demands.
  auto nonceBytes = cryptoRandom(16);
  if (!nonceBytes) return Fail(nonceBytes.error());
  SenderProof proof;
  proof.senderNonce = HexEncode(*nonceBytes);
  proof.senderTs = ToMillis(now);
  std::string msg = formatSenderProofMessage(fp, proof.senderTs, proof.senderNonce);

  ERR_clear_error();
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t sigLen = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can take.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1) {
    return Fail(detail::OpensslError("sign sender proof"));
  }
  Bytes sig(sigLen);
  if (EVP_DigestSign(md.get(), sig.data(), &sigLen, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1) {
    return Fail(detail::OpensslError("sign sender proof"));
  }
  // An ECDSA signature in DER varies in length: for P-256 the first call reports 72 bytes, while
  // the actual signature is often 70 or 71. The unused tail must not be sent.
  sig.resize(sigLen);
  proof.senderCert = Base64Encode(Certificate.Chain.front());
  proof.senderSig = Base64Encode(sig);
  return proof;
}

Result<SenderProof> SignSenderProof(const TLSIdentity* identity, std::string_view receiverFingerprint,
                                    TimePoint now) {
  if (identity == nullptr) return Fail("missing sender TLS certificate");
  return identity->SignSenderProof(receiverFingerprint, now);
}

SenderReplayGuard::SenderReplayGuard(ReplayGuardOptions options) : options_(options) {}

// Returns true the first time a sender's nonce is seen and false for a repeat within the memory.
// One lock spans lookup and insertion, so two threads with the same proof cannot both get true.
bool SenderReplayGuard::Accept(std::string_view senderFingerprint, std::string_view nonce, TimePoint now) {
  std::lock_guard lock(mu);
  // An entry exactly as old as the memory is kept: with a memory of 10 minutes and now at
  // 12:20:00, one from 12:10:00 stays and one from 12:09:59 goes.
  const TimePoint cutoff = now - options_.memory;
  std::erase_if(seen, [&](const auto& entry) { return entry.second < cutoff; });
  std::string key;
  key.reserve(senderFingerprint.size() + 1 + nonce.size());
  // The sender is part of the key, so equal nonces from two senders do not collide.
  key.append(senderFingerprint).append(":").append(nonce);
  if (seen.contains(key)) return false;
  // A capacity of 0 means no limit. When the guard is full, a scan over all entries finds the
  // oldest, the one closest to being dropped by age anyway.
  if (options_.capacity > 0 && seen.size() >= options_.capacity) {
    auto oldest = seen.begin();
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    seen.erase(oldest);
  }
  // The stored time is that of acceptance, not the time claimed in the proof.
  seen.emplace(std::move(key), now);
  return true;
}

// Entries past the memory still count until the next Accept removes them.
size_t SenderReplayGuard::Size() const {
  std::lock_guard lock(mu);
  return seen.size();
}

// Returns the sender's fingerprint, or nullopt without saying which check failed. Format, time and
// size checks come first, so malformed input is turned away before certificate parsing and
// signature work.
std::optional<std::string> VerifySenderProof(std::string_view receiverFingerprint, const SenderProof& proof,
                                             TimePoint now, SenderReplayGuard* guard) {
  std::string fp = lowerTrim(receiverFingerprint);
  if (!isLowerHex64(fp) || proof.senderCert.empty() || proof.senderSig.empty()) return std::nullopt;
  if (!IsLowerHex(proof.senderNonce, 32)) return std::nullopt;
  if (!withinSkew(ToMillis(now), proof.senderTs, kSenderProofMaxSkewMillis)) return std::nullopt;
  auto certDer = Base64Decode(proof.senderCert);
  // The limits on certificate and signature bound what is handed to the parsers; a P-256 signature
  // in DER needs at most 72 bytes.
  if (!certDer || certDer->empty() || certDer->size() > 4096) return std::nullopt;
  auto sig = Base64Decode(proof.senderSig);
  if (!sig || sig->empty() || sig->size() > 256) return std::nullopt;

  ERR_clear_error();
  const unsigned char* p = certDer->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer->size())));
  if (!cert || p != certDer->data() + certDer->size()) {  // trailing bytes are not a certificate
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  char group[64] = {0};
  size_t groupLen = 0;
  // Only P-256 keys are accepted; prime256v1 is OpenSSL's name for that curve. The type is tested
  // first because other key types may have no group name.
  if (pub == nullptr || EVP_PKEY_is_a(pub, "EC") != 1 ||
      EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1 ||
      std::string_view(group, groupLen) != "prime256v1") {
    ERR_clear_error();
    return std::nullopt;
  }
  // The message is rebuilt from the receiver's own fingerprint together with the time and nonce in
  // the proof, so a change to any of them breaks the signature.
  std::string msg = formatSenderProofMessage(fp, proof.senderTs, proof.senderNonce);
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pub) != 1 ||
      EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string senderFp = HexEncode(Sha256Of(*certDer));
  // The guard comes last so that a proof with a bad signature neither uses up a nonce nor takes a
  // place in the table. A null guard skips the replay check.
  if (guard != nullptr && !guard->Accept(senderFp, proof.senderNonce, now)) return std::nullopt;
  return senderFp;
}

}  // namespace quornale::identity
