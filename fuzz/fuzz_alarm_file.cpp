// Feeds arbitrary bytes to the alarm state file reader: what it accepts must
// come back unchanged through the writer, and what a restore would take of
// it must stay within what was saved.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/alarm_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<AlarmFileSource> sources;
  if (!AlarmFile_Parse(std::string_view(reinterpret_cast<const char*>(data), size), sources)) {
    if (!sources.empty()) __builtin_trap();
    return 0;
  }
  std::vector<AlarmFileSource> again;
  if (!AlarmFile_Parse(AlarmFile_Format(sources), again) || again != sources) __builtin_trap();
  for (const AlarmFileSource& s : sources) {
    AlarmFileSource kept = AlarmFile_Restorable(s, INT64_C(1) << 39, 0);
    for (std::size_t f = 0; f < kept.flags.size(); ++f)
      if (kept.flags[f] & ~s.flags[f]) __builtin_trap();
  }
  return 0;
}
