// The BER primitives: exact octets, round trips and malformed input.
#include "snmp/ber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoder that returns 0 yields an empty span and so an empty string here, which makes a
// failure visible in the comparison.
std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  // Two digits, the space and the terminating null fill this exactly.
  char t[4];
  for (auto x : b) {
    std::snprintf(t, sizeof t, "%02X ", x);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

std::string oid_text(const BerOid& oid) {
  std::string s;
  for (std::size_t i = 0; i < oid.count; ++i) {
    if (i) s += '.';
    s += std::to_string(oid.arcs[i]);
  }
  return s;
}

// The count is the number of octets the length field took up. It is what tells failure from a true
// zero: 0x80 gives length 0 with count 1, a cut-off field gives length 0 with count 0.
TEST(BerTest, DecodesLengths) {
  struct Case {
    Bytes in;
    std::uint16_t length;
    std::uint16_t count;
  } cases[] = {
      {{0x82, 0x01, 0x00}, 256, 3},
      {{0x81, 0x80}, 128, 2},
      {{0x05}, 5, 1},
      {{0x80}, 0, 1},                          // indefinite form: zero length
      {{0x83, 0x01, 0x02, 0x03}, 0x0203, 4},   // a third octet shifts the first out
      {{0x82, 0x01}, 0, 0},                    // length octets past the end
      {{0x81}, 0, 0},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    // The odd start value shows that the count is also written on failure.
    std::uint16_t count = 99;
    EXPECT_EQ(Ber_DecodeLength(c.in.data(), c.in.size(), &count), c.length) << hex(c.in);
    EXPECT_EQ(count, c.count) << hex(c.in);
  }
}

TEST(BerTest, EncodesLengths) {
  struct Case {
    std::uint16_t length;
    Bytes out;
  } cases[] = {
      {127, {0x7F}}, {128, {0x81, 0x80}}, {255, {0x81, 0xFF}}, {256, {0x82, 0x01, 0x00}}, {0, {0x00}},
  };
  for (const auto& c : cases) {
    // Three octets hold the longest form a 16-bit length needs, 0x82 and two more.
    std::uint8_t out[3];
    std::size_t n = Ber_EncodeLength(out, c.length);
    EXPECT_EQ(hex(std::span(out, n)), hex(c.out)) << c.length;
  }
  std::uint8_t small[2];
  EXPECT_EQ(Ber_EncodeLength(small, 256), 0u);
}

// The first octet carries the sign, so FF 7F is -129 while 00 FF is 255. Up to eight octets are
// accepted; nine give 0, which a caller cannot tell from a real zero.
TEST(BerTest, DecodesIntegers) {
  struct Case {
    Bytes in;
    std::int32_t value;
  } cases[] = {
      {{0xFF}, -1},
      {{0x00, 0xFF}, 255},
      {{0xFF, 0x7F}, -129},
      {{0x80, 0x00, 0x00, 0x00}, INT32_MIN},
      {{0x7F}, 127},
      {{0x80, 0x00, 0x00}, -8388608},
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF}, -1},  // five octets keep the low 32 bits
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x05060708},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},  // nine octets
  };
  for (const auto& c : cases) EXPECT_EQ(Ber_DecodeInteger(c.in.data(), c.in.size()), c.value) << hex(c.in);
}

// The exact widths are pinned, also where a shorter form would decode to the same value: -128
// takes FF 80, and -32768 takes three octets. The unsigned types get a leading 00 once the top bit
// is set, so 4294967295 has five content octets. A Gauge32 of -1 is written as that same unsigned
// number.
TEST(BerTest, EncodesIntegers) {
  struct Case {
    std::int64_t value;
    std::uint8_t tag;
    Bytes out;
  } cases[] = {
      {-1, kBerInteger, {0x02, 0x01, 0xFF}},
      {-127, kBerInteger, {0x02, 0x01, 0x81}},
      {-128, kBerInteger, {0x02, 0x02, 0xFF, 0x80}},
      {-32768, kBerInteger, {0x02, 0x03, 0xFF, 0x80, 0x00}},
      {127, kBerInteger, {0x02, 0x01, 0x7F}},
      {128, kBerInteger, {0x02, 0x02, 0x00, 0x80}},
      {0, kBerInteger, {0x02, 0x01, 0x00}},
      {INT32_MIN, kBerInteger, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
      {INT32_MAX, kBerInteger, {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {4294967295, kBerTimeTicks, {0x43, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {2147483648, kBerCounter32, {0x41, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {-1, kBerGauge32, {0x42, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kBerMaxIntegerSize];
    std::size_t n = Ber_EncodeInteger(c.value, out, c.tag);
    EXPECT_EQ(hex(std::span(out, n)), hex(c.out)) << c.value;
  }
  std::uint8_t small[3];
  // 128 needs four octets with its tag and length (02 02 00 80), one more than there is room for.
  EXPECT_EQ(Ber_EncodeInteger(128, small, kBerInteger), 0u);
}

// The first octet holds two arcs as 40 * first + second: 0x2B is 43, hence 1.3. Later arcs are
// base 128 with the top bit set on all but their last octet: 86 8D 0D is 6 * 16384 + 13 * 128 + 13
// = 99981.
TEST(BerTest, DecodesOids) {
  struct Case {
    Bytes in;
    int ok;
    std::string arcs;
  } cases[] = {
      {{0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00}, 1, "1.3.6.1.2.1.1.3.0"},
      {{0x2B, 0x86, 0x8D, 0x0D}, 1, "1.3.99981"},
      {{0x2B, 0x06, 0x01, 0x86}, 1, "1.3.6.1"},  // incomplete last arc is dropped
      {{0x78}, 1, "3.0"},
      {{0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 1, "1.3.4294967295"},
      {{0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}, 0, ""},  // 2^32 does not fit an arc
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    std::uint32_t arcs[kBerMaxArcs];
    // The BerOid only points at its arcs, so the caller supplies the storage before decoding.
    BerOid oid{0, arcs};
    ASSERT_EQ(Ber_DecodeOid(c.in.data(), oid, c.in.size()), c.ok) << hex(c.in);
    if (c.ok) {
      EXPECT_EQ(oid_text(oid), c.arcs) << hex(c.in);
    }
  }
}

TEST(BerTest, OidsOfMoreThan128ArcsAreRejected) {
  for (std::size_t arcs_wanted : {128u, 129u}) {
    // The first octet stands for two arcs and each further one for a single arc, so 128 arcs take
    // 127 octets.
    Bytes in(arcs_wanted - 1, 0x01);
    in[0] = 0x2B;
    std::uint32_t arcs[kBerMaxArcs];
    BerOid oid{0, arcs};
    EXPECT_EQ(Ber_DecodeOid(in.data(), oid, in.size()), arcs_wanted <= 128 ? 1 : 0) << arcs_wanted;
    if (arcs_wanted == 128) {
      EXPECT_EQ(oid.count, 128);
    }
  }
}

TEST(BerTest, EncodesOids) {
  // 3725 is 29 * 128 + 13, giving 9D 0D, and 200 is 128 + 72, giving 81 48.
  std::uint32_t agent[] = {1, 3, 6, 1, 4, 1, 3725, 2, 200, 1, 1, 0};
  std::uint8_t out[700];
  std::size_t n = Ber_EncodeOid(BerOid{12, agent}, out);
  EXPECT_EQ(hex(std::span(out, n)), "06 0D 2B 06 01 04 01 9D 0D 02 81 48 01 01 00");

  std::uint32_t two[] = {1, 3};
  EXPECT_EQ(hex(std::span(out, Ber_EncodeOid(BerOid{2, two}, out))), "06 01 2B");
  // The count decides, not the array: with one arc the second is taken as 0, and 40 * 1 is 0x28.
  EXPECT_EQ(hex(std::span(out, Ber_EncodeOid(BerOid{1, two}, out))), "06 01 28");

  // 3 * 40 + 8 is 128, which no longer fits the seven bits of a single octet.
  std::uint32_t bad[] = {3, 8, 1};
  EXPECT_EQ(Ber_EncodeOid(BerOid{3, bad}, out), 0u);
}

// OIDs leave the short length form one step earlier than Ber_EncodeLength, which still writes 127
// as 7F.
TEST(BerTest, LongOidContentUsesTheTwoOctetLengthFrom127) {
  struct Case {
    std::size_t content;
    std::string header;
  } cases[] = {{126, "06 7E"}, {127, "06 82 00 7F"}};
  for (const auto& c : cases) {
    // 1.3 in the first octet, then one octet per arc.
    std::vector<std::uint32_t> arcs(c.content + 1, 5);
    arcs[0] = 1;
    arcs[1] = 3;
    std::uint8_t out[700];
    std::size_t n = Ber_EncodeOid(BerOid{static_cast<std::uint16_t>(arcs.size()), arcs.data()}, out);
    // The tag plus either one length octet or three.
    std::size_t header = c.content <= 126 ? 2 : 4;
    ASSERT_EQ(n, c.content + header) << c.content;
    EXPECT_EQ(hex(std::span(out, header)), c.header);
  }
}

// Encodes, decodes and encodes again, so comparing two hex strings covers each kind of value. The
// Gauge32 of -1 survives because decoding its five octets keeps the low 32 bits, which are -1
// again.
TEST(BerTest, ValuesRoundTrip) {
  std::uint8_t text[] = {'a', 'b', 'c'};
  std::uint32_t arcs[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
  std::uint8_t ip[] = {127, 0, 0, 1};
  struct Case {
    BerValue v;
    std::string encoded;
  } cases[] = {
      {{kBerInteger, -5, {}, {}}, "02 01 FB"},
      {{kBerGauge32, -1, {}, {}}, "42 05 00 FF FF FF FF"},
      {{kBerTimeTicks, 100, {}, {}}, "43 01 64"},
      {{kBerOctetString, 0, {text, 3, 3}, {}}, "04 03 61 62 63"},
      {{kBerIpAddress, 0, {ip, 4, 4}, {}}, "40 04 7F 00 00 01"},
      {{kBerOid, 0, {}, {9, arcs}}, "06 08 2B 06 01 02 01 01 03 00"},
      {{kBerNull, 0, {}, {}}, "05 00"},
      {{kBerEndOfMibView, 0, {}, {}}, "82 00"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[64];
    std::size_t n = Ber_EncodeValue(c.v, out);
    ASSERT_EQ(hex(std::span(out, n)), c.encoded);

    std::uint8_t buf[32];
    std::uint32_t back_arcs[kBerMaxArcs];
    BerValue back;
    // The decoder is given the tag and the buffers beforehand, since it sees the content octets
    // only.
    back.tag = out[0];
    back.octets = {buf, 0, sizeof buf};
    back.oid = {0, back_arcs};
    // Skipping two octets is right only while the length fits one octet, as it does for these
    // short values.
    ASSERT_EQ(Ber_DecodeValue(out + 2, back, out[1]), 1) << c.encoded;
    std::uint8_t again[64];
    EXPECT_EQ(hex(std::span(again, Ber_EncodeValue(back, again))), c.encoded);
  }
  BerValue unknown;
  unknown.tag = 0x44;
  std::uint8_t out[8];
  EXPECT_EQ(Ber_EncodeValue(unknown, out), 0u);
  EXPECT_EQ(Ber_DecodeValue(out, unknown, 1), 0);
}

TEST(BerTest, SetOctetsStaysInsideItsBuffer) {
  std::uint8_t src[300];
  for (int i = 0; i < 300; ++i) src[i] = static_cast<std::uint8_t>(i);
  std::uint8_t dst[34] = {};
  // The buffer lies between two guard octets. Copying one octet too many would put src[32], which
  // is 32, into dst[33].
  BerOctets octets{dst + 1, 0, 32};
  Ber_SetOctets(src, octets, 40);
  EXPECT_EQ(octets.length, 32);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[33], 0);
  Ber_SetOctets(src, octets, 257);  // length modulo 256
  EXPECT_EQ(octets.length, 1);
}

// The prefix has eight arcs but nine are compared, so the missing one counts as 0. The OID itself
// gets no such extension: with eight arcs it fails a comparison over nine.
TEST(BerTest, OidPrefixComparesOverTrailingZeros) {
  static constexpr std::uint32_t kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3};
  std::uint32_t arcs[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
  EXPECT_TRUE(Oid_PrefixEquals(BerOid{9, arcs}, 9, kSysUpTime));
  EXPECT_FALSE(Oid_PrefixEquals(BerOid{8, arcs}, 9, kSysUpTime));
  arcs[8] = 1;
  EXPECT_FALSE(Oid_PrefixEquals(BerOid{9, arcs}, 9, kSysUpTime));
  EXPECT_TRUE(Oid_PrefixEquals(BerOid{9, arcs}, 8, kSysUpTime));
}

// The limit is separate from the vector, so an element can be cut short by its container although
// its octets exist in memory. In the last case FF FF 00 01 leaves 0x0001 in 16 bits, a length of
// 1.
TEST(BerTest, ReaderRejectsElementsRunningPastTheirContainer) {
  struct Case {
    Bytes in;
    std::size_t limit;  // octets the reader may see
    int ok;
  } cases[] = {
      {{0x02, 0x01, 0x05}, 3, 1},
      {{0x02, 0x02, 0x05}, 3, 0},              // content past the end
      {{0x02, 0x01, 0x05}, 2, 0},              // the container ends before the content
      {{0x02, 0x82, 0x00}, 3, 0},              // length octets past the end
      {{0x02, 0x00}, 2, 0},                    // empty INTEGER
      {{0x04, 0x01, 0x05}, 3, 0},              // wrong tag
      {{0x02}, 1, 0},
      {{0x02, 0x84, 0xFF, 0xFF, 0x00, 0x01, 0x07}, 7, 1},  // long form, 16-bit accumulation
  };
  for (auto& c : cases) {
    BerReader reader(c.in.data(), c.limit);
    std::int32_t v = 0;
    EXPECT_EQ(reader.TakeInteger(v), c.ok) << hex(c.in);
    EXPECT_EQ(reader.left(), c.ok ? 0u : c.limit) << "the cursor moves only on success: " << hex(c.in);
  }
}

// Each field goes in front of those already written, so the calls run in reverse of the encoding:
// value before OID, bindings before community. Close wraps what was put since its mark, when the
// length is known, so inner sequences must be closed first. Here 4 + 4 octets give 30 08, those 10
// give 30 0A, and 12 + 5 + 3 give 30 14.
TEST(BerTest, WriterBuildsBackToFront) {
  std::uint8_t buffer[64];
  BerWriter w(buffer);
  std::size_t message = w.Mark();
  std::size_t bindings = w.Mark();
  std::size_t binding = w.Mark();
  w.PutInteger(-128);
  std::uint32_t arcs[] = {1, 3, 6};
  w.PutOid(BerOid{3, arcs});
  w.Close(binding, kBerSequence);
  w.Close(bindings, kBerSequence);
  const std::uint8_t community[] = {'p', 'u', 'b'};
  w.PutOctets(community, 3);
  w.PutInteger(0);
  w.Close(message, kBerSequence);
  std::size_t n = w.Finish();
  EXPECT_EQ(hex(std::span(buffer, n)),
            "30 14 02 01 00 04 03 70 75 62 30 0A 30 08 06 02 2B 06 02 02 FF 80");

  // The first string takes five of the eight octets and the second no longer fits. The failure
  // persists through Close to Finish, so a caller can check once at the end.
  std::uint8_t tiny[8];
  BerWriter small(tiny);
  std::size_t mark = small.Mark();
  small.PutOctets(community, 3);
  small.PutOctets(community, 3);
  small.Close(mark, kBerSequence);
  EXPECT_TRUE(small.failed());
  EXPECT_EQ(small.Finish(), 0u);
}

}  // namespace
