// One picture of the agent's state for everything that reports it: the
// status page's numbers, /api/status (JSON) and /metrics (Prometheus text)
// all read the same snapshot, so they never disagree. Taking it copies the
// countdown, the sources' conditions and last traps, the sockets and the
// counts; the renderers are pure functions of it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/counters.h"
#include "util/socket_status.h"

inline constexpr int kStatusConditions = 5;
// The severity of a source whose card is lost, as its loss is recorded.
inline constexpr int kLostCardSeverity = 3;

// What the last poll of a card found, where the card is polled.
struct PolledValue {
  std::string name;   // metric name part, lower case with '_' ("battery_charge_percent")
  std::string help;   // one line saying what it is
  double value = 0;
};
struct SourcePoll {
  bool polled = false;           // this card is polled at all
  bool answered = false;         // its last poll got an answer
  bool lost = false;             // communication with the card is lost
  std::int64_t last_answer = 0;  // wall-clock second of the last answer, 0 when none
  std::vector<PolledValue> values;
};

struct SourceSnapshot {
  std::string address;
  std::array<std::uint8_t, kStatusConditions> conditions{};  // power fail .. smart shutdown, 0 or 1
  int severity = 0;                    // highest event level among its set alarms; 3 while its card is lost
  std::vector<std::string> alarms;     // the event texts of its set alarms
  std::int64_t last_trap = 0;          // wall-clock second of its last accepted trap, 0 when none
  SourcePoll poll;
};

struct StatusSnapshot {
  std::string version;
  std::string host_name;
  std::int64_t start_time = 0;  // wall-clock second the agent started
  std::int64_t time = 0;        // wall-clock second the snapshot was taken
  std::int32_t utc_offset = 0;  // seconds east of UTC of the agent's local time then (pages show local times)

  bool countdown_running = false;
  std::int32_t countdown_seconds = 0;  // remaining, 0 when none runs
  bool countdown_held = false;
  int countdown_condition = -1;        // condition index of the nearest countdown, -1 when none
  int reaction = 0;                    // 0 shutdown, 1 power off, 2 hibernate
  bool logical_and = false;            // the sources combine with AND (else OR)
  std::array<std::uint8_t, kStatusConditions> combined{};
  std::vector<SourceSnapshot> sources;
  std::array<bool, kSocketSlotCount> sockets{};
  Counters counters;
};

// Fills the poll part of source `index` (null: no card is polled).
using StatusPollProvider = void (*)(int index, SourcePoll& poll);
void StatusSnapshot_SetPollProvider(StatusPollProvider provider);

// The agent's state now.
StatusSnapshot StatusSnapshot_Take();
// Only the countdown fields of a snapshot (running, seconds, held,
// condition, reaction), filled as StatusSnapshot_Take fills them: for page
// values that need no more.
StatusSnapshot StatusSnapshot_TakeCountdown();

// Label texts: conditions "power_fail" .. "smart_shutdown", reactions
// "shutdown", "poweroff", "hibernate", sockets "trap_ipv4" .. "https_ipv6".
const char* Status_ConditionName(int condition);
const char* Status_ReactionName(int reaction);
const char* Status_SocketName(int slot);
inline constexpr int kStatusReactions = 3;
