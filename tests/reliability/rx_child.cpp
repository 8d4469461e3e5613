// A receiver in a process of its own, for tests that kill it. Runs the real receiver on 127.0.0.1
// with the identity and history of --config, receiving into --inbox, trusting (and so
// auto-approving) the one sender fingerprint given with --trust. Prints "READY <port>" once it
// listens, then serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "identity/tls.hpp"
#include "receiver/receiver.hpp"
#include "storage/history.hpp"

int main(int argc, char** argv) {
  using namespace quornale;
  std::string config, inbox, trust;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--config") config = argv[i + 1];
    if (k == "--inbox") inbox = argv[i + 1];
    if (k == "--trust") trust = argv[i + 1];
  }
  if (config.empty() || inbox.empty()) {
    std::fprintf(stderr, "usage: rx_child --config DIR --inbox DIR [--trust FP]\n");
    return 2;
  }
  auto id = identity::LoadOrCreateTLSIdentity(config);
  if (!id) {
    std::fprintf(stderr, "identity: %s\n", id.error().Text().c_str());
    return 1;
  }
  auto history = storage::OpenHistoryStore(config);
  auto rx = receiver::NewReceiver("127.0.0.1:0", *id, inbox, history, nullptr, nullptr);
  if (!rx) {
    std::fprintf(stderr, "receiver: %s\n", rx.error().Text().c_str());
    return 1;
  }
  (*rx)->SetTrustedPeerChecker([trust](std::string_view fp) { return !trust.empty() && fp == trust; });
  std::printf("READY %u\n", static_cast<unsigned>((*rx)->Port()));
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  (*rx)->Close();
  return 0;
}
