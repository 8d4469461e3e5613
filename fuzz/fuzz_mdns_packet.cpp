// Multicast DNS packets from anyone on the LAN, through the service's packet handler (a detached
// service: no socket, nothing is sent). First byte: bit 0 gives the service its own
// advertisement, so that queries for it are considered too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/dnsmsg.hpp"
#include "discovery/mdns.hpp"
#include "fuzz_check.hpp"

using namespace quornale;
using namespace quornale::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> packet(data + 1, size - 1);
  (void)DecodeDnsMessage(packet);

  ServiceOptions opts;
  opts.clock = [] { return FromMillis(1'700'000'000'000); };
  opts.lanCandidates = [] { return Result<std::vector<Candidate>>(std::vector<Candidate>{}); };
  opts.dnssdProgram.clear();
  std::optional<Advertisement> adv;
  if (data[0] & 1) {
    adv = Advertisement{"Own Mac",
                        "",
                        "own-mac",
                        4000,
                        IPv4Address(10, 0, 0, 1),
                        TXTMap{{"id", "own"}, {"fp", std::string(64, 'a')}}};
  }
  auto svc = Service::NewDetached(
      "_quornale._tcp.local.", adv, [](const std::vector<PeerService>&) {}, opts);
  svc->handlePacket(packet, IPv4Address(10, 0, 0, 2));
  (void)svc->Peers();
  svc->pruneExpired();
  return 0;
}
