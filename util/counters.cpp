// The running counts of the agent: fixed arrays and one short list of
// command names, bumped in place.
#include "util/counters.h"

#include <algorithm>
#include <ctime>

Counters g_counters;

namespace {

// N is deduced from the label array, so the bound follows the list, but the labels must stand in
// the order of the enum. CommandEnd::kCount is 3 and there are three labels, so it gives
// "unknown".
template <typename E, std::size_t N>
const char* name_of(E value, const char* const (&names)[N]) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : "unknown";
}

template <typename E>
constexpr std::size_t index_of(E value) {
  return static_cast<std::size_t>(value);
}

}  // namespace

const char* Counters_TrapResultName(TrapResult result) {
  static constexpr const char* kNames[] = {"accepted", "unknown_source", "bad_community", "bad_user",
                                           "bad_digest", "stale",         "malformed"};
  return name_of(result, kNames);
}

const char* Counters_CommandEndName(CommandEnd result) {
  static constexpr const char* kNames[] = {"ok", "failed", "not_started"};
  return name_of(result, kNames);
}

const char* Counters_SnmpVersionName(SnmpVersion version) {
  static constexpr const char* kNames[] = {"v1", "v2c", "v3", "other"};
  return name_of(version, kNames);
}

const char* Counters_SnmpResultName(SnmpResult result) {
  static constexpr const char* kNames[] = {"ok", "error", "report", "bad_community", "unsupported_version", "dropped"};
  return name_of(result, kNames);
}

const char* Counters_LoginResultName(LoginResult result) {
  static constexpr const char* kNames[] = {"ok", "unknown_user", "wrong_password", "locked", "no_challenge",
                                           "too_many_logins"};
  return name_of(result, kNames);
}

void Counters_MarkStart() { g_counters.start_time = static_cast<std::int64_t>(std::time(nullptr)); }

void Counters_AddTrap(TrapResult result) {
  // A value of kCount or beyond is ignored instead of writing past the array.
  if (index_of(result) < g_counters.traps.size()) ++g_counters.traps[index_of(result)];
}

void Counters_AddForwarded() { ++g_counters.traps_forwarded; }

void Counters_AddCommand(std::string_view command, CommandEnd result) {
  // Checked before the list is touched, so an invalid result cannot leave an entry without counts.
  if (index_of(result) >= index_of(CommandEnd::kCount)) return;
  std::vector<CommandCount>& list = g_counters.commands;
  auto it = std::find_if(list.begin(), list.end(), [&](const CommandCount& c) { return c.command == command; });
  if (it == list.end()) {
    // A bounded list: an unexpected variety of names cannot grow it.
    const std::string_view name = list.size() + 1 < kCountedCommands ? command : std::string_view("other");
    // The second search finds an "other" entry made earlier. Names get their own entry while 30 +
    // 1 < 32 holds, so 31 fit; the next new one creates "other" as entry 32, and later new names
    // share it. The iterator comes from insert because growing the vector invalidates the old one.
    it = std::find_if(list.begin(), list.end(), [&](const CommandCount& c) { return c.command == name; });
    if (it == list.end()) it = list.insert(list.end(), CommandCount{std::string(name), {}});
  }
  ++it->results[index_of(result)];
}

void Counters_AddSnmp(SnmpVersion version, SnmpResult result) {
  // Both indexes are checked before use; every row has the same width, so row 0 stands for all.
  if (index_of(version) >= g_counters.snmp.size() || index_of(result) >= g_counters.snmp[0].size()) return;
  ++g_counters.snmp[index_of(version)][index_of(result)];
}

void Counters_AddWeb(int code) {
  // The code is the index itself, which leaves slots 0 to 99 unused and makes 599 the last one
  // counted.
  if (code >= 100 && code < static_cast<int>(g_counters.web.size())) ++g_counters.web[static_cast<std::size_t>(code)];
}

void Counters_AddLogin(LoginResult result) {
  if (index_of(result) < g_counters.logins.size()) ++g_counters.logins[index_of(result)];
}

void Counters_SourceTrap(int index, std::string_view address, std::int64_t when) {
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (index < 0 || static_cast<std::size_t>(index) >= kCountedSources) return;
  SourceTrapTime& t = g_counters.last_trap[static_cast<std::size_t>(index)];
  t.address.assign(address);
  t.when = when;
}

// This also zeroes start_time, so Counters_MarkStart has to run again before the start time means
// anything.
void Counters_Reset() { g_counters = Counters{}; }
