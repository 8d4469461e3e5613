// Names, TXT strings, packets and the peer cache of the mDNS service.
#include <algorithm>

#include "common/text.hpp"
#include "discovery/dnssd.hpp"
#include "discovery/mdns.hpp"
#include "discovery/mdns_claim.hpp"

namespace quornale::discovery {
namespace {

// The characters of a text; invalid bytes read as U+FFFD.
std::vector<int32_t> Runes(std::string_view s) {
  std::vector<int32_t> out;
  // NextCodePoint advances i, so the loop has no step of its own.
  for (size_t i = 0; i < s.size();) {
    const int32_t cp = NextCodePoint(s, i);
    out.push_back(cp < 0 ? 0xfffd : cp);
  }
  return out;
}

std::string EncodeRunes(const std::vector<int32_t>& runes) {
  std::string out;
  for (int32_t r : runes) AppendUtf8(out, r);
  return out;
}

// The length of the character in UTF-8, so that ShortenRunes can measure without encoding. A
// replaced invalid byte, U+FFFD, counts three.
size_t RuneBytes(int32_t r) {
  return r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
}

void TrimRunes(std::vector<int32_t>& r) {
  size_t a = 0, b = r.size();
  while (a < b && IsUnicodeSpace(r[a])) ++a;
  while (b > a && IsUnicodeSpace(r[b - 1])) --b;
  r = std::vector<int32_t>(r.begin() + static_cast<ptrdiff_t>(a), r.begin() + static_cast<ptrdiff_t>(b));
}

// Drops whole characters from the end (trimming again each time) until the text fits in a label.
void ShortenRunes(std::vector<int32_t>& runes) {
  // Measures encoded bytes, not characters, because the 63 limit of a DNS label is in bytes. 22
  // characters of three bytes each make 66, so one is dropped and 63 remain.
  auto bytes = [&] {
    size_t n = 0;
    for (int32_t r : runes) n += RuneBytes(r);
    return n;
  };
  while (bytes() > 63) {
    runes.pop_back();
    TrimRunes(runes);
  }
}

// Folds ASCII letters only; other characters must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return AsciiLower(a) == AsciiLower(b);
}

}  // namespace

std::string CleanInstanceName(std::string_view name) {
  std::vector<int32_t> runes = Runes(name);
  TrimRunes(runes);
  std::vector<int32_t> kept;
  for (int32_t r : runes) {
    // A dot would split the label in two once the name is joined with the service type, and a
    // backslash starts an escape in zone-style text. Control characters go as well.
    if (r < 32 || r == '.' || r == '\\' || r == 127) continue;
    kept.push_back(r);
  }
  // Dropping characters can expose new outer spaces: "Desk ." keeps its inner space in the first
  // trim and loses it only here, after the dot is gone.
  TrimRunes(kept);
  ShortenRunes(kept);
  return EncodeRunes(kept);
}

std::string SanitizeInstanceName(std::string_view name, std::string_view fallback) {
  // Falls through when nothing is left, for example for a name of only dots or spaces.
  std::string cleaned = CleanInstanceName(name);
  if (!cleaned.empty()) return cleaned;
  // The fallback itself only goes through the length rule.
  std::vector<int32_t> runes = Runes(fallback);
  ShortenRunes(runes);
  if (runes.empty()) return "Quornale";
  return EncodeRunes(runes);
}

// Adds the final dot if it is missing and leaves the letter case alone. Empty input becomes ".".
std::string canonicalDomain(std::string_view name) {
  std::string out(TrimSpace(name));
  if (!out.ends_with('.')) out.push_back('.');
  return out;
}

std::vector<std::string> encodeTXTStrings(const TXTMap& txt) {
  std::vector<std::string> out;
  for (const auto& [key, value] : txt) {
    std::string s = key + "=" + value;
    // A string in a TXT record has a one-byte length, so a longer pair cannot be encoded. It is
    // left out and the others are still sent.
    if (s.size() <= 255) out.push_back(std::move(s));
  }
  // A TXT record needs at least one string, so an empty map is sent as a single empty one, which
  // decodeTXTStrings skips.
  if (out.empty()) out.emplace_back();
  return out;
}

TXTMap decodeTXTStrings(const std::vector<std::string>& strings) {
  TXTMap out;
  for (const auto& s : strings) {
    size_t eq = s.find('=');
    // Also skips strings without "=" or with nothing before it, so each key in the result is
    // non-empty.
    if (s.empty() || eq == std::string::npos || eq == 0) continue;
    out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return out;
}

// The records are linked by name: the PTR points to the instance, which owns SRV and TXT, and the
// SRV points to the host, which owns the A record. A ttl of 0 turns the same packet into a
// goodbye, on which ingestRecordsLocked removes the instance.
Result<Bytes> BuildAnnouncementPacket(uint32_t ttl, std::string_view instanceName,
                                      std::string_view serviceType, std::string_view hostLabel, uint16_t port,
                                      const IPv4Address& ipv4, const TXTMap& txt) {
  std::string service = canonicalDomain(serviceType);
  // Both names are cleaned to a single label before being joined, so a dot typed by a user cannot
  // add a level to the name.
  std::string instance = SanitizeInstanceName(instanceName, "Quornale") + "." + service;
  std::string host = SanitizeInstanceName(hostLabel, "quornale-host") + ".local.";
  DnsMessage msg;
  msg.response = true;
  msg.authoritative = true;
  DnsRecord ptr;
  ptr.name = service;
  ptr.type = kTypePTR;
  ptr.ttl = ttl;
  ptr.target = instance;
  msg.answers.push_back(ptr);
  DnsRecord srv;
  srv.name = instance;
  srv.type = kTypeSRV;
  srv.ttl = ttl;
  srv.port = port;
  srv.target = host;
  msg.answers.push_back(srv);
  DnsRecord t;
  t.name = instance;
  t.type = kTypeTXT;
  t.ttl = ttl;
  t.txt = encodeTXTStrings(txt);
  msg.answers.push_back(t);
  // Without a valid address the A record is left out; the receiving side in ingestRecordsLocked
  // can then fall back to the packet's source address.
  if (ipv4.valid()) {
    DnsRecord a;
    a.name = host;
    a.type = kTypeA;
    a.ttl = ttl;
    a.a = ipv4;
    msg.answers.push_back(a);
  }
  return EncodeDnsMessage(msg);
}

Result<Bytes> BuildBrowseQuery(std::string_view serviceType) {
  DnsMessage msg;
  // The class goes without the top bit, so no unicast response is requested.
  msg.questions.push_back(DnsQuestion{canonicalDomain(serviceType), kTypePTR, kClassIN});
  return EncodeDnsMessage(msg);
}

// ---------------------------------------------------------------------------------------------
// The peer cache.

std::optional<Advertisement> Service::advertisement() {
  std::lock_guard lock(mu_);
  return adv_;
}

// Filters by the current time, so an expired peer is hidden even before pruneExpired removes it.
std::vector<PeerService> Service::Peers() {
  TimePoint now = options_.clock();
  std::lock_guard lock(mu_);
  return snapshotLocked(now);
}

std::string Service::InstanceName() {
  std::lock_guard lock(mu_);
  return announcedName_;
}

void Service::handlePacket(std::span<const uint8_t> packet, const IPv4Address& source) {
  auto msg = DecodeDnsMessage(packet);
  if (!msg) return;
  // Comes before the early return below, so that packets without answers or additionals, such as
  // plain queries, reach the claim logic too.
  claimPacket(*msg, source);
  if (msg->answers.empty() && msg->additionals.empty()) return;
  std::vector<DnsRecord> records = std::move(msg->answers);
  records.insert(records.end(), std::make_move_iterator(msg->additionals.begin()),
                 std::make_move_iterator(msg->additionals.end()));
  TimePoint now = options_.clock();
  std::vector<PeerService> snapshot;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    bool own = claim_ && claim_->IsOwnPacket(*msg, source);
    changed = ingestRecordsLocked(records, source, now, own);
    if (changed && onPeers_) snapshot = snapshotLocked(now);
  }
  // Called after mu_ is released, with a copy of the list, so the callback can use methods such as
  // Peers that take the lock.
  if (changed && onPeers_) onPeers_(snapshot);
}

// Finds or creates the entry for a full instance name. Returns nullptr if the name is not directly
// usable under this service type or if the packet may not touch the entry. The caller holds mu_,
// and the pointer is good only until that entry is erased.
Service::partialInstance* Service::instanceForLocked(const std::string& fullName, TimePoint now, bool own,
                                                     bool& changed) {
  std::string lower = AsciiLower(fullName);
  std::string suffix = "." + AsciiLower(serviceType_);
  // The length test requires at least one character before the suffix. Matching is done in lower
  // case, while the label is cut from fullName and keeps its spelling.
  if (lower.size() <= suffix.size() || !lower.ends_with(suffix)) return nullptr;
  std::string label = fullName.substr(0, fullName.size() - suffix.size());
  if (label.empty()) return nullptr;
  auto it = instances_.find(lower);
  if (it != instances_.end()) {
    partialInstance& inst = it->second;
    // This device's looped-back records never touch what another device announced under the
    // same name (while the two settle who keeps it, or next to a device that does not probe).
    if (own && !inst.own) return nullptr;
    if (!own && inst.own) {
      // Another device's records replace the own entry whole, never mixed with the own data.
      inst = partialInstance{label, serviceType_, {}, 0, {}, {}, now + std::chrono::seconds(kAnnounceTTL),
                             false};
      changed = true;
    }
    return &inst;
  }
  partialInstance inst;
  inst.instanceName = label;
  inst.serviceType = serviceType_;
  // A provisional lease: the callers overwrite it with the TTL of the record at hand. The entry
  // stays out of snapshots until it has a port and an address.
  inst.expiresAt = now + std::chrono::seconds(kAnnounceTTL);
  inst.own = own;
  changed = true;
  return &instances_.emplace(lower, std::move(inst)).first->second;
}

// Applies one packet's records with mu_ held and reports whether anything changed. Addresses are
// handled in a pass of their own first, since the A record may follow the SRV record that needs
// it, as it does in BuildAnnouncementPacket.
bool Service::ingestRecordsLocked(const std::vector<DnsRecord>& records, const IPv4Address& source,
                                  TimePoint now, bool own) {
  const std::string S = AsciiLower(serviceType_);
  bool changed = false;
  // Whether this packet may change (or remove) the entry under `key` of `map`.
  auto mayTouch = [&](const auto& map, const std::string& key) {
    auto it = map.find(key);
    // Own packets may add entries and change own ones but leave those of other devices alone;
    // packets from others may touch any entry.
    return !own || it == map.end() || it->second.own;
  };
  for (const auto& rec : records) {
    if (rec.type != kTypeA || !rec.a.valid()) continue;
    std::string key = AsciiLower(rec.name);
    if (!mayTouch(hostAddrs_, key)) continue;
    if (rec.ttl != 0) {
      auto it = hostAddrs_.find(key);
      if (it == hostAddrs_.end() || it->second.addr != rec.a) changed = true;
      hostAddrs_[key] = hostAddress{rec.a, own};
    } else {
      // Forgets the host's address only; instances that already took it over keep their copy.
      hostAddrs_.erase(key);
    }
  }
  // The address known for an instance's host, when it came from the same side (own or not).
  auto knownAddr = [&](const partialInstance& inst) -> const IPv4Address* {
    auto it = hostAddrs_.find(AsciiLower(inst.hostTarget));
    // Prevents an own entry from taking another device's address, or the reverse, when both use
    // the same host name.
    if (it == hostAddrs_.end() || it->second.own != inst.own) return nullptr;
    return &it->second.addr;
  };
  auto expiry = [&](uint32_t ttl) { return now + std::chrono::seconds(ttl); };
  for (const auto& rec : records) {
    switch (rec.type) {
      case kTypeTXT: {
        // A TXT goodbye is ignored; only an SRV or PTR record with TTL 0 removes an instance.
        if (rec.ttl == 0) break;
        partialInstance* inst = instanceForLocked(rec.name, now, own, changed);
        if (!inst) break;
        TXTMap txt = decodeTXTStrings(rec.txt);
        if (txt != inst->txt) {
          inst->txt = std::move(txt);
          changed = true;
        }
        // Renewing the lease alone does not count as a change, so repeated announcements do not
        // trigger the callback.
        inst->expiresAt = expiry(rec.ttl);
        break;
      }
      case kTypeSRV: {
        if (rec.ttl == 0) {
          std::string key = AsciiLower(rec.name);
          if (mayTouch(instances_, key) && instances_.erase(key) > 0) changed = true;
          break;
        }
        partialInstance* inst = instanceForLocked(rec.name, now, own, changed);
        if (!inst) break;
        if (inst->port != rec.port || inst->hostTarget != rec.target) {
          inst->port = rec.port;
          inst->hostTarget = rec.target;
          changed = true;
        }
        const IPv4Address* known = knownAddr(*inst);
        // An announced address wins over the stored one. The packet's source is only a stand-by
        // for an instance that has no address yet.
        if (known && *known != inst->addr) {
          inst->addr = *known;
          changed = true;
        } else if (!known && !inst->addr.valid() && source.valid()) {
          inst->addr = source;
          changed = true;
        }
        inst->expiresAt = expiry(rec.ttl);
        break;
      }
      case kTypePTR: {
        // PTR records of other service types are ignored. For the right one the instance name is
        // in the target, not in the record's own name.
        if (AsciiLower(rec.name) != S) break;
        if (rec.ttl == 0) {
          std::string key = AsciiLower(rec.target);
          if (mayTouch(instances_, key) && instances_.erase(key) > 0) changed = true;
          break;
        }
        partialInstance* inst = instanceForLocked(rec.target, now, own, changed);
        // Each accepted record sets the lease anew, so the last one for an instance in the packet
        // decides.
        if (inst) inst->expiresAt = expiry(rec.ttl);
        break;
      }
      default:
        break;
    }
  }
  // Reaches instances whose SRV was not in this packet: a lone A record with a new address for a
  // host updates every instance of the same side on that host.
  for (auto& [key, inst] : instances_) {
    if (inst.hostTarget.empty()) continue;
    const IPv4Address* known = knownAddr(inst);
    if (known && *known != inst.addr) {
      inst.addr = *known;
      changed = true;
    }
  }
  return changed;
}

void Service::ingestExternalPeers(const std::vector<PeerService>& peers) {
  TimePoint now = options_.clock();
  // Peers from the tool come without a TTL, so each sighting grants 15 seconds. A peer that drops
  // out of the listing expires after that unless its own packets renew it.
  TimePoint lease = now + std::chrono::seconds(15);
  std::vector<PeerService> snapshot;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& peer : peers) {
      if (!peer.Addr.valid() || peer.Port == 0 || peer.InstanceName.empty()) continue;
      std::string key = AsciiLower(peer.InstanceName + "." + serviceType_);
      auto it = instances_.find(key);
      if (it != instances_.end()) {
        partialInstance& inst = it->second;
        // An entry marked as own is taken over even if its data are equal, because the source is
        // another device.
        if (inst.own || inst.port != peer.Port || inst.addr != peer.Addr || inst.txt != peer.TXT) {
          inst.own = false;
          inst.port = peer.Port;
          inst.addr = peer.Addr;
          inst.hostTarget = peer.HostTarget;
          inst.txt = peer.TXT;
          changed = true;
        }
        // With 5 seconds left the lease is raised to 15, with 17 it stays, and with 120 it is cut
        // to 15. The cut keeps a long TTL from holding a peer that the tool no longer lists.
        if (lease > inst.expiresAt || inst.expiresAt - now > std::chrono::seconds(20)) inst.expiresAt = lease;
      } else {
        partialInstance inst;
        inst.instanceName = peer.InstanceName;
        inst.serviceType = serviceType_;
        inst.hostTarget = peer.HostTarget;
        inst.port = peer.Port;
        inst.txt = peer.TXT;
        inst.addr = peer.Addr;
        inst.expiresAt = lease;
        instances_.emplace(key, std::move(inst));
        changed = true;
      }
    }
    if (changed && onPeers_) snapshot = snapshotLocked(now);
  }
  if (changed && onPeers_) onPeers_(snapshot);
}

void Service::pruneExpired() {
  TimePoint now = options_.clock();
  std::vector<PeerService> snapshot;
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    // Uses the same comparison as snapshotLocked, so an entry counts as expired in both at the
    // same instant.
    removed = std::erase_if(instances_, [&](const auto& kv) { return kv.second.expiresAt <= now; }) > 0;
    if (removed && onPeers_) snapshot = snapshotLocked(now);
  }
  if (removed && onPeers_) onPeers_(snapshot);
}

std::vector<PeerService> Service::snapshotLocked(TimePoint now) {
  std::vector<PeerService> out;
  for (const auto& [key, inst] : instances_) {
    // Leaves out entries that are still incomplete, for example one known only from a PTR record.
    if (inst.expiresAt <= now || inst.port == 0 || !inst.addr.valid()) continue;
    out.push_back(PeerService{inst.instanceName, inst.serviceType, inst.hostTarget, inst.addr, inst.port,
                              inst.txt, inst.expiresAt});
  }
  // Orders by name and then by numeric address, so that the list does not depend on the order of
  // the cache.
  std::sort(out.begin(), out.end(), [](const PeerService& a, const PeerService& b) {
    if (a.InstanceName != b.InstanceName) return a.InstanceName < b.InstanceName;
    return a.Addr.ToHostOrder() < b.Addr.ToHostOrder();
  });
  return out;
}

// Takes mu_ itself, unlike the methods ending in Locked. Without TXT data on either side nothing
// can be recognised as own.
bool Service::isOwnTXT(const TXTMap& txt) {
  if (txt.empty()) return false;
  std::lock_guard lock(mu_);
  if (!adv_ || adv_->TXT.empty()) return false;
  // A missing key reads as an empty string. The checks for a non-empty own value below keep two
  // devices that both lack a key from being taken for the same one.
  auto get = [](const TXTMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  std::string ownID = get(adv_->TXT, "device_id");
  if (!ownID.empty() && get(txt, "device_id") == ownID) return true;
  std::string ownCert = get(adv_->TXT, "certificate_sha256");
  // Either key is enough for a match. The certificate value is compared without regard to ASCII
  // letter case, the device id exactly.
  if (!ownCert.empty() && EqualFoldAscii(get(txt, "certificate_sha256"), ownCert)) return true;
  return false;
}

}  // namespace quornale::discovery
