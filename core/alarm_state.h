// The alarm state of the UPS cards (sources): each accepted trap sets or
// clears a flag of its source, is logged with the card's address and
// broadcast to the logged-in users, and is repeated while it lasts. Once a
// second the changed flags become per-source conditions, which are combined
// and handed to the shutdown countdown.
#pragma once

#include <array>
#include <cstdint>

#include "core/source_rules.h"

struct TrapNotice;

inline constexpr int kMaxSources = 32;
// The state file of the installation directory that keeps the conditions.
inline constexpr const char kAlarmStateFile[] = "agent.state";

struct SourceStatus {
  std::array<std::uint32_t, kFamilyCount> current{};  // changed by traps (sources only)
  std::array<std::uint32_t, kFamilyCount> seen{};     // as the last scan processed them
  std::array<std::uint8_t, 5> conditions{};           // power fail .. smart shutdown (sources only)
  std::uint8_t severity = 0;                          // highest level among the set flags
  std::array<std::int64_t, 5> since{};                // wall-clock second each condition began, 0 when not set
  std::array<std::int64_t, 5> since_boot{};           // the same on the boot clock (CLOCK_BOOTTIME), 0 when not set
};

// Entry 0 aggregates all sources in use; entry s + 1 is source s.
extern std::array<SourceStatus, kMaxSources + 1> g_source_status;
// The conditions of the last combination.
extern std::array<std::uint8_t, 5> g_combined_conditions;

// Folds g_trap_notice into the state of its source.
void Source_ApplyTrap();

// Applies event `event` of `family` to source s as if its card had sent that
// trap, as learnt by polling: the flag rules, repetitions and hold are the
// trap's, and the logged and broadcast text ends with `note`. The current
// notice is left as it was.
void Source_ApplyPolled(int source, int family, int event, const char* note);

// True when source s has flag `bit` of `family` set (current flags).
bool Source_FlagSet(int source, int family, int bit);

// The once-a-second scan: conditions, combination, countdown update,
// aggregate and severities.
void Source_Scan();

// Clears source j's flags, conditions and severity and stops its repetitions.
void Source_Reset(int j);

// Takes the level of every flag's set-event from the event catalogue.
void Source_BuildLevelMap();

// Clears every source, the combination and all repetition slots (start and
// after a hibernation).
void Source_ResetAll();

// Keeps the sources' conditions in the state file `path` (agent.state),
// rewritten as a whole whenever they change: by the scan, and by a trap
// that changes a flag driving a condition before the trap is logged, so
// what the event log says has happened is in the file. Without a path (the
// default) nothing is kept or restored.
void Source_KeepState(const char* path);

// Keeps the state as Source_KeepState does, in memory only: the drill's
// resume restores what it kept, and nothing is written.
void Source_KeepStateInMemory();

// Restores from the kept state file the conditions kept in this boot of the
// host (same boot identity) that began less than an hour ago on the boot
// clock, which a step of the wall clock does not move, for the sources
// still listed at the same address: their flags come back (so the card's
// clearing trap clears them as usual), each restore is recorded, and the
// next scan raises them. With count_passed (a restart) the countdowns they
// start are shortened by the time already passed since they began; after a
// resume they start anew, as the earlier countdown ended in the
// hibernation. Conditions of another boot, or of a file without a boot
// identity (an older agent's), are recorded and not restored. A damaged
// file (unreadable, larger than kAlarmFileMaxSize, malformed, or with a
// condition begun after now) is moved aside as "<path>.damaged-<time>",
// recorded, and nothing of it restored. Returns the number of conditions
// restored.
int Source_RestoreState(bool count_passed);

// The second on the boot clock (CLOCK_BOOTTIME) source s's condition k
// (0 power fail .. 4 smart shutdown) began, as the last scan found it; 0
// when it was not set.
std::int64_t Source_ConditionSince(int source, int condition);

// Source s's conditions with a nonzero entry in `since` continue from that
// start (boot-clock seconds, as Source_ConditionSince gives) rather than
// beginning anew: the caller sets their flags again after this call (so the
// state file written before that event's log entry holds the old start),
// and the countdowns the next scan starts for them count the time already
// passed since the combined condition began.
void Source_ContinueConditions(int source, const std::array<std::int64_t, 5>& since);

// Repetitions of the wall notification of (family, bit) for the source named
// in g_trap_notice.
void Notify_Start(int family, int bit);
void Notify_Stop(int family, int bit);
void Notify_StopFamily(int family);
// Stops every repetition and forgets every handle, so a later clearing event
// cannot cancel a timer that has since been given the same handle.
void Notify_StopAll();

// Handles MainEvent::NotifyMessage: the context names source, event and
// family; broadcasts that event's text again.
void Notify_Repeat(const std::array<std::uint8_t, 4>& context);
