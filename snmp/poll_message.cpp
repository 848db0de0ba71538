// GET and Response of the poll, built with the back-to-front writer and
// read with the bounded element reader.
#include "snmp/poll_message.h"

#include <algorithm>
#include <cstring>

#include "snmp/ber.h"

namespace {

// Encodes the v1 and v2c request from the innermost value outward, and reads a reply from the
// outermost element inward. Encoding puts contents down before Close wraps them, so its statements
// run in the reverse of the wire order. PollMessage_PutGetPdu and PollMessage_DecodePdu handle the
// PDU alone, so the v3 code shares them inside its own envelope. Nothing is kept between calls:
// the request-id and community handed back tie a reading to its request.
void put_name(BerWriter& w, std::span<const std::uint32_t> arcs) {
  // BerOid points to arcs that Ber_DecodeOid also writes through, so the constant name is lent as
  // a copy. It must fit kBerMaxArcs; the names used have 9 or 11 arcs.
  std::array<std::uint32_t, kBerMaxArcs> copy{};
  std::copy(arcs.begin(), arcs.end(), copy.begin());
  w.PutOid(BerOid{static_cast<std::uint16_t>(arcs.size()), copy.data()});
}

bool same_name(const BerOid& oid, std::span<const std::uint32_t> arcs) {
  return oid.count == arcs.size() && std::equal(arcs.begin(), arcs.end(), oid.arcs);
}

// An INTEGER-like value of at most 5 content octets.
bool integer_of(const BerElement& value, std::uint8_t tag, std::int64_t& out) {
  // Five octets, not four, because an unsigned 32-bit value with its top bit set carries a leading
  // zero octet.
  if (value.tag != tag || value.length < 1 || value.length > 5) return false;
  std::int32_t v = Ber_DecodeInteger(value.content, value.length);
  // TimeTicks is unsigned: a decoded -1 becomes 4294967295 here, while an INTEGER of -1 stays -1.
  out = tag == kBerInteger ? static_cast<std::int64_t>(v) : static_cast<std::int64_t>(static_cast<std::uint32_t>(v));
  return true;
}

}  // namespace

void PollMessage_PutGetPdu(BerWriter& w, std::int32_t request_id) {
  const std::size_t pdu = w.Mark();
  const std::size_t list = w.Mark();
  const std::span<const std::uint32_t> names[] = {kPollChargeRemaining, kPollMinutesRemaining, kPollBatteryStatus,
                                                  kPollOutputSource, kPollSysUpTime};
  for (std::span<const std::uint32_t> name : names) {
    const std::size_t binding = w.Mark();
    w.PutRaw(std::array<std::uint8_t, 2>{kBerNull, 0});
    put_name(w, name);
    w.Close(binding, kBerSequence);
  }
  w.Close(list, kBerSequence);
  w.PutInteger(0);  // error-index
  w.PutInteger(0);  // error-status
  w.PutInteger(request_id);
  w.Close(pdu, kBerGetRequest);
}

std::size_t PollMessage_EncodeGet(int version, std::string_view community, std::int32_t request_id,
                                  std::span<std::uint8_t> out) {
  // PollResponse also has room for 64, so a community that was sent can be held and compared when
  // it comes back.
  if (community.size() > 64) return 0;
  BerWriter w(out);
  const std::size_t message = w.Mark();
  PollMessage_PutGetPdu(w, request_id);
  w.PutOctets(reinterpret_cast<const std::uint8_t*>(community.data()), static_cast<std::uint16_t>(community.size()));
  w.PutInteger(version);
  w.Close(message, kBerSequence);
  return w.Finish();
}

bool PollMessage_DecodeResponse(const std::uint8_t* data, std::size_t length, PollResponse& out) {
  out = PollResponse{};
  if (!data || length == 0 || length > kPollDatagramSize) return false;
  // The reader works on a private copy: the caller's datagram stays as it is.
  std::array<std::uint8_t, kPollDatagramSize> copy{};
  std::memcpy(copy.data(), data, length);
  BerReader top(copy.data(), length);
  BerElement message;
  if (!top.Take(kBerSequence, message)) return false;
  BerReader m(message.content, message.length);
  std::int32_t version = 0;
  BerElement community, pdu;
  if (!m.TakeInteger(version) || (version != kPollVersion1 && version != kPollVersion2c)) return false;
  if (!m.Take(kBerOctetString, community, true) || community.length > out.community.size()) return false;
  if (!m.Take(kBerResponse, pdu)) return false;
  // A failure below leaves out partly filled, so its values count only after a true result.
  out.version = version;
  std::memcpy(out.community.data(), community.content, community.length);
  out.community_length = community.length;

  return PollMessage_DecodePdu(pdu, out);
}

bool PollMessage_DecodePdu(const BerElement& pdu, PollResponse& out) {
  BerReader p(pdu.content, pdu.length);
  std::int32_t error_index = 0;
  BerElement list;
  if (!p.TakeInteger(out.request_id) || !p.TakeInteger(out.error_status) || !p.TakeInteger(error_index)) return false;
  if (!p.Take(kBerSequence, list, true)) return false;
  BerReader bindings(list.content, list.length);
  std::array<std::uint32_t, kBerMaxArcs> arcs{};
  while (bindings.left() > 0) {
    BerElement binding, name, value;
    if (!bindings.Take(kBerSequence, binding)) return false;
    BerReader b(binding.content, binding.length);
    if (!b.Take(kBerOid, name) || !b.TakeAny(value)) return false;
    BerOid oid{0, arcs.data()};
    if (!Ber_DecodeOid(name.content, oid, name.length)) continue;
    static constexpr std::uint32_t kUsmStats[] = {1, 3, 6, 1, 6, 3, 15, 1, 1};
    if (oid.count == 11 && Oid_PrefixEquals(oid, 9, kUsmStats)) out.report_stat = oid.arcs[9];
    std::int64_t v = 0;
    if (same_name(oid, kPollSysUpTime) && integer_of(value, kBerTimeTicks, v)) {
      out.reading.has_uptime = true;
      out.reading.uptime = static_cast<std::uint32_t>(v);
    } else if (same_name(oid, kPollOutputSource) && integer_of(value, kBerInteger, v)) {
      out.reading.output = static_cast<int>(v);
    } else if (same_name(oid, kPollBatteryStatus) && integer_of(value, kBerInteger, v)) {
      out.reading.battery = static_cast<int>(v);
    } else if (same_name(oid, kPollMinutesRemaining) && integer_of(value, kBerInteger, v)) {
      out.reading.minutes = v;
    } else if (same_name(oid, kPollChargeRemaining) && integer_of(value, kBerInteger, v)) {
      out.reading.charge = v;
    }
  }
  return true;
}

bool PollMessage_SameCommunity(const PollResponse& response, std::string_view community) {
  return std::string_view(response.community.data(), response.community_length) == community;
}
