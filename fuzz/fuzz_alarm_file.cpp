// Feeds arbitrary bytes to the alarm state file reader: what it accepts must
// come back unchanged through the writer, its boot identity must be one the
// writer may write, and what a restore would take of it at any reading of
// the boot clock must stay within what was saved and never lie ahead of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/alarm_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AlarmFile file;
  if (!AlarmFile_Parse(std::string_view(reinterpret_cast<const char*>(data), size), file)) {
    if (!(file == AlarmFile{})) __builtin_trap();
    return 0;
  }
  AlarmFile again;
  if (!AlarmFile_Parse(AlarmFile_Format(file), again) || !(again == file)) __builtin_trap();
  if (!AlarmFile_ValidBootId(file.boot_id) || (file.version < 2 && !file.boot_id.empty())) __builtin_trap();
  // The boot clock read from the first condition's time: just before it, at
  // it, and far past it.
  std::int64_t first = 0;
  for (const AlarmFileSource& s : file.sources)
    for (std::int64_t since : s.since_boot)
      if (since && !first) first = since;
  for (std::int64_t now_boot : {first - 1, first, first + kAlarmFileMaxAge, INT64_C(1) << 41}) {
    bool ahead = AlarmFile_AheadOf(file, now_boot);
    bool any_ahead = false;
    for (const AlarmFileSource& s : file.sources) {
      AlarmFileSource kept = AlarmFile_Restorable(s, now_boot);
      for (std::size_t f = 0; f < kept.flags.size(); ++f)
        if (kept.flags[f] & ~s.flags[f]) __builtin_trap();
      for (std::size_t k = 0; k < kept.since_boot.size(); ++k) {
        if (s.since_boot[k] > now_boot) any_ahead = true;
        if (!kept.since_boot[k]) {
          if (kept.since[k]) __builtin_trap();  // a condition not restored keeps no time
          continue;
        }
        if (kept.since_boot[k] > now_boot || now_boot - kept.since_boot[k] >= kAlarmFileMaxAge) __builtin_trap();
        if (kept.since_boot[k] != s.since_boot[k] || kept.since[k] != s.since[k]) __builtin_trap();
      }
    }
    if (ahead != any_ahead) __builtin_trap();
  }
  return 0;
}
