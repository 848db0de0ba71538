// What the poll of a UPS card tells: per source the answers and silences of
// its SNMP GETs, and the decisions they lead to (communication lost and
// back, the card restarted, on battery or battery low learnt by polling,
// the runtime left below its floor, normal again). Pure: events in,
// decisions out; the poll client does the sending and acts on the
// decisions through the alarm state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/alarm_state.h"

// Periods in a row without an answer after which communication is lost.
inline constexpr int kPollMissesLost = 3;

// Values of the UPS-MIB objects the poll asks for.
inline constexpr int kUpsOutputNormal = 3;
inline constexpr int kUpsOutputBattery = 5;
inline constexpr int kUpsBatteryNormal = 2;
inline constexpr int kUpsBatteryLow = 3;
inline constexpr int kUpsBatteryDepleted = 4;

// One answer: each value -1 when the card did not give it or gave one
// outside its range (upsOutputSource 1..7, upsBatteryStatus 1..4, minutes
// 0 and more, charge 0..100).
struct PollReading {
  bool has_uptime = false;
  std::uint32_t uptime = 0;  // sysUpTime, hundredths of a second
  int output = -1;           // upsOutputSource
  int battery = -1;          // upsBatteryStatus
  std::int64_t minutes = -1; // upsEstimatedMinutesRemaining
  std::int64_t charge = -1;  // upsEstimatedChargeRemaining, percent
};

// The floors of the runtime left ("Runtime Low Minutes", "Charge Low
// Percent"): a source on battery whose card tells less counts as battery
// low. 0 is off.
struct PollFloors {
  int minutes = 0;
  int charge = 0;
};

// What the runtime left says of the battery: low (a value below its floor),
// clear (not on battery, no floor set, or every value told above its floor),
// or nothing to decide (no value told that a floor applies to, or one
// exactly at its floor: the condition stays as it is).
enum class PollRuntimeVerdict : std::uint8_t { kClear, kLow, kNoDecision };

struct PollRuntime {
  PollRuntimeVerdict verdict = PollRuntimeVerdict::kClear;
  // With kLow: the value below its floor (the minutes before the charge).
  bool by_charge = false;
  std::int64_t value = -1;
  int floor = 0;
};

// The verdict on a checked reading of a source that is on battery or not.
PollRuntime Poll_Runtime(const PollReading& reading, bool on_battery, const PollFloors& floors);

// The poll's memory of one source.
struct PollSource {
  int misses = 0;          // periods in a row without an answer
  bool lost = false;       // communication lost (recorded once)
  bool has_uptime = false;
  std::uint32_t uptime = 0;  // the last sysUpTime answered
  bool answered = false;     // an answer came since the agent started
  PollReading last;          // the last answer's values
  // Set by the agent when a lost card's battery low was assumed (see
  // kPollLostOnBattery); an answer that no longer says low withdraws it.
  bool assumed_low = false;
  // The battery low stands on the runtime left below its floor (set with
  // kPollRuntimeLow); it ends when power returns or the value rises above
  // the floor again.
  bool runtime_low = false;
  PollRuntime runtime;       // the last acting answer's verdict
  // Starts (boot-clock seconds, 0 none) of the power failure and battery low
  // that a trap ended; the first answer to a request sent after that trap
  // confirms the end or contradicts it. `held`: the countdown was on hold.
  std::array<std::int64_t, 2> unconfirmed{};
  bool unconfirmed_held = false;
  // With kPollContradicted: the starts the contradicted conditions continue
  // with (0 for one not contradicted), and whether the countdown was held.
  std::array<std::int64_t, 2> continued{};
  bool continued_held = false;
};

// Indexes of PollSource::unconfirmed and continued.
inline constexpr std::size_t kPollEndedPowerFail = 0;
inline constexpr std::size_t kPollEndedBatteryLow = 1;

// What the alarm state of the source holds now.
struct PollAlarms {
  bool power_fail = false;   // the power-fail flag of any family
  bool battery_low = false;  // the battery-low flag of any family
};

// Decision bits.
enum PollDecision : unsigned {
  kPollNone = 0,
  kPollLost = 1u << 0,              // no answer for kPollMissesLost periods
  kPollBack = 1u << 1,              // the first answer after a loss
  kPollRestarted = 1u << 2,         // sysUpTime went back
  kPollOnBattery = 1u << 3,         // on battery without the power-fail flag
  kPollBatteryLow = 1u << 4,        // battery low without the battery-low flag
  kPollNormal = 1u << 5,            // normal output and battery with a flag still set
  kPollLostOnBattery = 1u << 6,     // lost while the source was on battery
  kPollLowWithdrawn = 1u << 7,      // the assumed battery low is no longer said
  kPollContradicted = 1u << 8,      // the card still says what a trap ended (see continued)
  kPollRuntimeLow = 1u << 9,        // with kPollBatteryLow: the runtime left is the reason (see runtime)
};

// Keeps a value only within its range (see PollReading).
PollReading Poll_Checked(const PollReading& raw);

// An answer with values came. With `act` false (the request went out before
// the source's last trap, whose news is newer) only the liveness, the
// card's up time and the values shown are taken, no alarm decision. The
// first acting answer after Poll_NoteTrapEnded decides on what the trap
// ended: battery output (low battery) again contradicts the ended power
// failure (battery low), which kPollOnBattery (kPollBatteryLow) raises again
// with kPollContradicted; anything else confirms the end. While the source
// is on battery (the card's output says so, or, when it tells no normal
// output, the power-fail flag), a runtime left below `floors` counts as a
// low battery (kPollBatteryLow with kPollRuntimeLow).
unsigned Poll_Answer(PollSource& source, const PollReading& reading, const PollAlarms& alarms, bool act = true,
                     const PollFloors& floors = PollFloors{});

// A period ended without an answer to its request. A lost card forgets what
// it was to confirm: its next answer may come much later.
unsigned Poll_Timeout(PollSource& source, const PollAlarms& alarms);

// A trap ended the source's power failure (battery low) that began at
// `since` (boot-clock seconds; 0 when it did not end that one), with the
// countdown on hold or not. A start given replaces the one still to confirm.
void Poll_NoteTrapEnded(PollSource& source, const std::array<std::int64_t, 2>& since, bool held);

// Forgets a source (its address or list changed, or it is no longer polled).
void Poll_Forget(PollSource& source);

// The poll state of every source, read by the status page, the MIB and the
// metrics: plain values, valid while the agent runs.
struct PollView {
  bool polled = false;             // the source has a poll period
  bool lost = false;               // communication lost
  std::int64_t last_trap = 0;      // wall-clock second of the last trap, 0 none
  std::int64_t last_answer = 0;    // wall-clock second of the last answer, 0 none
  int output = -1;                 // upsOutputSource of the last answer, -1 unknown
  int battery = -1;                // upsBatteryStatus, -1 unknown
  std::int64_t minutes = -1;       // upsEstimatedMinutesRemaining, -1 unknown
  std::int64_t charge = -1;        // upsEstimatedChargeRemaining, -1 unknown
};

// The view of source s (0..31); an empty view outside.
const PollView& Poll_View(int source);
// Kept by the poll client and the trap path.
PollView& Poll_MutableView(int source);
// Clears every view (start, tests).
void Poll_ResetViews();
