// agent.state text: line based, every field checked before it is taken, so
// a damaged or foreign file is refused as a whole rather than half applied.
#include "core/alarm_file.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Converts alarm records to text and back, and decides which saved conditions still count.
// Formatting writes the version line first, then the boot identity in version 2, then the sources
// and a closing line; parsing accepts them in that order only. The parser splits lines, and the
// helpers below split a source line into fields and check each one. The last functions work on
// parsed records: one looks for times ahead of the clock, another drops aged conditions and the
// flags belonging to them. No state is kept between calls.
constexpr int kMaxSavedSources = 32;
constexpr std::size_t kMaxAddress = 45;
constexpr std::int64_t kMaxSince = INT64_C(1) << 40;

// Takes the next space-separated field of `line`.
bool next_field(std::string_view& line, std::string_view& field) {
  // Two spaces in a row give an empty field, which counts as a failure just like a line that has
  // run out.
  if (line.empty()) return false;
  std::size_t space = line.find(' ');
  field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return !field.empty();
}

bool parse_decimal(std::string_view text, std::int64_t max, std::int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // overflow. With max 31, "32" becomes 3, then 32, and is refused.
    if (value > max) return false;
  }
  return true;
}

bool parse_hex(std::string_view text, std::uint32_t& value) {
  // Eight digits of four bits fill the word exactly, so the shift below never pushes a set bit
  // out.
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

bool parse_source(std::string_view line, int version, AlarmFileSource& source) {
  std::string_view field;
  std::int64_t number = 0;
  // The limit of 31 also keeps the caller's shift by this index within a 32-bit word.
  if (!next_field(line, field) || !parse_decimal(field, kMaxSavedSources - 1, number)) return false;
  source.index = static_cast<int>(number);
  if (!next_field(line, field) || field.size() > kMaxAddress) return false;
  for (char c : field)
    if (!address_char(c)) return false;
  source.address.assign(field);
  for (std::uint32_t& word : source.flags)
    if (!next_field(line, field) || !parse_hex(field, word)) return false;
  for (std::int64_t& since : source.since)
    if (!next_field(line, field) || !parse_decimal(field, kMaxSince, since)) return false;
  if (version >= 2) {
    for (std::int64_t& since : source.since_boot)
      if (!next_field(line, field) || !parse_decimal(field, kMaxSince, since)) return false;
    // Both times of a condition are written together, or neither.
    for (std::size_t k = 0; k < source.since.size(); ++k)
      if ((source.since[k] == 0) != (source.since_boot[k] == 0)) return false;
  }
  // Leftover fields refuse the line, so version 2 times under a version 1 header do not pass.
  return line.empty();
}

}  // namespace

std::string AlarmFile_Format(const AlarmFile& file) {
  const bool booted = file.version >= 2;
  std::string text = booted ? "Version=2\nBoot=" + file.boot_id + "\n" : "Version=1\n";
  for (const AlarmFileSource& s : file.sources) {
    // The fixed part needs at most 91 characters, as the precision cuts the address at 45, the
    // same limit the parser applies.
    char line[256];
    std::snprintf(line, sizeof line, "Source=%d %.45s %08" PRIx32 " %08" PRIx32 " %08" PRIx32, s.index,
                  s.address.c_str(), s.flags[0], s.flags[1], s.flags[2]);
    text += line;
    for (std::int64_t since : s.since) {
      std::snprintf(line, sizeof line, " %" PRId64, since);
      text += line;
    }
    if (booted) {
      for (std::int64_t since : s.since_boot) {
        std::snprintf(line, sizeof line, " %" PRId64, since);
        text += line;
      }
    }
    text += '\n';
  }
  text += "End\n";
  return text;
}

bool AlarmFile_Parse(std::string_view text, AlarmFile& out) {
  out = AlarmFile{};
  AlarmFile file;
  // Zero marks that the version line has not been read yet.
  file.version = 0;
  bool booted = false, ended = false;
  std::uint32_t indices = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends, the last one too
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (ended) return false;
    if (file.version == 0) {
      if (line == "Version=1") file.version = 1;
      else if (line == "Version=2") file.version = 2;
      else return false;
    } else if (file.version >= 2 && !booted) {
      if (!line.starts_with("Boot=") || !AlarmFile_ValidBootId(line.substr(5))) return false;
      file.boot_id.assign(line.substr(5));
      booted = true;
    } else if (line == "End") {
      ended = true;
    } else if (line.starts_with("Source=")) {
      AlarmFileSource source;
      if (file.sources.size() >= kMaxSavedSources || !parse_source(line.substr(7), file.version, source)) return false;
      // One bit per index finds repeats: index 3 sets bit value 8, and a second source with index
      // 3 meets it.
      if (indices & (1u << source.index)) return false;
      indices |= 1u << source.index;
      file.sources.push_back(std::move(source));
    } else {
      return false;
    }
  }
  // Empty text also ends here, since the loop never ran.
  if (!ended) return false;
  // The caller's record is filled only now, so every earlier return leaves it empty.
  out = std::move(file);
  return true;
}

bool AlarmFile_ValidBootId(std::string_view text) {
  if (text.size() > kAlarmFileMaxBootId) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

bool AlarmFile_AheadOf(const AlarmFile& file, std::int64_t now_boot) {
  for (const AlarmFileSource& source : file.sources)
    for (std::int64_t since : source.since_boot)
      if (since > now_boot) return true;
  return false;
}

AlarmFileSource AlarmFile_Restorable(const AlarmFileSource& saved, std::int64_t now_boot) {
  AlarmFileSource kept = saved;
  for (std::size_t k = 0; k < kept.since_boot.size(); ++k) {
    std::int64_t since = saved.since_boot[k];
    // With the clock at 5000, a start at 1401 is 3599 seconds old and stays, while 1400 is
    // dropped.
    bool young = since > 0 && since <= now_boot && now_boot - since < kAlarmFileMaxAge;
    // Both clocks are cleared together, which keeps the both-or-neither rule the parser enforces.
    if (!young) kept.since[k] = kept.since_boot[k] = 0;
  }
  // Uses the filtered times, so flags of dropped conditions go too.
  kept.flags = AlarmFile_ConditionFlags(saved.flags, kept.since_boot);
  return kept;
}

bool AlarmFile_Any(const AlarmFileSource& source) {
  // Either clock is enough, so a version 1 source with only wall times counts.
  for (std::size_t k = 0; k < source.since.size(); ++k)
    if (source.since[k] || source.since_boot[k]) return true;
  return false;
}

std::array<std::uint32_t, kFamilyCount> AlarmFile_ConditionFlags(
    const std::array<std::uint32_t, kFamilyCount>& flags, const std::array<std::int64_t, kAlarmFileReactions>& since) {
  std::array<std::uint32_t, kFamilyCount> kept{};
  for (int family = 0; family < kFamilyCount; ++family) {
    auto f = static_cast<std::size_t>(family);
    for (int bit = 0; bit < Source_FamilyBits(family); ++bit) {
      int reaction = Source_ConditionOfBit(family, bit);
      // A negative reaction means the bit drives no condition; it stays clear in the result.
      if (reaction < 0 || !since[static_cast<std::size_t>(reaction)]) continue;
      kept[f] |= flags[f] & (1u << bit);
    }
  }
  return kept;
}
