// Receive throughput of one large file over loopback: a client process streams QNFT frames of
// 1 MiB with an 8 MiB window into a receiver in this process; prints MB/s and the receiver
// process's peak resident memory. Usage: receiver_bench [MiB] (default 1024).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/random.hpp"
#include "common/sha256.hpp"
#include "identity/tls.hpp"
#include "protocol/frame.hpp"
#include "protocol/manifest.hpp"
#include "protocol/messages.hpp"
#include "receiver/receiver.hpp"
#include "test_peer.hpp"

using namespace quornale;
namespace fs = std::filesystem;

namespace {

// Forks a client that sends a generated file to a receiver running in the parent, and reports both
// sides' figures. The parent starts the receiver on a free port and passes port and certificate
// fingerprint through a pipe, on which the client blocks until then. The client offers the file,
// starts the transfer, opens a second connection for the data and streams it under a send window.
// The parent waits for the client to exit before it closes the receiver, prints its own peak and
// removes the temporary folder.
constexpr int64_t kChunk = 1 << 20;

Bytes Block() {
  Bytes b(kChunk);
  // Keeps bits 13 to 20 of the product, so neighbouring bytes differ: index 1 gives 2654435761 >>
  // 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return b;
}

int RunClient(uint16_t port, const std::string& fp, int64_t mib) {
  const Bytes block = Block();
  Sha256 h;
  // The file is the same block repeated mib times, so hashing it that often gives the whole file's
  // hash. This happens before the clock starts.
  for (int64_t i = 0; i < mib; ++i) h.Update(block);
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "item-1";
  m.kind = "file";
  m.name = "bench.bin";
  m.sizeBytes = mib * kChunk;
  m.sha256 = h.FinishHex();

  auto c = testing::TestPeer::Connect(port, fp, "/ws");
  if (!c) return std::fprintf(stderr, "connect: %s\n", c.error().Text().c_str()), 1;
  auto hello = (*c)->Call("device.hello", testing::TransferOnlyHello("bench"));
  auto offer = (*c)->Call("file.offer", protocol::ManifestToJson(m));
  if (!hello || !offer || !offer->ok) return std::fprintf(stderr, "offer failed\n"), 1;
  // The digest from the offer reply is repeated in transfer.start and in the file handshake, tying
  // both to this manifest.
  const std::string digest = protocol::ParseOfferReply(offer->payload)->manifestSha256;
  auto start = (*c)->Call("transfer.start", testing::BindingPayload(m.transferId, digest));
  if (!start || !start->ok)
    return std::fprintf(stderr, "start failed: %s\n", start ? start->ErrorText().c_str() : ""), 1;
  const std::string token = protocol::ParseGrant(start->payload)->fileToken;
  auto d = testing::TestPeer::Connect(port, fp, "/file");
  if (!d) return 1;
  (void)(*d)->SendText(DumpJson(testing::FileHandshake(token, m.transferId, digest)));
  if (!(*d)->Read()) return std::fprintf(stderr, "handshake failed\n"), 1;

  const auto t0 = std::chrono::steady_clock::now();
  int64_t sent = 0, acked = 0;
  const int64_t total = m.sizeBytes;
  Bytes frame(protocol::kFrameHeaderSize + kChunk);
  while (sent < total) {
    // With an 8 MiB window, eight unacknowledged 1 MiB frames make the client stop here until an
    // ACK moves acked forward.
    while (sent - acked >= protocol::kSendWindowBytes) {
      auto msg = (*d)->Read(std::chrono::seconds(30));
      if (!msg) return std::fprintf(stderr, "ack read failed\n"), 1;
      // The offset is a position in the file, not an increment, so it replaces acked.
      acked = protocol::DecodeFrame(msg->data)->offset;
    }
    frame = testing::Frame(1, sent, block);
    if (!(*d)->SendBinary(frame)) return std::fprintf(stderr, "send failed\n"), 1;
    sent += kChunk;
  }
  // Draining the remaining ACKs ends the stream time at the last one and leaves END_ACK as the
  // next reply to read.
  while (acked < total) {
    auto msg = (*d)->Read(std::chrono::seconds(30));
    if (!msg) return 1;
    acked = protocol::DecodeFrame(msg->data)->offset;
  }
  const auto tData = std::chrono::steady_clock::now();
  (void)(*d)->SendBinary(testing::Frame(3, total));
  auto endAck = (*d)->Read(std::chrono::seconds(120));
  const auto t1 = std::chrono::steady_clock::now();
  if (!endAck || protocol::DecodeFrame(endAck->data)->kind != protocol::FrameKind::EndAck) {
    return std::fprintf(stderr, "no END_ACK\n"), 1;
  }
  const double secsData = std::chrono::duration<double>(tData - t0).count();
  const double secsAll = std::chrono::duration<double>(t1 - t0).count();
  std::printf("bytes: %lld\n", static_cast<long long>(total));
  std::printf("stream (first DATA to last ACK): %.2f s, %.1f MB/s\n", secsData, total / secsData / 1e6);
  std::printf("total (first DATA to END_ACK, incl. verify+commit+flush): %.2f s, %.1f MB/s\n", secsAll,
              total / secsAll / 1e6);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  std::printf("client peak RSS: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  // A second argument of exactly "nosync" turns off the flush on commit; anything else leaves it
  // on.
  const bool sync = !(argc > 2 && std::string(argv[2]) == "nosync");
  int toChild[2];
  if (pipe(toChild) != 0) return 1;
  // The client runs in its own process so that the memory figure is the receiver's alone.
  const pid_t pid = fork();
  if (pid == 0) {
    // While the child held its own write end, read could never see end of file if the parent quit
    // before sending the port.
    close(toChild[1]);
    char buf[256] = {};
    ssize_t n = read(toChild[0], buf, sizeof(buf) - 1);
    if (n <= 0) _exit(1);
    std::string msg(buf, static_cast<size_t>(n));
    const auto sp = msg.find(' ');
    const int rc = RunClient(static_cast<uint16_t>(std::stoi(msg.substr(0, sp))), msg.substr(sp + 1), mib);
    // _exit does not flush stdio, so without these calls buffered figures could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  close(toChild[0]);
  char templ[] = "/tmp/quornale-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = std::string(templ) + "/in";
  auto id = identity::LoadOrCreateTLSIdentity("");
  // The approval callback needs the receiver before NewReceiver has returned it, so it captures
  // this pointer by reference. It is set before the port goes to the client, hence before the
  // client can make an offer.
  receiver::Receiver* rxp = nullptr;
  receiver::ReceiverOptions opts;
  opts.syncOnCommit = sync;
  auto rx = receiver::NewReceiver(
      "127.0.0.1:0", *id, dir, storage::OpenHistoryStore(""), nullptr,
      [&rxp](const receiver::PendingOffer& o) {
        (void)rxp->Approve(o.SessionID, o.ManifestSHA256, receiver::ConflictDecision::KeepBoth);
      },
      opts);
  if (!rx) return std::fprintf(stderr, "%s\n", rx.error().Text().c_str()), 1;
  rxp = rx->get();
  const std::string msg = std::to_string((*rx)->Port()) + " " + id->CertSHA256Hex;
  if (write(toChild[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  (*rx)->Close();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("receiver (flush on commit: %s) peak RSS: %.1f MiB\n", sync ? "yes" : "no",
              ru.ru_maxrss / 1024.0);
  const auto placed = fs::path(dir) / "bench.bin";
  std::printf("placed: %s (%lld bytes)\n", placed.c_str(),
              fs::exists(placed) ? static_cast<long long>(fs::file_size(placed)) : -1LL);
  fs::remove_all(templ);
  // Passes on the client's exit code; a client ended by a signal counts as 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
