// Probing, tie-breaking and defending the service's names (see mdns_claim.hpp).
#include "discovery/mdns_claim.hpp"

#include <algorithm>
#include <tuple>

#include "common/text.hpp"

namespace quornale::discovery {
namespace {

constexpr size_t kMaxLabel = 63;

// Cuts whole UTF-8 characters off the end until `text` plus `suffix` fits one label.
std::string FitWithSuffix(std::string_view base, std::string_view suffix, std::string_view fallback) {
  const std::string_view text =
      CutUtf8(base, static_cast<int64_t>(kMaxLabel) - static_cast<int64_t>(suffix.size()));
  // Cleaning again trims white space left at the cut; it never grows the text.
  return SanitizeInstanceName(text, fallback) + std::string(suffix);
}

enum class Identity { None, Same, Other };

// Whether a TXT map names this device: the certificate fingerprint decides when both sides have
// one (two machines cloned from one image share a device id but not a certificate), else the
// device id.
Identity IdentityOf(const TXTMap& own, const TXTMap& txt) {
  auto get = [](const TXTMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  std::string ownCert = AsciiLower(get(own, "certificate_sha256"));
  std::string cert = AsciiLower(get(txt, "certificate_sha256"));
  if (!ownCert.empty() && !cert.empty()) return ownCert == cert ? Identity::Same : Identity::Other;
  std::string ownID = get(own, "device_id");
  std::string id = get(txt, "device_id");
  if (!ownID.empty() && !id.empty()) return ownID == id ? Identity::Same : Identity::Other;
  return Identity::None;
}

// Records compare by class (without its top bit), then type, then data as unsigned bytes.
using SortKey = std::tuple<uint16_t, uint16_t, Bytes>;

}  // namespace

std::string InstanceNameForGeneration(std::string_view baseName, int generation) {
  std::string base = SanitizeInstanceName(baseName, "Quornale");
  if (generation <= 1) return base;
  return FitWithSuffix(base, " (" + std::to_string(generation) + ")", "Quornale");
}

std::string HostLabelForGeneration(std::string_view baseLabel, int generation) {
  std::string base = SanitizeInstanceName(baseLabel, "quornale-host");
  if (generation <= 1) return base;
  return FitWithSuffix(base, "-" + std::to_string(generation), "quornale-host");
}

NameClaim::NameClaim(std::string serviceType, ClaimOptions options)
    : serviceType_(std::move(serviceType)), options_(options) {}

void NameClaim::Begin(const Advertisement& adv, TimePoint now, std::chrono::milliseconds delay) {
  adv_ = adv;
  instanceGeneration_ = 1;
  hostGeneration_ = 1;
  relabel();
  phase_ = ClaimPhase::Probing;
  probesSent_ = 0;
  nextAt_ = now + delay;
}

void NameClaim::UpdateData(const Advertisement& adv) {
  adv_ = adv;
  relabel();
}

void NameClaim::Stop() {
  phase_ = ClaimPhase::Idle;
}

void NameClaim::relabel() {
  instanceLabel_ = InstanceNameForGeneration(adv_.InstanceName, instanceGeneration_);
  hostLabel_ = HostLabelForGeneration(adv_.HostLabel, hostGeneration_);
}

std::optional<Advertisement> NameClaim::Current() const {
  if (phase_ == ClaimPhase::Idle) return std::nullopt;
  Advertisement adv = adv_;
  adv.InstanceName = instanceLabel_;
  adv.HostLabel = hostLabel_;
  return adv;
}

std::optional<TimePoint> NameClaim::NextWake() const {
  if (phase_ != ClaimPhase::Probing) return std::nullopt;
  return nextAt_;
}

ClaimStep NameClaim::Poll(TimePoint now) {
  if (phase_ != ClaimPhase::Probing || now < nextAt_) return ClaimStep::None;
  if (probesSent_ < options_.probeCount) {
    ++probesSent_;
    nextAt_ = now + options_.probeInterval;
    return ClaimStep::Probe;
  }
  // No conflicting answer within one interval after the last probe: the names are free.
  phase_ = ClaimPhase::Announced;
  return ClaimStep::Announce;
}

std::string NameClaim::instanceFullName() const {
  return instanceLabel_ + "." + serviceType_;
}

std::string NameClaim::hostFullName() const {
  return hostLabel_ + ".local.";
}

std::vector<DnsRecord> NameClaim::proposedRecords() const {
  std::vector<DnsRecord> out;
  DnsRecord srv;
  srv.name = instanceFullName();
  srv.type = kTypeSRV;
  srv.ttl = kAnnounceTTL;
  srv.port = adv_.Port;
  srv.target = hostFullName();
  out.push_back(srv);
  DnsRecord txt;
  txt.name = instanceFullName();
  txt.type = kTypeTXT;
  txt.ttl = kAnnounceTTL;
  txt.txt = encodeTXTStrings(adv_.TXT);
  out.push_back(txt);
  if (adv_.IPv4.valid()) {
    DnsRecord a;
    a.name = hostFullName();
    a.type = kTypeA;
    a.ttl = kAnnounceTTL;
    a.a = adv_.IPv4;
    out.push_back(a);
  }
  return out;
}

Result<Bytes> NameClaim::BuildProbe() const {
  DnsMessage msg;
  msg.questions.push_back(DnsQuestion{instanceFullName(), kTypeANY, kClassIN});
  msg.questions.push_back(DnsQuestion{hostFullName(), kTypeANY, kClassIN});
  msg.authorities = proposedRecords();
  return EncodeDnsMessage(msg);
}

std::vector<NameClaim::OwnRecord> NameClaim::ownRecordsFor(const std::string& lowerName) const {
  std::vector<OwnRecord> out;
  for (const auto& rec : proposedRecords()) {
    if (AsciiLower(rec.name) != lowerName) continue;
    auto data = EncodeRecordData(rec);
    if (data) out.push_back(OwnRecord{rec.type, std::move(*data)});
  }
  return out;
}

void NameClaim::SetOwnAddresses(std::vector<IPv4Address> addresses) {
  ownAddresses_ = std::move(addresses);
}

bool NameClaim::IsOwnPacket(const DnsMessage& msg, const IPv4Address& source) const {
  bool foreign = false;
  for (const auto* section : {&msg.answers, &msg.authorities, &msg.additionals}) {
    for (const auto& rec : *section) {
      if (rec.type != kTypeTXT) continue;
      switch (IdentityOf(adv_.TXT, decodeTXTStrings(rec.txt))) {
        case Identity::Same:
          return true;
        case Identity::Other:
          foreign = true;
          break;
        case Identity::None:
          break;
      }
    }
  }
  // Another program on this host may announce under its own identity; only packets without
  // any identity are judged by where they come from.
  if (foreign || !source.valid()) return false;
  if (source == adv_.IPv4) return true;
  return std::find(ownAddresses_.begin(), ownAddresses_.end(), source) != ownAddresses_.end();
}

bool NameClaim::losesTieBreak(const std::vector<DnsRecord>& authorities) const {
  for (const std::string& name : {AsciiLower(instanceFullName()), AsciiLower(hostFullName())}) {
    std::vector<SortKey> theirs, ours;
    for (const auto& rec : authorities) {
      if (AsciiLower(rec.name) != name) continue;
      theirs.emplace_back(static_cast<uint16_t>(rec.cls & ~kClassTopBit), rec.type, rec.rdata);
    }
    if (theirs.empty()) continue;
    for (auto& own : ownRecordsFor(name)) ours.emplace_back(kClassIN, own.type, std::move(own.rdata));
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    // The first difference decides; when one list is a prefix of the other, the longer wins;
    // identical lists are no contest (the same device, heard twice). The instance name is
    // looked at before the host name on both sides, so that two devices that each win one of
    // the names do not both wait for the other.
    if (ours == theirs) continue;
    return std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end());
  }
  return false;
}

void NameClaim::noteConflict(TimePoint now) {
  conflicts_.push_back(now);
  while (!conflicts_.empty() && now - conflicts_.front() >= options_.conflictWindow) conflicts_.pop_front();
}

void NameClaim::restartProbing(TimePoint now, std::chrono::milliseconds delay) {
  phase_ = ClaimPhase::Probing;
  probesSent_ = 0;
  nextAt_ = now + delay;
  if (static_cast<int>(conflicts_.size()) >= options_.conflictBurst) {
    nextAt_ = std::max(nextAt_, now + options_.conflictBackoff);
  }
}

ClaimVerdict NameClaim::OnPacket(const DnsMessage& msg, const IPv4Address& source, TimePoint now) {
  if (phase_ == ClaimPhase::Idle) return ClaimVerdict::None;
  const std::string instance = AsciiLower(instanceFullName());
  const std::string host = AsciiLower(hostFullName());

  if (!msg.response) {
    if (phase_ == ClaimPhase::Probing) {
      // A probe of another device for one of the names being probed here.
      if (!msg.authorities.empty() && !IsOwnPacket(msg, source) && losesTieBreak(msg.authorities)) {
        noteConflict(now);
        restartProbing(now, options_.deferDelay);
        return ClaimVerdict::Defer;
      }
      return ClaimVerdict::None;
    }
    // Announced: every query naming the service type or an own name is answered (own browse
    // queries included, which makes every refresh an announcement as well).
    const std::string service = AsciiLower(serviceType_);
    for (const auto& q : msg.questions) {
      std::string name = AsciiLower(q.name);
      if (name == service || name == instance || name == host) return ClaimVerdict::Answer;
    }
    return ClaimVerdict::None;
  }

  if (IsOwnPacket(msg, source)) return ClaimVerdict::None;
  bool instanceTaken = false, hostTaken = false;
  std::vector<OwnRecord> ownInstance = ownRecordsFor(instance), ownHost = ownRecordsFor(host);
  for (const auto* section : {&msg.answers, &msg.additionals}) {
    for (const auto& rec : *section) {
      // A goodbye gives a name up; other classes are not ours.
      if (rec.ttl == 0 || (rec.cls & ~kClassTopBit) != kClassIN) continue;
      std::string name = AsciiLower(rec.name);
      bool isInstance = name == instance, isHost = name == host;
      if (!isInstance && !isHost) continue;
      // Records identical to ours are no conflict (RFC 6762 section 9).
      const auto& own = isInstance ? ownInstance : ownHost;
      bool same = std::any_of(own.begin(), own.end(),
                              [&](const OwnRecord& o) { return o.type == rec.type && o.rdata == rec.rdata; });
      if (same) continue;
      instanceTaken |= isInstance;
      hostTaken |= isHost;
    }
  }
  if (!instanceTaken && !hostTaken) return ClaimVerdict::None;
  noteConflict(now);
  if (phase_ == ClaimPhase::Announced) {
    // Both sides may have announced the name (a network that joined two, a device that does not
    // probe): probing again lets the tie-break or the other side's answer settle it.
    restartProbing(now, std::chrono::milliseconds(0));
    return ClaimVerdict::Reprobe;
  }
  if (instanceTaken) ++instanceGeneration_;
  if (hostTaken) ++hostGeneration_;
  relabel();
  restartProbing(now, std::chrono::milliseconds(0));
  return ClaimVerdict::Rename;
}

}  // namespace quornale::discovery
