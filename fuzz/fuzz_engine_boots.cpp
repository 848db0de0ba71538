// Feeds arbitrary bytes to the engine boots file reader; a value it accepts
// must be in range and come back unchanged through the writer, and the next
// start's count must grow or hold at the limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "snmp/engine_boots.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int boots = EngineBoots_Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (boots == -1) return 0;
  if (boots < 1 || boots > kEngineBootsMax) __builtin_trap();
  if (EngineBoots_Parse(EngineBoots_Format(static_cast<std::uint16_t>(boots))) != boots) __builtin_trap();
  std::uint16_t next = EngineBoots_Next(boots);
  if (next <= boots && boots != kEngineBootsMax) __builtin_trap();
  return 0;
}
