// The text form of agent.state: the alarm conditions of the sources with the
// time each began, on the boot clock (CLOCK_BOOTTIME, which never steps and
// counts suspended time) under the host's boot identity, and on the wall
// clock for display. Kept so a restart of the agent or a resume of the host
// does not forget a power failure. Pure functions over bytes and records;
// the alarm state module reads and writes the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/source_rules.h"

inline constexpr int kAlarmFileReactions = 5;
// The version written; version 1 (no boot identity, wall clock only) is
// still read, so such a file is told apart from a damaged one.
inline constexpr int kAlarmFileVersion = 2;
// Conditions older than this (seconds on the boot clock) are not restored.
inline constexpr std::int64_t kAlarmFileMaxAge = 3600;
// Far above the largest file the agent writes (32 sources): a larger file
// is damaged and is not read.
inline constexpr std::size_t kAlarmFileMaxSize = 65536;
// The longest boot identity kept (the kernel's is a 36-character UUID).
inline constexpr std::size_t kAlarmFileMaxBootId = 64;

// One source's saved alarm: its index and address in the source list, the
// flag bits that drive its conditions, and per reaction (power fail ..
// smart shutdown) when the condition began: the wall-clock second (for
// display) and the second of the boot clock, each 0 when not set.
struct AlarmFileSource {
  int index = 0;
  std::string address;
  std::array<std::uint32_t, kFamilyCount> flags{};
  std::array<std::int64_t, kAlarmFileReactions> since{};
  std::array<std::int64_t, kAlarmFileReactions> since_boot{};

  bool operator==(const AlarmFileSource&) const = default;
};

// A whole file: its version, the boot identity of the host when it was
// written ("" in version 1 and when the host had none to read), the sources.
struct AlarmFile {
  int version = kAlarmFileVersion;
  std::string boot_id;
  std::vector<AlarmFileSource> sources;

  bool operator==(const AlarmFile&) const = default;
};

// The file text. Version 2: "Version=2", "Boot=<identity>", one "Source="
// line per source (index, address, three flag words in hexadecimal, five
// wall-clock seconds, five boot-clock seconds), then "End". Version 1 (kept
// for tests of old files) has no "Boot=" line and no boot-clock seconds.
std::string AlarmFile_Format(const AlarmFile& file);

// Reads a file text. Returns false (and leaves `out` empty) for anything but
// a whole file in the form AlarmFile_Format writes: a missing or unknown
// version, a malformed boot identity, a malformed or repeated source, a
// condition with one of its two times and not the other, more than 32
// sources, or no "End" line (a file cut short).
bool AlarmFile_Parse(std::string_view text, AlarmFile& out);

// True when `text` can stand as a boot identity in the file: at most
// kAlarmFileMaxBootId characters of lower-case hexadecimal and '-'.
bool AlarmFile_ValidBootId(std::string_view text);

// True when a condition of the file began, on the boot clock, after
// `now_boot`: impossible within one boot, so the file is damaged.
bool AlarmFile_AheadOf(const AlarmFile& file, std::int64_t now_boot);

// What of a source saved in this boot may be restored when the boot clock
// reads `now_boot`: the conditions that began less than kAlarmFileMaxAge
// before it (and not after it), with only the flag bits of those
// conditions. Whether the file is of this boot is the caller's to decide.
AlarmFileSource AlarmFile_Restorable(const AlarmFileSource& saved, std::int64_t now_boot);

// The flag bits of `flags` that drive a condition set (non-zero) in `since`.
std::array<std::uint32_t, kFamilyCount> AlarmFile_ConditionFlags(
    const std::array<std::uint32_t, kFamilyCount>& flags, const std::array<std::int64_t, kAlarmFileReactions>& since);

// True when any condition is set.
bool AlarmFile_Any(const AlarmFileSource& source);
