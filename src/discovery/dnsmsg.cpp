/*
 * Translates between DnsMessage and DNS wire bytes, with ldns doing the packet framing. Encoding
 * turns each question and record into an ldns_rr, pushes it into a packet and serialises that;
 * decoding parses the bytes into a packet and copies the fields out. Results hold copies, so no
 * ldns pointer leaves this code. Inside it, some helpers return raw pointers that the caller must
 * free or hand to ldns. One record that cannot be built or read fails the whole message.
 */
#include "discovery/dnsmsg.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <memory>

namespace quornale::discovery {
namespace {

// Both deleters free deep: a packet takes its records along, a record its owner name and rdata.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RrPtr = std::unique_ptr<ldns_rr, RrFree>;

std::unexpected<Error> LdnsFail(ldns_status st) {
  return Fail(std::string(ldns_get_errorstr_by_id(st)));
}

// Uncompressed wire form of a text name; the root for "" or ".".
Result<Bytes> NameToWire(const std::string& name) {
  if (name.size() > 255) return LdnsFail(LDNS_STATUS_DOMAINNAME_OVERFLOW);
  Bytes wire;
  std::string_view rest = name;
  // One trailing dot is optional, so "local." and "local" encode alike.
  if (rest.ends_with('.')) rest.remove_suffix(1);
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty()) return LdnsFail(LDNS_STATUS_EMPTY_LABEL);
    if (label.size() > 63) return LdnsFail(LDNS_STATUS_LABEL_OVERFLOW);
    // Each label is written after its length: "_ipp.local" becomes 4 _ipp 5 local 0, 12 bytes.
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // Reached when a dot is still last after the trim, as in "a.."; without this the loop would
    // end and accept it as "a".
    if (rest.empty()) return LdnsFail(LDNS_STATUS_EMPTY_LABEL);
  }
  wire.push_back(0);
  // The wire form is two bytes longer than a dotted name without its final dot, so 253 characters
  // fit and 254 do not.
  if (wire.size() > 255) return LdnsFail(LDNS_STATUS_DOMAINNAME_OVERFLOW);
  return wire;
}

Result<ldns_rdf*> NameRdf(const std::string& name) {
  auto wire = NameToWire(name);
  if (!wire) return std::unexpected(wire.error());
  // ldns copies the bytes, so wire may go out of scope; the caller owns the rdf until a record
  // takes it.
  ldns_rdf* rdf = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire->size(), wire->data());
  if (!rdf) return Fail("out of memory");
  return rdf;
}

// Text form of a decoded (already uncompressed) name rdf: raw labels joined by ".".
std::string RdfToName(const ldns_rdf* rdf) {
  if (!rdf || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return {};
  const uint8_t* data = ldns_rdf_data(rdf);
  size_t size = ldns_rdf_size(rdf);
  std::string out;
  size_t pos = 0;
  while (pos < size) {
    uint8_t len = data[pos++];
    if (len == 0) break;
    // A label is at most 63 bytes and must lie within the data. Otherwise the whole name is given
    // up as an empty string, which differs from the "." of the root.
    if (len > 63 || pos + len > size) return {};
    out.append(reinterpret_cast<const char*>(data + pos), len);
    // Names come back with a trailing dot, so one encoded from "local" reads as "local." and a
    // comparison has to allow for that.
    out.push_back('.');
    pos += len;
  }
  if (out.empty()) out = ".";
  return out;
}

// Returns a record the caller owns. Until the release at the end rr holds it, so a failure
// part-way frees what was already attached.
Result<ldns_rr*> BuildRecord(const DnsRecord& rec) {
  RrPtr rr(ldns_rr_new());
  if (!rr) return Fail("out of memory");
  auto owner = NameRdf(rec.name);
  if (!owner) return std::unexpected(owner.error());
  ldns_rr_set_owner(rr.get(), *owner);
  ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(rec.type));
  ldns_rr_set_class(rr.get(), static_cast<ldns_rr_class>(rec.cls));
  ldns_rr_set_ttl(rr.get(), rec.ttl);
  switch (rec.type) {
    case kTypePTR: {
      auto target = NameRdf(rec.target);
      if (!target) return std::unexpected(target.error());
      ldns_rr_push_rdf(rr.get(), *target);
      break;
    }
    case kTypeSRV: {
      auto target = NameRdf(rec.target);
      if (!target) return std::unexpected(target.error());
      // The rdata order is fixed: priority, weight, port, target. ReadRecord relies on the same
      // positions.
      ldns_rr_push_rdf(rr.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, rec.priority));
      ldns_rr_push_rdf(rr.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, rec.weight));
      ldns_rr_push_rdf(rr.get(), ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, rec.port));
      ldns_rr_push_rdf(rr.get(), *target);
      break;
    }
    case kTypeTXT:
      for (const auto& s : rec.txt) {
        if (s.size() > 255) return Fail("TXT string longer than 255 bytes");
        Bytes data(s.size() + 1);
        // A TXT string starts with its length in one byte, hence the limit of 255: "a=1" is stored
        // as 3, a, =, 1.
        data[0] = static_cast<uint8_t>(s.size());
        std::copy(s.begin(), s.end(), data.begin() + 1);
        ldns_rr_push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
      }
      break;
    case kTypeA:
      if (!rec.a.valid()) return Fail("A record without an IPv4 address");
      ldns_rr_push_rdf(rr.get(), ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, rec.a.bytes().data()));
      break;
    default:
      return Fail("unsupported record type " + std::to_string(rec.type));
  }
  return rr.release();
}

Result<Bytes> RecordDataWire(const ldns_rr* rr) {
  // 64 is only the starting capacity; ldns grows the buffer, and its position afterwards is the
  // number of bytes written.
  std::unique_ptr<ldns_buffer, decltype(&ldns_buffer_free)> buf(ldns_buffer_new(64), &ldns_buffer_free);
  if (!buf) return Fail("out of memory");
  ldns_status st = ldns_rr_rdata2buffer_wire(buf.get(), rr);
  if (st != LDNS_STATUS_OK) return LdnsFail(st);
  const uint8_t* data = ldns_buffer_begin(buf.get());
  return Bytes(data, data + ldns_buffer_position(buf.get()));
}

Result<DnsRecord> ReadRecord(const ldns_rr* rr) {
  DnsRecord rec;
  rec.name = RdfToName(ldns_rr_owner(rr));
  rec.type = static_cast<uint16_t>(ldns_rr_get_type(rr));
  rec.cls = static_cast<uint16_t>(ldns_rr_get_class(rr));
  rec.ttl = ldns_rr_ttl(rr);
  size_t count = ldns_rr_rd_count(rr);
  // Gives nullptr past the end, so a record with too few fields fails the type test below instead
  // of being read out of range.
  auto rdf = [&](size_t i) -> const ldns_rdf* { return i < count ? ldns_rr_rdf(rr, i) : nullptr; };
  // A size of 0 accepts a field of any length, which names need.
  auto isType = [](const ldns_rdf* r, ldns_rdf_type t, size_t size) {
    return r && ldns_rdf_get_type(r) == t && (size == 0 || ldns_rdf_size(r) == size);
  };
  switch (rec.type) {
    case kTypePTR:
      if (!isType(rdf(0), LDNS_RDF_TYPE_DNAME, 0)) return Fail("malformed PTR record");
      rec.target = RdfToName(rdf(0));
      break;
    case kTypeSRV:
      if (count < 4 || !isType(rdf(0), LDNS_RDF_TYPE_INT16, 2) || !isType(rdf(1), LDNS_RDF_TYPE_INT16, 2) ||
          !isType(rdf(2), LDNS_RDF_TYPE_INT16, 2) || !isType(rdf(3), LDNS_RDF_TYPE_DNAME, 0)) {
        return Fail("malformed SRV record");
      }
      rec.priority = ldns_rdf2native_int16(rdf(0));
      rec.weight = ldns_rdf2native_int16(rdf(1));
      rec.port = ldns_rdf2native_int16(rdf(2));
      rec.target = RdfToName(rdf(3));
      break;
    case kTypeTXT:
      for (size_t i = 0; i < count; ++i) {
        const ldns_rdf* r = rdf(i);
        if (!r || ldns_rdf_get_type(r) != LDNS_RDF_TYPE_STR || ldns_rdf_size(r) < 1)
          return Fail("malformed TXT record");
        const uint8_t* d = ldns_rdf_data(r);
        size_t len = d[0];
        // The length byte must agree with the field: a claimed 5 needs 6 bytes, so in a 4-byte
        // field it is refused.
        if (len + 1 > ldns_rdf_size(r)) return Fail("malformed TXT record");
        rec.txt.emplace_back(reinterpret_cast<const char*>(d + 1), len);
      }
      break;
    case kTypeA: {
      if (!isType(rdf(0), LDNS_RDF_TYPE_A, 4)) return Fail("malformed A record");
      const uint8_t* d = ldns_rdf_data(rdf(0));
      rec.a = IPv4Address(d[0], d[1], d[2], d[3]);
      break;
    }
    // Other types are no error here, unlike in BuildRecord: their content reaches the caller only
    // through rec.rdata.
    default:
      break;
  }
  // Kept for the known types too, in the same form EncodeRecordData produces.
  auto rdata = RecordDataWire(rr);
  if (!rdata) return std::unexpected(rdata.error());
  rec.rdata = std::move(*rdata);
  return rec;
}

Result<std::vector<DnsRecord>> ReadSection(const ldns_rr_list* list) {
  std::vector<DnsRecord> out;
  // A null list is an empty section, not an error; one malformed record below fails the section.
  if (!list) return out;
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    auto rec = ReadRecord(ldns_rr_list_rr(list, i));
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace

// Gives the rdata alone, yet rec.name must still be a valid name, since BuildRecord encodes the
// owner first.
Result<Bytes> EncodeRecordData(const DnsRecord& rec) {
  auto rr = BuildRecord(rec);
  if (!rr) return std::unexpected(rr.error());
  RrPtr owned(*rr);
  return RecordDataWire(owned.get());
}

Result<Bytes> EncodeDnsMessage(const DnsMessage& msg) {
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return Fail("out of memory");
  ldns_pkt_set_id(pkt.get(), msg.id);
  ldns_pkt_set_qr(pkt.get(), msg.response);
  ldns_pkt_set_aa(pkt.get(), msg.authoritative);
  for (const auto& q : msg.questions) {
    RrPtr rr(ldns_rr_new());
    if (!rr) return Fail("out of memory");
    auto owner = NameRdf(q.name);
    if (!owner) return std::unexpected(owner.error());
    ldns_rr_set_owner(rr.get(), *owner);
    ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(q.type));
    ldns_rr_set_class(rr.get(), static_cast<ldns_rr_class>(q.cls));
    ldns_rr_set_question(rr.get(), true);
    // The packet owns the record only once the push succeeds; releasing it earlier would leak it
    // on failure.
    if (!ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr.get())) return Fail("out of memory");
    rr.release();
  }
  const std::pair<const std::vector<DnsRecord>*, ldns_pkt_section> sections[] = {
      {&msg.answers, LDNS_SECTION_ANSWER},
      {&msg.authorities, LDNS_SECTION_AUTHORITY},
      {&msg.additionals, LDNS_SECTION_ADDITIONAL}};
  for (const auto& [records, section] : sections) {
    for (const auto& rec : *records) {
      auto rr = BuildRecord(rec);
      if (!rr) return std::unexpected(rr.error());
      if (!ldns_pkt_push_rr(pkt.get(), section, *rr)) {
        // A refused record is still ours to free; an accepted one goes with the packet.
        ldns_rr_free(*rr);
        return Fail("out of memory");
      }
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (st != LDNS_STATUS_OK) return LdnsFail(st);
  // Copied out because ldns allocated wire and LDNS_FREE has to release it.
  Bytes out(wire, wire + size);
  LDNS_FREE(wire);
  return out;
}

// Malformed bytes and malformed PTR, SRV, TXT or A records both end in an error; a partly read
// message is not returned.
Result<DnsMessage> DecodeDnsMessage(std::span<const uint8_t> packet) {
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, packet.data(), packet.size());
  if (st != LDNS_STATUS_OK) {
    if (raw) ldns_pkt_free(raw);
    return LdnsFail(st);
  }
  PktPtr pkt(raw);
  DnsMessage msg;
  msg.id = ldns_pkt_id(pkt.get());
  msg.response = ldns_pkt_qr(pkt.get());
  msg.authoritative = ldns_pkt_aa(pkt.get());
  if (const ldns_rr_list* qs = ldns_pkt_question(pkt.get())) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(qs, i);
      msg.questions.push_back(DnsQuestion{RdfToName(ldns_rr_owner(rr)),
                                          static_cast<uint16_t>(ldns_rr_get_type(rr)),
                                          static_cast<uint16_t>(ldns_rr_get_class(rr))});
    }
  }
  auto answers = ReadSection(ldns_pkt_answer(pkt.get()));
  if (!answers) return std::unexpected(answers.error());
  auto authorities = ReadSection(ldns_pkt_authority(pkt.get()));
  if (!authorities) return std::unexpected(authorities.error());
  auto additionals = ReadSection(ldns_pkt_additional(pkt.get()));
  if (!additionals) return std::unexpected(additionals.error());
  msg.answers = std::move(*answers);
  msg.authorities = std::move(*authorities);
  msg.additionals = std::move(*additionals);
  return msg;
}

}  // namespace quornale::discovery
