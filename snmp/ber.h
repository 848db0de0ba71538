// The BER codec for the subset of ASN.1 that SNMP v1, v2c and v3 messages
// use: length octets, INTEGER-like, OCTET STRING-like and OBJECT IDENTIFIER
// elements, the value of a variable binding, a bounded element reader for the
// message parsers and a back-to-front writer for building messages. Every
// operation works on caller-supplied memory; nothing allocates. Decoders take
// the number of octets that remain, so they never read outside the datagram
// or the element that contains them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Identifier octets of the elements SNMP uses.
inline constexpr std::uint8_t kBerInteger = 0x02;
inline constexpr std::uint8_t kBerOctetString = 0x04;
inline constexpr std::uint8_t kBerNull = 0x05;
inline constexpr std::uint8_t kBerOid = 0x06;
inline constexpr std::uint8_t kBerSequence = 0x30;
inline constexpr std::uint8_t kBerIpAddress = 0x40;
inline constexpr std::uint8_t kBerCounter32 = 0x41;
inline constexpr std::uint8_t kBerGauge32 = 0x42;
inline constexpr std::uint8_t kBerTimeTicks = 0x43;
inline constexpr std::uint8_t kBerNoSuchObject = 0x80;
inline constexpr std::uint8_t kBerNoSuchInstance = 0x81;
inline constexpr std::uint8_t kBerEndOfMibView = 0x82;
inline constexpr std::uint8_t kBerGetRequest = 0xA0;
inline constexpr std::uint8_t kBerGetNextRequest = 0xA1;
inline constexpr std::uint8_t kBerResponse = 0xA2;
inline constexpr std::uint8_t kBerSetRequest = 0xA3;
inline constexpr std::uint8_t kBerTrap = 0xA4;
inline constexpr std::uint8_t kBerGetBulkRequest = 0xA5;
inline constexpr std::uint8_t kBerInformRequest = 0xA6;
inline constexpr std::uint8_t kBerSnmpV2Trap = 0xA7;
inline constexpr std::uint8_t kBerReport = 0xA8;

// Room of every arc array: no OID of more than 128 arcs is produced.
inline constexpr std::size_t kBerMaxArcs = 128;
// Longest INTEGER-like element written: tag, length and 5 content octets.
inline constexpr std::size_t kBerMaxIntegerSize = 7;

// A byte string that the record does not own. Decoding copies into the
// buffer `data` already points at, never more than `capacity` octets.
struct BerOctets {
  std::uint8_t* data = nullptr;
  std::uint16_t length = 0;
  std::uint16_t capacity = 0;
};

// An object identifier: `count` arcs in a caller-owned array with room for
// kBerMaxArcs arcs.
struct BerOid {
  std::uint16_t count = 0;
  std::uint32_t* arcs = nullptr;
};

// The value of a variable binding. Which member is meaningful depends on
// the tag: integer (0x02, 0x41, 0x42, 0x43), octets (0x04, 0x40, and 0x30
// for a prepared SEQUENCE copied raw), oid (0x06), none (0x05, 0x80-0x82).
struct BerValue {
  std::uint8_t tag = kBerNull;
  std::int32_t integer = 0;  // unsigned tags keep their 32-bit pattern
  BerOctets octets;
  BerOid oid;
};

// Decodes the length octets at p, of which `available` octets may be read.
// Stores the number of length octets in *count and returns the length. A
// long form accumulates in 16 bits (later octets shift earlier ones out); the
// indefinite form 0x80 yields 0. When the length octets do not fit into
// `available`, *count is 0 and the result 0.
std::uint16_t Ber_DecodeLength(const std::uint8_t* p, std::size_t available, std::uint16_t* count);

// Writes the length in 1, 2 or 3 octets (short, 0x81 nn, 0x82 hh ll).
// Returns the octets written, or 0 when `out` is too small.
std::size_t Ber_EncodeLength(std::span<std::uint8_t> out, std::uint16_t length);

// The signed 32-bit value of n content octets, big-endian; 1 to 3 octets are
// sign-extended, 5 to 8 keep their low 32 bits as they are, more than 8 (and
// 0) give 0.
std::int32_t Ber_DecodeInteger(const std::uint8_t* p, std::size_t n);

// Writes tag, one length octet and the content of v. With tag 0x02 a
// negative v takes 1 to 4 octets (-128 is FF 80, -32768 is FF 80 00); a
// non-negative v takes the minimal form, up to 5 octets for values from
// 2^31 to 2^32-1. Other tags take negative values as unsigned 32 bits.
// Returns the octets written (at most 7), or 0 when `out` is too small.
std::size_t Ber_EncodeInteger(std::int64_t v, std::span<std::uint8_t> out, std::uint8_t tag);

// Copies (length modulo 256) octets from src into dst's buffer, cut to its
// capacity, and sets dst's length. Returns 1.
int Ber_SetOctets(const std::uint8_t* src, BerOctets& dst, std::uint16_t length);

// Writes tag, length and the octets. Returns the octets written, or 0 when
// `out` is too small.
std::size_t Ber_EncodeOctets(const BerOctets& octets, std::span<std::uint8_t> out, std::uint8_t tag);

// Decodes n content octets into dst's arc array. The first octet gives the
// first two arcs (b / 40, b % 40); an incomplete last sub-identifier is
// ignored. Returns 1, or 0 when n is 0, the OID would exceed 128 arcs, or a
// sub-identifier does not fit into 32 bits.
int Ber_DecodeOid(const std::uint8_t* p, BerOid& dst, std::size_t n);

// Writes the OBJECT IDENTIFIER element (06 L content, or 06 82 hh ll content
// when the content has 127 octets or more). Returns the octets written, or 0
// when the first two arcs give 128 or more or `out` is too small.
std::size_t Ber_EncodeOid(const BerOid& oid, std::span<std::uint8_t> out);

// Decodes n content octets by the tag already stored in v. Returns 1, or 0
// for an unsupported tag or bad content (OID content over 255 octets).
int Ber_DecodeValue(const std::uint8_t* p, BerValue& v, std::size_t n);

// Writes the element of v by its tag. Returns the octets written, or 0 for
// an unsupported tag or when `out` is too small.
std::size_t Ber_EncodeValue(const BerValue& v, std::span<std::uint8_t> out);

// True when the OID has at least n arcs and its first n equal the constant;
// arcs past the end of the constant compare as 0 (so 1.3.6.1.2.1.1.3 over 9
// arcs means sysUpTime.0).
bool Oid_PrefixEquals(const BerOid& oid, std::size_t n, std::span<const std::uint32_t> constant);

// One element found by Ber_ReadElement: its tag, content and whole size
// (tag, length octets and content).
struct BerElement {
  std::uint8_t tag = 0;
  std::uint8_t* content = nullptr;
  std::uint16_t length = 0;
  std::size_t size = 0;
};

// Reads the element header at p, where `available` octets remain in the
// enclosing element. Returns 1 when the tag, the length octets and the whole
// content lie inside `available`, 0 otherwise.
int Ber_ReadElement(std::uint8_t* p, std::size_t available, BerElement& element);

// A cursor over the octets still unread inside one element or datagram.
// Each Take checks the tag first and moves the cursor only after the whole
// element has been validated.
class BerReader {
 public:
  BerReader(std::uint8_t* p, std::size_t length) : pos_(p), left_(length) {}
  // Takes the next element if it has the tag and a non-zero length (or any
  // length with allow_empty).
  int Take(std::uint8_t tag, BerElement& element, bool allow_empty = false);
  // Takes the next element whatever its tag (zero length allowed).
  int TakeAny(BerElement& element);
  // Takes a non-empty INTEGER and decodes it.
  int TakeInteger(std::int32_t& value);
  std::size_t left() const { return left_; }
  std::uint8_t* pos() const { return pos_; }

 private:
  std::uint8_t* pos_;
  std::size_t left_;
};

// Builds a message back to front in a fixed buffer: primitive elements are
// put in front of what is already built, constructed elements are closed
// after their contents. Once the buffer would overflow the writer is failed
// and every later call does nothing.
class BerWriter {
 public:
  explicit BerWriter(std::span<std::uint8_t> buffer) : buf_(buffer), pos_(buffer.size()) {}
  // Position marking the end of a constructed element's contents.
  std::size_t Mark() const { return pos_; }
  // Puts raw octets in front.
  void PutRaw(std::span<const std::uint8_t> octets);
  void PutInteger(std::int64_t v, std::uint8_t tag = kBerInteger);
  void PutOctets(const std::uint8_t* data, std::uint16_t length, std::uint8_t tag = kBerOctetString);
  void PutOid(const BerOid& oid);
  void PutValue(const BerValue& v);
  // Closes the element whose contents were built since `mark`: puts the
  // length and then the tag in front.
  void Close(std::size_t mark, std::uint8_t tag);
  bool failed() const { return failed_; }
  // Moves the built octets to the start of the buffer; returns their count,
  // or 0 when the writer failed.
  std::size_t Finish();

 private:
  std::span<std::uint8_t> buf_;
  std::size_t pos_;
  bool failed_ = false;
};
