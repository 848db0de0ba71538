// The BER primitives, the bounded element reader and the back-to-front
// message writer. Lengths from the wire are only ever compared against the
// octets that remain; nothing is read or written before it has been checked.
#include "snmp/ber.h"

#include <algorithm>
#include <cstring>

namespace {

// Scratch room for the largest primitive element the writer puts: an OID of
// 128 arcs of 5 octets each plus its 4 header octets.
constexpr std::size_t kScratchSize = 4 + kBerMaxArcs * 5;

bool is_integer_tag(std::uint8_t tag) {
  return tag == kBerInteger || tag == kBerCounter32 || tag == kBerGauge32 || tag == kBerTimeTicks;
}

bool is_empty_tag(std::uint8_t tag) {
  return tag == kBerNull || tag == kBerNoSuchObject || tag == kBerNoSuchInstance || tag == kBerEndOfMibView;
}

// Number of content octets of a non-negative value in the minimal form.
std::size_t unsigned_size(std::uint64_t v) {
  // The top bit of the first content octet is the sign, so each limit is the largest value that
  // leaves it clear: 127 takes one octet, but 128 needs 00 80. Values with bit 31 set need a
  // fifth, leading zero octet.
  if (v <= 0x7F) return 1;
  if (v <= 0x7FFF) return 2;
  if (v <= 0x7FFFFF) return 3;
  if (v <= 0x7FFFFFFF) return 4;
  return 5;
}

// Number of content octets of a negative value: a range starting at a power
// of two minus one takes the longer form (-128 is FF 80).
std::size_t negative_size(std::int64_t v) {
  if (v >= -127) return 1;
  if (v >= -32767) return 2;
  if (v >= -8388607) return 3;
  return 4;
}

}  // namespace

// A returned length of 0 is also a valid result, so callers must test *count to recognise a
// failure.
std::uint16_t Ber_DecodeLength(const std::uint8_t* p, std::size_t available, std::uint16_t* count) {
  *count = 0;
  if (available < 1) return 0;
  std::uint8_t first = p[0];
  if (first < 0x80) {
    *count = 1;
    return first;
  }
  std::size_t n = first & 0x7F;
  // The first octet counts too, and the test comes before the loop so that p[n] is readable: 82 01
  // 00 needs three octets and gives 256.
  if (n + 1 > available) return 0;
  std::uint16_t length = 0;
  for (std::size_t i = 1; i <= n; ++i) length = static_cast<std::uint16_t>((length << 8) | p[i]);
  *count = static_cast<std::uint16_t>(n + 1);
  return length;
}

std::size_t Ber_EncodeLength(std::span<std::uint8_t> out, std::uint16_t length) {
  if (length < 128) {
    if (out.size() < 1) return 0;
    out[0] = static_cast<std::uint8_t>(length);
    return 1;
  }
  if (length < 256) {
    if (out.size() < 2) return 0;
    out[0] = 0x81;
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (out.size() < 3) return 0;
  out[0] = 0x82;
  out[1] = static_cast<std::uint8_t>(length >> 8);
  out[2] = static_cast<std::uint8_t>(length);
  return 3;
}

std::int32_t Ber_DecodeInteger(const std::uint8_t* p, std::size_t n) {
  if (n == 0 || n > 8) return 0;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc = (acc << 8) | p[i];
  // Sign extension for short values. For FF 80, sign is 0x8000 and acc 0xFF80, so the bits above
  // 0xFFFF are set and the result is -128. Four or more octets already fill acc, and the shift for
  // sign would not fit 32 bits beyond that.
  if (n < 4) {
    std::uint32_t sign = 1u << (8 * n - 1);
    if (acc & sign) acc |= ~((sign << 1) - 1);
  }
  return static_cast<std::int32_t>(acc);
}

std::size_t Ber_EncodeInteger(std::int64_t v, std::span<std::uint8_t> out, std::uint8_t tag) {
  std::size_t size;
  std::uint64_t pattern;
  if (tag == kBerInteger && v < 0) {
    size = negative_size(v);
    pattern = static_cast<std::uint64_t>(v);
  } else {
    // Masking gives the unsigned 32-bit value: -1 under Gauge32 becomes FFFFFFFF and is written as
    // 42 05 00 FF FF FF FF. The 64-bit pattern keeps the shift by 32 for that leading zero valid.
    pattern = static_cast<std::uint64_t>(v) & 0xFFFFFFFFu;
    size = unsigned_size(pattern);
  }
  if (out.size() < size + 2) return 0;
  out[0] = tag;
  out[1] = static_cast<std::uint8_t>(size);
  for (std::size_t i = 0; i < size; ++i) out[2 + i] = static_cast<std::uint8_t>(pattern >> (8 * (size - 1 - i)));
  return size + 2;
}

int Ber_SetOctets(const std::uint8_t* src, BerOctets& dst, std::uint16_t length) {
  std::uint16_t n = std::min<std::uint16_t>(length % 256, dst.capacity);
  // With nothing to copy memcpy is skipped, so src and dst.data may be null then.
  if (n) std::memcpy(dst.data, src, n);
  dst.length = n;
  return 1;
}

std::size_t Ber_EncodeOctets(const BerOctets& octets, std::span<std::uint8_t> out, std::uint8_t tag) {
  if (out.size() < 1) return 0;
  out[0] = tag;
  std::size_t header = Ber_EncodeLength(out.subspan(1), octets.length);
  // The tag and length may already be in `out` when this returns 0, so a failed call can leave it
  // partly written.
  if (!header || out.size() < 1 + header + octets.length) return 0;
  if (octets.length) std::memcpy(out.data() + 1 + header, octets.data, octets.length);
  return 1 + header + octets.length;
}

int Ber_DecodeOid(const std::uint8_t* p, BerOid& dst, std::size_t n) {
  if (n == 0) return 0;
  std::uint16_t count = 0;
  dst.arcs[count++] = p[0] / 40;
  dst.arcs[count++] = p[0] % 40;
  std::uint32_t acc = 0;
  for (std::size_t i = 1; i < n; ++i) {
    // A sub-identifier of more than 32 bits is no SNMP arc.
    if (acc > (0xFFFFFFFFu >> 7)) return 0;
    // Each octet adds seven bits, and a set top bit means more follow: 86 48 gives 6 * 128 + 72 =
    // 840.
    acc = (acc << 7) | (p[i] & 0x7F);
    if (p[i] & 0x80) continue;
    if (count >= kBerMaxArcs) return 0;
    dst.arcs[count++] = acc;
    acc = 0;
  }
  dst.count = count;
  return 1;
}

std::size_t Ber_EncodeOid(const BerOid& oid, std::span<std::uint8_t> out) {
  std::uint32_t arc0 = oid.count > 0 ? oid.arcs[0] : 0;
  // Short OIDs still get one content octet, with absent arcs taken as 0, so an empty OID is
  // written as 06 01 00.
  if (oid.count <= 2) {
    if (out.size() < 3) return 0;
    out[0] = kBerOid;
    out[1] = 1;
    out[2] = static_cast<std::uint8_t>(arc0 * 40 + (oid.count == 2 ? oid.arcs[1] : 0));
    return 3;
  }
  if (oid.count > kBerMaxArcs) return 0;
  // Computed in 64 bits because a large first arc would wrap in 32 and pass the check below:
  // 107374183 * 40 would come out as 24.
  std::uint64_t first = std::uint64_t{arc0} * 40 + oid.arcs[1];
  if (first >= 128) return 0;

  std::array<std::uint8_t, kBerMaxArcs * 5> content;
  std::size_t length = 0;
  content[length++] = static_cast<std::uint8_t>(first);
  for (std::size_t i = 2; i < oid.count; ++i) {
    std::uint32_t arc = oid.arcs[i];
    std::uint8_t groups[5];
    std::size_t g = 0;
    // Groups are collected lowest first and written in reverse, with the top bit set on all but
    // the last. The body runs at least once, so arc 0 still yields one octet.
    do {
      groups[g++] = static_cast<std::uint8_t>(arc & 0x7F);
      arc >>= 7;
    } while (arc);
    while (g > 1) content[length++] = static_cast<std::uint8_t>(groups[--g] | 0x80);
    content[length++] = groups[0];
  }

  std::size_t header = length <= 126 ? 2 : 4;
  if (out.size() < header + length) return 0;
  out[0] = kBerOid;
  if (header == 2) {
    out[1] = static_cast<std::uint8_t>(length);
  } else {
    out[1] = 0x82;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
  }
  std::memcpy(out.data() + header, content.data(), length);
  return header + length;
}

int Ber_DecodeValue(const std::uint8_t* p, BerValue& v, std::size_t n) {
  if (is_integer_tag(v.tag)) {
    v.integer = Ber_DecodeInteger(p, n);
    return 1;
  }
  switch (v.tag) {
    case kBerOctetString:
    case kBerIpAddress:
      // The clamp comes before the cast, which would otherwise wrap a size above 65535.
      return Ber_SetOctets(p, v.octets, static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)));
    case kBerOid:
      if (n > 255) return 0;
      return Ber_DecodeOid(p, v.oid, n);
    default:
      // Tags without a value succeed whatever n is; their content is not looked at.
      return is_empty_tag(v.tag) ? 1 : 0;
  }
}

std::size_t Ber_EncodeValue(const BerValue& v, std::span<std::uint8_t> out) {
  if (v.tag == kBerInteger) return Ber_EncodeInteger(v.integer, out, v.tag);
  // Unsigned values are held as signed 32 bits, so 3000000000 is stored as -1294967296 and turned
  // back here.
  if (is_integer_tag(v.tag)) return Ber_EncodeInteger(static_cast<std::uint32_t>(v.integer), out, v.tag);
  if (v.tag == kBerOctetString || v.tag == kBerSequence || v.tag == kBerIpAddress)
    return Ber_EncodeOctets(v.octets, out, v.tag);
  if (v.tag == kBerOid) return Ber_EncodeOid(v.oid, out);
  if (is_empty_tag(v.tag)) {
    if (out.size() < 2) return 0;
    out[0] = v.tag;
    out[1] = 0;
    return 2;
  }
  return 0;
}

bool Oid_PrefixEquals(const BerOid& oid, std::size_t n, std::span<const std::uint32_t> constant) {
  if (oid.count < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t expected = i < constant.size() ? constant[i] : 0;
    if (oid.arcs[i] != expected) return false;
  }
  return true;
}

int Ber_ReadElement(std::uint8_t* p, std::size_t available, BerElement& element) {
  if (available < 2) return 0;
  std::uint16_t count = 0;
  std::uint16_t length = Ber_DecodeLength(p + 1, available - 1, &count);
  if (count == 0) return 0;
  std::size_t header = 1 + static_cast<std::size_t>(count);
  // The subtraction cannot wrap, because the length octets were already checked against available
  // - 1. With 6 octets left, 30 05 fails: 5 exceeds 6 - 2.
  if (length > available - header) return 0;
  element.tag = p[0];
  element.content = p + header;
  element.length = length;
  element.size = header + length;
  return 1;
}

// Reading into a local leaves both the caller's element and the cursor untouched on failure, so
// another Take can be tried at the same place.
int BerReader::TakeAny(BerElement& element) {
  BerElement found;
  if (!Ber_ReadElement(pos_, left_, found)) return 0;
  element = found;
  pos_ += found.size;
  left_ -= found.size;
  return 1;
}

int BerReader::Take(std::uint8_t tag, BerElement& element, bool allow_empty) {
  if (left_ < 1 || pos_[0] != tag) return 0;
  BerElement found;
  if (!Ber_ReadElement(pos_, left_, found) || (found.length == 0 && !allow_empty)) return 0;
  element = found;
  pos_ += found.size;
  left_ -= found.size;
  return 1;
}

int BerReader::TakeInteger(std::int32_t& value) {
  BerElement element;
  if (!Take(kBerInteger, element)) return 0;
  value = Ber_DecodeInteger(element.content, element.length);
  return 1;
}

// Every Put and Close ends here, so this is the one place where room is checked and pos_ moves
// down towards 0.
void BerWriter::PutRaw(std::span<const std::uint8_t> octets) {
  if (failed_) return;
  if (octets.size() > pos_) {
    failed_ = true;
    return;
  }
  pos_ -= octets.size();
  if (!octets.empty()) std::memmove(buf_.data() + pos_, octets.data(), octets.size());
}

void BerWriter::PutInteger(std::int64_t v, std::uint8_t tag) {
  std::array<std::uint8_t, kBerMaxIntegerSize> scratch;
  PutRaw(std::span(scratch).first(Ber_EncodeInteger(v, scratch, tag)));
}

void BerWriter::PutOctets(const std::uint8_t* data, std::uint16_t length, std::uint8_t tag) {
  if (failed_) return;
  // The mark must be taken before the octets go in, as Close measures the content from it.
  std::size_t mark = Mark();
  PutRaw(std::span(data, length));
  Close(mark, tag);
}

void BerWriter::PutOid(const BerOid& oid) {
  std::array<std::uint8_t, kScratchSize> scratch;
  std::size_t n = Ber_EncodeOid(oid, scratch);
  if (n == 0) failed_ = true;
  PutRaw(std::span(scratch).first(n));
}

void BerWriter::PutValue(const BerValue& v) {
  // Octet strings bypass the scratch array, which is sized for an OID and could be too small for
  // them.
  if (v.tag == kBerOctetString || v.tag == kBerSequence || v.tag == kBerIpAddress) {
    PutOctets(v.octets.data, v.octets.length, v.tag);
    return;
  }
  std::array<std::uint8_t, kScratchSize> scratch;
  std::size_t n = Ber_EncodeValue(v, scratch);
  if (n == 0) failed_ = true;
  PutRaw(std::span(scratch).first(n));
}

// pos_ falls as content is added, so mark - pos_ is its length: mark 100 and pos_ 60 put 30 28 in
// front for a SEQUENCE. Fields therefore go in last to first, and inner elements are closed before
// outer ones.
void BerWriter::Close(std::size_t mark, std::uint8_t tag) {
  if (failed_) return;
  std::size_t length = mark - pos_;
  if (length > 0xFFFF) {
    failed_ = true;
    return;
  }
  std::array<std::uint8_t, 4> header;
  header[0] = tag;
  std::size_t n = Ber_EncodeLength(std::span(header).subspan(1), static_cast<std::uint16_t>(length));
  PutRaw(std::span(header).first(1 + n));
}

std::size_t BerWriter::Finish() {
  if (failed_) return 0;
  std::size_t length = buf_.size() - pos_;
  // The two ranges overlap when the message is longer than the free room before it, hence memmove.
  if (pos_) std::memmove(buf_.data(), buf_.data() + pos_, length);
  // The writer is empty again, so a second Finish returns 0 and later Puts fill the same buffer
  // from its end, where they can overwrite a message still in use. A failed writer stays failed.
  pos_ = buf_.size();
  return length;
}
