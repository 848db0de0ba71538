// The shutdown countdown: the combined conditions start and stop one
// countdown per reaction (power fail, battery low, overload, bypass, smart
// shutdown); every second they run down, the countdown is announced once,
// the user command runs shortly before the end, and the first countdown to
// reach zero posts the shutdown. This is the decision logic only: what it
// records, runs and posts goes through CountdownActions.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int kCountdownReactions = 5;

// The settings the countdown reads (section "Shutdown" and "Reaction").
struct CountdownSettings {
  std::array<std::uint8_t, kCountdownReactions> enable{};
  std::array<std::uint32_t, kCountdownReactions> delay{};
  std::uint8_t execute_enable = 0;
  std::uint32_t execute_before = 0;
};

struct CountdownState {
  std::array<std::uint32_t, kCountdownReactions> countdown{};  // seconds, 0 = not counting
  std::array<std::uint8_t, kCountdownReactions> previous{};    // combined conditions of the last update
  std::int32_t remaining = -1;                            // smallest running countdown, -1 when none
  std::uint8_t nearest_reason = 0;                        // reaction index + 1 of it, 0 when none
  std::uint8_t hold = 0;
  std::uint8_t shutdown_posted = 0;
  std::int32_t last_announced = -1;
  std::uint8_t command_done = 0;
  // Seconds already passed of conditions restored from before a restart:
  // taken off the delay of the countdown each starts, by the next update.
  std::array<std::uint32_t, kCountdownReactions> passed{};
};

struct CountdownActions {
  // Records common event n with up to two arguments (nullptr for none).
  void (*record_common)(int event, const char* arg1, const char* arg2);
  // Runs the user's command (and records its own failure).
  void (*run_user_command)();
  // Posts MainEvent::Shutdown.
  void (*post_shutdown)();
};

// Common events of the countdown.
inline constexpr int kEventHoldOn = 5;
inline constexpr int kEventHoldOff = 6;
inline constexpr int kEventCountdownAnnounced = 7;
inline constexpr int kEventCountdownEnded = 8;
inline constexpr int kEventShutdownStarted = 9;

// Compares the combined conditions with the previous ones: an ended condition
// stops its countdown, a begun and enabled one starts (or shortens) it. A
// countdown started with time already passed runs for the rest of its delay,
// or ends at the next tick when nothing is left. Consumes `passed`.
void Countdown_Update(CountdownState& state, const CountdownSettings& settings,
                      const std::array<std::uint8_t, kCountdownReactions>& combined);

// One step of `seconds` seconds: every running countdown that is not held
// runs down by that much (Countdown_Settle with those times).
void Countdown_Tick(CountdownState& state, const CountdownSettings& settings, std::uint32_t seconds,
                    const CountdownActions& actions);

// One step to the remaining seconds `left` of each running countdown (a
// countdown never grows here; held ones keep their time): the first to
// reach 0 posts the shutdown, the nearest is announced once, and the user
// command runs once the nearest has less than its time left.
void Countdown_Settle(CountdownState& state, const CountdownSettings& settings,
                      const std::array<std::uint32_t, kCountdownReactions>& left, const CountdownActions& actions);

// What Countdown_ToggleHold did.
enum class HoldResult { kHeld, kReleased, kNothingToHold };

// Holds a running countdown, or releases the hold (events 5 and 6, which
// name the account and the address that pressed it). With no countdown
// running there is nothing to hold: nothing changes and nothing is recorded.
HoldResult Countdown_ToggleHold(CountdownState& state, const CountdownActions& actions, const char* account,
                                const char* address);

// Remaining time as event 7 shows it, as the log, the warnings, the drill
// and the pages all write it: minutes and seconds, "m:ss" ("0:45", "60:00").
void Countdown_FormatRemaining(std::int32_t seconds, char (&text)[16]);
