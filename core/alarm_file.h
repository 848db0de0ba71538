// The text form of agent.state: the alarm conditions of the sources with the
// wall-clock time each began, kept so a restart of the agent or a resume of
// the host does not forget a power failure. Pure functions over bytes and
// records; the alarm state module reads and writes the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/source_rules.h"

inline constexpr int kAlarmFileReactions = 5;
// Conditions older than this are not restored.
inline constexpr std::int64_t kAlarmFileMaxAge = 3600;

// One source's saved alarm: its index and address in the source list, the
// flag bits that drive its conditions, and per reaction (power fail ..
// smart shutdown) the wall-clock second the condition began, 0 when not set.
struct AlarmFileSource {
  int index = 0;
  std::string address;
  std::array<std::uint32_t, kFamilyCount> flags{};
  std::array<std::int64_t, kAlarmFileReactions> since{};

  bool operator==(const AlarmFileSource&) const = default;
};

// The file text: "Version=1", one "Source=" line per source, then "End".
std::string AlarmFile_Format(const std::vector<AlarmFileSource>& sources);

// Reads a file text. Returns false (and leaves `out` empty) for anything but
// a whole file in the form AlarmFile_Format writes: a missing or other
// version, a malformed or repeated source, more than 32 sources, or no
// "End" line (a file cut short).
bool AlarmFile_Parse(std::string_view text, std::vector<AlarmFileSource>& out);

// What of a saved source may be restored at wall-clock second `now`: the
// conditions that began within kAlarmFileMaxAge and not before `not_before`
// (the host's boot: a condition from before the host went down may have
// ended unheard), with only the flag bits of those conditions. A condition
// dated after now (the clock was set back) counts as begun now.
AlarmFileSource AlarmFile_Restorable(const AlarmFileSource& saved, std::int64_t now, std::int64_t not_before);

// The flag bits of `flags` that drive a condition set in `since`.
std::array<std::uint32_t, kFamilyCount> AlarmFile_ConditionFlags(
    const std::array<std::uint32_t, kFamilyCount>& flags, const std::array<std::int64_t, kAlarmFileReactions>& since);

// True when any condition is set.
bool AlarmFile_Any(const AlarmFileSource& source);
