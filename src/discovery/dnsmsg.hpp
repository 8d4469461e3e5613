#pragma once
// DNS messages as plain values, encoded and decoded with ldns. Names are text in the form
// "label.label.label." with the raw label bytes joined by "." (no presentation escapes), as
// mDNS service discovery compares them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "discovery/netif.hpp"

namespace quornale::discovery {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
// The top bit of a record's class: "cache flush" in answers, "unicast response" in questions.
inline constexpr uint16_t kClassTopBit = 0x8000;

struct DnsQuestion {
  std::string name;
  uint16_t type = kTypePTR;
  uint16_t cls = kClassIN;
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  uint32_t ttl = 0;
  std::string target;                           // PTR, SRV
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> txt;                 // TXT
  IPv4Address a;                                // A
  // Decoded records only: the record data in uncompressed wire form, for every type.
  Bytes rdata;
};

struct DnsMessage {
  uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
};

// Encodes A, PTR, SRV and TXT records (others fail). Names longer than 255 bytes, labels longer
// than 63 bytes and empty labels fail with the encoder's message.
Result<Bytes> EncodeDnsMessage(const DnsMessage& msg);
// Decodes any message; records of other types keep only name, type, class and TTL. Records
// whose data do not have the shape of their type fail the whole message.
Result<DnsMessage> DecodeDnsMessage(std::span<const uint8_t> packet);
// The uncompressed wire form of an A, PTR, SRV or TXT record's data (what a decoded record
// carries in `rdata`), so that records built here compare byte for byte with received ones.
Result<Bytes> EncodeRecordData(const DnsRecord& rec);

}  // namespace quornale::discovery
