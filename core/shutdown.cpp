// The agent's countdown (settings, event log and command runner wired to the
// countdown logic) and the shutdown sequence.
#include "core/shutdown.h"

#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cwchar>
#include <string>
#include <utility>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/command.h"
#include "core/command_runner.h"
#include "core/command_spawn.h"
#include "core/timer_queue.h"
#include "eventlog/event_log.h"
#include "util/paths.h"
#include "util/signals.h"

CountdownState g_countdown{};
ShutdownRetry g_shutdown_retry{};

namespace {

constexpr int kSeverity = 3;
void (*g_resume_hook)() = nullptr;
void (*g_hibernate_hook)() = nullptr;

void record(int level, const char* text) {
  if (g_eventlog.Add) g_eventlog.Add("0.0.0.0", level, text, nullptr);
}

CountdownSettings countdown_settings() {
  CountdownSettings c;
  for (std::size_t k = 0; k < c.enable.size(); ++k) {
    c.enable[k] = g_settings.reactions[k].enable;
    // The remaining time is a signed 32-bit count: larger delays would turn
    // it negative and announce the countdown every second.
    c.delay[k] = std::min<std::uint32_t>(g_settings.reactions[k].delay, INT32_MAX);
  }
  c.execute_enable = g_settings.command_enable;
  c.execute_before = g_settings.command_before;
  return c;
}

// The user command runs beside the loop, so a slow or hung one cannot hold
// up the countdown or the shutdown. pid 0: a recorder took it, nothing to
// reap.
struct UserCommand {
  pid_t pid = -1;
  std::string line;
  std::int64_t kill_at = -1;  // monotonic ms of the SIGKILL once it is being ended, -1 otherwise
};
UserCommand g_user_command;

std::int64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void reap_user_command();

void run_user_command() {
  if (Signal_StopPending()) return;
  reap_user_command();
  if (g_user_command.pid > 0) {
    record(kSeverity, "The user command was not run again: its earlier run has not ended.");
    return;
  }
  std::string line = Command_NarrowText(g_settings.command_file);
  // The administrator's own command line: running it is the point.
  pid_t pid = g_command_runner.Spawn(line.c_str(), Path_Install("qx_cmd_external").c_str());
  if (pid < 0) {
    Command_Count("user_command", CommandOutcome{.result = -1});
    record(kSeverity, "Can't run the external command file!");
    return;
  }
  g_user_command = UserCommand{pid, line, -1};
}

// At the end of the countdown the shutdown does not wait for the user
// command: one still running is recorded and ended.
void end_user_command() {
  reap_user_command();
  if (g_user_command.pid <= 0 || g_user_command.kill_at >= 0) return;
  std::string name = Command_Name(g_user_command.line);
  if (g_eventlog.Add)
    g_eventlog.Add("0.0.0.0", kSeverity, "The user command %s was still running when the countdown ended: it is ended.",
                   name.c_str(), nullptr);
  Command_Signal(g_user_command.pid, SIGTERM);
  g_user_command.kill_at = monotonic_ms() + kCommandKillGrace * 1000;
}

// With a clock (the agent's loop) every running countdown ends at its exact
// time: each has the millisecond its zero is due, the loop wakes for it, and
// the second ticks only bring the shown seconds in line. Without one (the
// drill, tests) the countdowns run down by whole second ticks.
ShutdownClock g_clock_ms = nullptr;
std::array<std::int64_t, kCountdownReactions> g_due_ms{};
// While the countdown is held: the time each running countdown had left.
std::array<std::int64_t, kCountdownReactions> g_left_ms{};
bool g_frozen = false;

// Keeps the due times in step with the hold: a hold keeps what was left, its
// release counts on from there.
void follow_hold(std::int64_t now) {
  if (g_countdown.hold && !g_frozen) {
    for (std::size_t k = 0; k < g_due_ms.size(); ++k) g_left_ms[k] = std::max<std::int64_t>(0, g_due_ms[k] - now);
    g_frozen = true;
  } else if (!g_countdown.hold && g_frozen) {
    for (std::size_t k = 0; k < g_due_ms.size(); ++k) g_due_ms[k] = now + g_left_ms[k];
    g_frozen = false;
  }
}

// Whole seconds each running countdown has left (rounded up: 0 only once
// its due time has come).
std::array<std::uint32_t, kCountdownReactions> left_seconds(std::int64_t now) {
  std::array<std::uint32_t, kCountdownReactions> left{};
  for (std::size_t k = 0; k < left.size(); ++k) {
    std::int64_t ms = g_due_ms[k] - now;
    left[k] = ms <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>((ms + 999) / 1000, UINT32_MAX));
  }
  return left;
}

const CountdownActions kActions = {
    .record_common = [](int event, const char* arg1, const char* arg2) { EventLog_AddCommon(event, arg1, arg2); },
    .run_user_command = run_user_command,
    .post_shutdown = Shutdown_Post,
};

// The host's shutdown, power-off or hibernate command runs beside the loop
// like every other command, so a hung one leaves traps, pages and SNMP
// answered. The loop collects it (Shutdown_ReapCommands); one still running
// after "Command Timeout" is recorded and ended, and counts as failed.
struct HostCommand {
  pid_t pid = -1;  // -1 none runs
  int type = 0;    // 0 shutdown, 1 power off, 2 hibernate
  bool retry = false;
  std::string line;
  std::uint32_t timeout = 0;   // seconds
  CommandBound bound;          // when it is ended, and killed
};
HostCommand g_host_command;

// Starts the command line of `type` with its output into `capture`. Returns
// false when it could not be started; `ended` is set when there is no
// process to wait for (a dry run's recorder took it).
bool start_host_command(int type, bool retry, const char* capture, bool& ended) {
  ended = false;
  std::string line = Command_Line(Command_OsPath(type));
  pid_t pid = g_command_runner.Spawn(line.c_str(), Path_Install(capture).c_str());
  if (pid < 0) {
    Command_Count(Command_Name(line), CommandOutcome{.result = -1});
    return false;
  }
  if (pid == 0) {
    Command_Count(Command_Name(line), CommandOutcome{});
    ended = true;
    return true;
  }
  const std::uint32_t timeout = Command_Timeout();
  g_host_command = HostCommand{pid, type, retry, std::move(line), timeout,
                               {monotonic_ms() + static_cast<std::int64_t>(timeout) * 1000, -1}};
  return true;
}

void shut_host_down(int type, bool retry);

void resume() {
  // Back from sleep: the time asleep is not counted, and the agent starts
  // over as at start, keeping its settings and host facts.
  if (g_resume_hook) g_resume_hook();
  int count = g_settings.source_count < 32 ? g_settings.source_count : 32;
  for (int s = 0; s < count; ++s) Source_Reset(s);
  Shutdown_Reset();
  Source_ResetAll();
  EventLog_AddCommon(1);
  // The card may not send its alarm again: what lasted before the sleep
  // comes back, and its countdown starts anew.
  Source_RestoreState(false);
}

// The host's command has ended. One that could not be started, failed or
// was ended: a shutdown or power off is tried again (ShutdownRetry), a
// hibernation falls back to the shutdown. A hibernation that ended well is
// the resume.
void host_command_ended(int type, bool retry, bool failed) {
  if (type == 2) {
    if (Signal_StopPending()) return;  // stopping, not resuming
    if (failed) {
      // The host did not sleep and is still on battery: the alarm state
      // stays as it is (the sockets reopen at the next socket check), and
      // the host is shut down instead.
      record(kSeverity, "The hibernation failed: the host is shut down instead.");
      shut_host_down(0, false);
      return;
    }
    resume();
    return;
  }
  if (!failed) return;
  if (!retry)
    record(kSeverity, "The OS shutdown command failed: it is tried again every 30 seconds while the alarm lasts.");
  ShutdownRetry_Arm(g_shutdown_retry, type);
}

// A second shutdown while the host's command still runs starts nothing: the
// one that runs decides.
bool host_command_running(int type) {
  if (g_host_command.pid <= 0) return false;
  if (g_eventlog.Add)
    g_eventlog.Add("0.0.0.0", kSeverity, "The command %s was not run: its earlier run has not ended.",
                   Command_Name(Command_Line(Command_OsPath(type))).c_str(), nullptr);
  return true;
}

// Starts command.shutdown (type 0) or command.poweroff (type 1); a failure
// (recorded with its status when it is collected) arms the retry.
void shut_host_down(int type, bool retry) {
  if (Signal_StopPending() || host_command_running(type)) return;
  bool ended = false;
  if (!start_host_command(type, retry, "qx_cmd_shut", ended)) {
    record(kSeverity, "Can't run the OS shutdown command file!");
    host_command_ended(type, retry, true);
    return;
  }
  if (ended) host_command_ended(type, retry, false);
}

// Saves the settings, closes the sockets and starts command.hibernate,
// which returns after the host has resumed: its end is the resume.
void hibernate() {
  if (Signal_StopPending() || host_command_running(2)) return;
  g_command_effects.SaveSettings();
  if (g_hibernate_hook) g_hibernate_hook();
  bool ended = false;
  if (!start_host_command(2, false, "qx_cmd_hibernate", ended)) {
    record(kSeverity, "Can't run the hibernate command file!");
    host_command_ended(2, false, true);
    return;
  }
  if (ended) host_command_ended(2, false, false);
}

// Collects the host's command when it has ended, and ends it once it ran past
// its bound: SIGTERM to its group, SIGKILL kCommandKillGrace seconds later.
void reap_host_command() {
  HostCommand& run = g_host_command;
  if (run.pid <= 0) return;
  int status = 0;
  if (Command_Reap(run.pid, &status)) {
    const CommandOutcome outcome = Command_Collected(run.line.c_str(), Command_Name(run.line), status, run.bound);
    const HostCommand ended = std::move(run);
    run = HostCommand{};
    host_command_ended(ended.type, ended.retry, Command_Failed(outcome));
    return;
  }
  if (Command_EnforceBound(run.pid, run.bound, monotonic_ms())) Command_RecordTimeout(run.line.c_str(), run.timeout);
}

}  // namespace

void ShutdownRetry_Note(ShutdownRetry& retry, const std::array<std::uint32_t, 5>& before,
                        const CountdownState& state) {
  for (std::size_t k = 0; k < before.size(); ++k) {
    auto bit = static_cast<std::uint8_t>(1u << k);
    // Only reaching zero takes a running countdown to 0 within a tick.
    if (before[k] != 0 && state.countdown[k] == 0) retry.fired |= bit;
    if (!state.previous[k] || state.countdown[k] != 0) retry.fired &= static_cast<std::uint8_t>(~bit);
  }
}

void ShutdownRetry_Arm(ShutdownRetry& retry, int type) {
  retry.wait = kShutdownRetrySeconds;
  retry.type = type;
}

bool ShutdownRetry_Step(ShutdownRetry& retry, std::uint32_t seconds) {
  if (!retry.fired) retry.wait = -1;
  if (retry.wait < 0) return false;
  if (static_cast<std::uint32_t>(retry.wait) > seconds) {
    retry.wait -= static_cast<std::int32_t>(seconds);
    return false;
  }
  retry.wait = -1;
  return true;
}

namespace {

void settle(std::int64_t now) {
  follow_hold(now);
  std::array<std::uint32_t, 5> before = g_countdown.countdown;
  Countdown_Settle(g_countdown, countdown_settings(), left_seconds(now), kActions);
  ShutdownRetry_Note(g_shutdown_retry, before, g_countdown);
  // No countdown left ends a hold.
  follow_hold(now);
}

}  // namespace

void Shutdown_SetClock(ShutdownClock clock) {
  g_clock_ms = clock;
  g_frozen = false;
  if (!clock) return;
  // Countdowns already running go on from now.
  std::int64_t now = clock();
  for (std::size_t k = 0; k < g_due_ms.size(); ++k) g_due_ms[k] = now + std::int64_t{g_countdown.countdown[k]} * 1000;
  follow_hold(now);
}

void Shutdown_Update(const std::array<std::uint8_t, 5>& combined) {
  if (!g_clock_ms) {
    Countdown_Update(g_countdown, countdown_settings(), combined);
    return;
  }
  std::int64_t now = g_clock_ms();
  follow_hold(now);
  std::array<std::uint32_t, 5> before = g_countdown.countdown;
  Countdown_Update(g_countdown, countdown_settings(), combined);
  // A countdown begun anew released the hold and cleared the others.
  if (g_frozen && !g_countdown.hold) g_frozen = false;
  if (before == g_countdown.countdown) return;
  for (std::size_t k = 0; k < before.size(); ++k) {
    if (g_countdown.countdown[k] == 0 || g_countdown.countdown[k] == before[k]) continue;
    std::int64_t ms = std::int64_t{g_countdown.countdown[k]} * 1000;
    if (g_frozen) g_left_ms[k] = ms;
    else g_due_ms[k] = now + ms;
  }
  // A countdown is announced (or its end recorded) as soon as it changes.
  settle(now);
}

void Shutdown_Tick(std::uint32_t seconds) {
  if (g_clock_ms) {
    settle(g_clock_ms());
  } else {
    std::array<std::uint32_t, 5> before = g_countdown.countdown;
    Countdown_Tick(g_countdown, countdown_settings(), seconds, kActions);
    ShutdownRetry_Note(g_shutdown_retry, before, g_countdown);
  }
  if (ShutdownRetry_Step(g_shutdown_retry, seconds)) shut_host_down(g_shutdown_retry.type, true);
}

std::int64_t Shutdown_NextDueMs() {
  if (!g_clock_ms || g_countdown.hold) return INT64_MAX;
  std::int64_t next = INT64_MAX;
  for (std::size_t k = 0; k < g_due_ms.size(); ++k)
    if (g_countdown.countdown[k] != 0) next = std::min(next, g_due_ms[k]);
  return next;
}

void Shutdown_Due() {
  if (!g_clock_ms) return;
  std::int64_t now = g_clock_ms();
  if (now >= Shutdown_NextDueMs()) settle(now);
}

HoldResult Shutdown_ToggleHold(const char* account, const char* address) {
  const HoldResult result = Countdown_ToggleHold(g_countdown, kActions, account, address);
  if (g_clock_ms) follow_hold(g_clock_ms());
  return result;
}

void Shutdown_Hold() {
  g_countdown.hold = 1;
  if (g_clock_ms) follow_hold(g_clock_ms());
}

// With a clock the countdown's zero is already its exact time: the shutdown
// follows in the same pass.
void Shutdown_Post() {
  g_timer.StartOnce(static_cast<std::uint8_t>(MainEvent::Shutdown), g_clock_ms ? 0 : 1);
}

void Shutdown_Reset() {
  g_countdown = CountdownState{};
  g_shutdown_retry = ShutdownRetry{};
  g_due_ms = {};
  g_left_ms = {};
  g_frozen = false;
}

void Shutdown_SetResumeHook(void (*hook)()) { g_resume_hook = hook; }

void Shutdown_SetHibernateHook(void (*hook)()) { g_hibernate_hook = hook; }

namespace {

void reap_user_command() {
  UserCommand& run = g_user_command;
  if (run.pid <= 0) return;
  int status = 0;
  if (Command_Reap(run.pid, &status)) {
    // One ended on purpose counts as failed.
    Command_Count("user_command",
                  CommandOutcome{.status = run.kill_at >= 0 || !WIFEXITED(status) ? 1 : WEXITSTATUS(status)});
    // One that was ended on purpose is already recorded.
    if (run.kill_at < 0) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        Command_RecordStatus(run.line.c_str(), WEXITSTATUS(status));
      else if (WIFSIGNALED(status))
        Command_RecordStatus(run.line.c_str(), 128 + WTERMSIG(status));
    }
    run = UserCommand{};
    return;
  }
  if (run.kill_at >= 0 && monotonic_ms() >= run.kill_at) {
    Command_Signal(run.pid, SIGKILL);
    run.kill_at = INT64_MAX;
  }
}

}  // namespace

void Shutdown_ReapCommands() {
  reap_host_command();
  reap_user_command();
}

void Shutdown_CountPassed(const std::array<std::uint32_t, 5>& passed) { g_countdown.passed = passed; }

void Shutdown_Execute() {
  end_user_command();
  if (g_settings.vm_enable) Command_RunVirtualisation(false);
  switch (g_settings.shutdown_type) {
    case 0:
    case 1:
      shut_host_down(g_settings.shutdown_type, false);
      break;
    case 2:
      hibernate();
      break;
    default:
      break;
  }
}
