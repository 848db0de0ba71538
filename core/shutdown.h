// The shutdown countdown of the agent and the shutdown sequence itself:
// virtual machines first, then the host by shutdown, power off or
// hibernation.
#pragma once

#include <array>
#include <cstdint>

#include "core/countdown.h"

// The countdown state read by the status page and the MIB.
extern CountdownState g_countdown;

// Starts and stops countdowns from the combined conditions (once a second,
// after the sources were combined).
void Shutdown_Update(const std::array<std::uint8_t, 5>& combined);

// Seconds already passed per reaction of conditions restored from before a
// restart, taken off the countdowns the next update starts.
void Shutdown_CountPassed(const std::array<std::uint32_t, 5>& passed);

// Runs the countdowns down by `seconds` (1 from MainEvent::SecondTick), and
// tries a failed host shutdown again when due.
void Shutdown_Tick(std::uint32_t seconds);

// Monotonic milliseconds. With a clock set the countdowns end at their
// exact times (Shutdown_NextDueMs, Shutdown_Due) and the second ticks only
// bring their whole seconds in line; without one (the default) they run
// down by the seconds of Shutdown_Tick.
using ShutdownClock = std::int64_t (*)();
void Shutdown_SetClock(ShutdownClock clock);

// The clock's time at which the nearest running countdown reaches zero;
// INT64_MAX when none runs, it is held, or no clock is set.
std::int64_t Shutdown_NextDueMs();

// Settles the countdowns when the nearest one's zero has come (posting the
// shutdown); nothing otherwise.
void Shutdown_Due();

// Holds the running countdown, or releases the hold (the web's cancel
// button, pressed by the account from the address the entry names); with no
// countdown running nothing changes.
HoldResult Shutdown_ToggleHold(const char* account, const char* address);

// Puts the countdown on hold, as the cards' smart-shutdown clearing events do.
void Shutdown_Hold();

// Posts MainEvent::Shutdown.
void Shutdown_Post();

// Carries out MainEvent::Shutdown: the VM and vCenter commands, then starts
// the host's shutdown, power-off or hibernate command, which runs beside
// the loop (one still running is not started again). A failed hibernation
// falls back to the shutdown command; a failed shutdown or power-off is
// tried again later.
void Shutdown_Execute();

// Collects the host's command and the user command when they have ended
// (recording a failure as for every command). A host command still running
// after "Command Timeout" is recorded with level 3, ended and counts as
// failed; the end of the hibernate command is the resume. Kills a command
// that was asked to end and has not within kCommandKillGrace seconds.
// Called on every pass of the loop.
void Shutdown_ReapCommands();

// Clears the countdown and retry state (start and after a hibernation).
void Shutdown_Reset();

// A host shutdown or power-off that failed is tried again every 30 seconds
// while a condition whose countdown ran out still lasts.
inline constexpr std::int32_t kShutdownRetrySeconds = 30;

struct ShutdownRetry {
  std::uint8_t fired = 0;  // bit per reaction whose countdown reached zero and whose condition lasts
  std::int32_t wait = -1;  // seconds until the next attempt, -1 when none is due
  int type = 0;            // the command to try again: 0 shutdown, 1 power off
};

// The retry state of the agent.
extern ShutdownRetry g_shutdown_retry;

// After a countdown tick: takes in the reactions whose countdown reached
// zero (before → state), and lets go of those whose condition has ended or
// which count down anew.
void ShutdownRetry_Note(ShutdownRetry& retry, const std::array<std::uint32_t, 5>& before,
                        const CountdownState& state);

// The command of `type` failed: try it again in kShutdownRetrySeconds.
void ShutdownRetry_Arm(ShutdownRetry& retry, int type);

// Runs the wait down by `seconds`; true when the command is due again now.
// With no lasting condition the retry is dropped.
bool ShutdownRetry_Step(ShutdownRetry& retry, std::uint32_t seconds);

// Called once the hibernate command has ended well (the host has resumed),
// before the state is cleared: the agent's loop restarts its tick
// conversion from now. Set by the agent.
void Shutdown_SetResumeHook(void (*hook)());

// Called before the hibernate command runs, after the settings were saved:
// the agent closes its trap and SNMP sockets, then its web connections and
// listeners. Set by the agent.
void Shutdown_SetHibernateHook(void (*hook)());
