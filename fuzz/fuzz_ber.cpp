// Feeds arbitrary bytes to the BER primitives: length, INTEGER, OID and
// value decoding, and walks the input as nested elements with the bounded
// reader; every decoded OID is encoded again.
#include <cstdint>
#include <cstring>
#include <memory>

#include "snmp/ber.h"

namespace {

void walk(std::uint8_t* p, std::size_t n, int depth) {
  BerReader reader(p, n);
  BerElement e;
  while (reader.TakeAny(e)) {
    std::uint32_t arcs[kBerMaxArcs];
    std::uint8_t text[32];
    BerValue v;
    v.tag = e.tag;
    v.oid = {0, arcs};
    v.octets = {text, 0, sizeof text};
    if (Ber_DecodeValue(e.content, v, e.length)) {
      std::uint8_t out[700];
      Ber_EncodeValue(v, out);
    }
    if ((e.tag & 0x20) && depth < 16) walk(e.content, e.length, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  std::uint16_t count = 0;
  Ber_DecodeLength(copy.get(), size, &count);
  Ber_DecodeInteger(copy.get(), size);
  walk(copy.get(), size, 0);
  return 0;
}
