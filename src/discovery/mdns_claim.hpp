#pragma once
// Claiming this device's names on the link before using them, and keeping them afterwards.
//
// Multicast DNS names are first come, first served, and device names repeat (default names come
// from host names such as "debian" or "raspberrypi"). Before the service announces its instance
// name and its host name it asks three times, 250 ms apart, whether anyone holds them: a probe
// is a query for both names that carries the records it proposes in its authority section. An
// answer from another device means a name is taken: the instance becomes "Name (2)",
// "Name (3)", … (the suffix the nearby list understands), the host "host-2", "host-3", …, and
// probing starts over. Two devices probing one name at the same moment compare the records they
// propose; the one whose records sort later goes on, the other waits a second and probes again,
// by which time the winner holds the name and answers. Once announced, the names are defended:
// queries and probes for them are answered, and an announcement of one of them by another device
// sends this device back to probing, where the two settle it as above.
//
// Packets of this device itself come back through multicast loopback. They are recognised by the
// device's identity in a TXT record (certificate fingerprint, else device id) or, when a packet
// carries no identity at all, by its source address being one of this host's, and are never a
// conflict.
//
// Pure state: no sockets, no threads, time passed in. The Service keeps one under its mutex.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "discovery/mdns.hpp"

namespace quornale::discovery {

enum class ClaimPhase {
  Idle,       // nothing to claim (no advertisement, or stopped)
  Probing,    // asking whether the names are free; nothing is announced or answered
  Announced,  // the names are ours: announced, answered for and defended
};

// What the owner must do now because of the clock.
enum class ClaimStep {
  None,
  Probe,     // send BuildProbe()
  Announce,  // the names are won: announce Current()
};

// What a received packet means for the claim.
enum class ClaimVerdict {
  None,     // nothing to do
  Answer,   // a query for an announced name (or the service type): answer with Current()
  Defer,    // another device probes the same name and wins the tie-break: probe again in a second
  Rename,   // a name being probed is taken: new names chosen, probing starts over
  Reprobe,  // another device announces an announced name: back to probing it
};

// "Name (n)" for n > 1, within the 63-byte label limit (the base is cut at a character boundary).
std::string InstanceNameForGeneration(std::string_view baseName, int generation);
// "host-n" for n > 1, within the 63-byte label limit.
std::string HostLabelForGeneration(std::string_view baseLabel, int generation);

class NameClaim {
 public:
  explicit NameClaim(std::string serviceType, ClaimOptions options = {});

  // Starts claiming the advertisement's names afresh (start-up, a new device name); the first
  // probe is due `delay` after `now`.
  void Begin(const Advertisement& adv, TimePoint now, std::chrono::milliseconds delay);
  // New record data (port, address, TXT) under the names already claimed or being claimed.
  void UpdateData(const Advertisement& adv);
  void Stop();

  ClaimPhase phase() const { return phase_; }
  // The advertisement under the names being probed or announced; nullopt when idle.
  std::optional<Advertisement> Current() const;
  // When Poll has something to do next; nullopt when idle or announced.
  std::optional<TimePoint> NextWake() const;
  ClaimStep Poll(TimePoint now);
  // The probe for the current names: one ANY question for each, and the proposed SRV, TXT and
  // (with a valid address) A records in the authority section.
  Result<Bytes> BuildProbe() const;

  // This host's own addresses: packets from them that carry no identity are this device's.
  void SetOwnAddresses(std::vector<IPv4Address> addresses);
  bool IsOwnPacket(const DnsMessage& msg, const IPv4Address& source) const;
  ClaimVerdict OnPacket(const DnsMessage& msg, const IPv4Address& source, TimePoint now);

 private:
  struct OwnRecord {
    uint16_t type = 0;
    Bytes rdata;
  };
  std::string instanceFullName() const;
  std::string hostFullName() const;
  std::vector<DnsRecord> proposedRecords() const;
  // Our records owned by `fullName` (lower-case compared).
  std::vector<OwnRecord> ownRecordsFor(const std::string& lowerName) const;
  bool losesTieBreak(const std::vector<DnsRecord>& authorities) const;
  void relabel();
  void restartProbing(TimePoint now, std::chrono::milliseconds delay);
  void noteConflict(TimePoint now);

  const std::string serviceType_;
  const ClaimOptions options_;
  ClaimPhase phase_ = ClaimPhase::Idle;
  Advertisement adv_;
  int instanceGeneration_ = 1;
  int hostGeneration_ = 1;
  std::string instanceLabel_;
  std::string hostLabel_;
  int probesSent_ = 0;
  TimePoint nextAt_{};
  std::deque<TimePoint> conflicts_;
  std::vector<IPv4Address> ownAddresses_;
};

}  // namespace quornale::discovery
