// The agent's countdown (settings, event log and command runner wired to the
// countdown logic) and the shutdown sequence.
#include "core/shutdown.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/command.h"
#include "core/command_runner.h"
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

void run_user_command() {
  std::array<wchar_t, 256> wide = g_settings.command_file;
  wide.back() = L'\0';
  std::string line(wide.size() * MB_LEN_MAX + 1, '\0');
  std::size_t n = std::wcstombs(line.data(), wide.data(), line.size() - 1);
  line.resize(n == static_cast<std::size_t>(-1) ? 0 : n);
  // The administrator's own command line: running it is the point.
  if (Command_Run(line.c_str(), Path_Install("qx_cmd_external").c_str()) != 0)
    record(kSeverity, "Can't run the external command file!");
}

const CountdownActions kActions = {
    .record_common = [](int event, const char* argument) { EventLog_AddCommon(event, argument); },
    .run_user_command = run_user_command,
    .post_shutdown = Shutdown_Post,
};

// Runs command.shutdown (type 0) or command.poweroff (type 1); a failure
// (recorded by the runner with its status) arms the retry.
void shut_host_down(int type, bool retry) {
  std::string line = Command_Line(Command_OsPath(type));
  CommandOutcome outcome = Command_Execute(line.c_str(), Path_Install("qx_cmd_shut").c_str());
  if (outcome.result != 0) record(kSeverity, "Can't run the OS shutdown command file!");
  if (!Command_Failed(outcome)) return;
  if (!retry)
    record(kSeverity, "The OS shutdown command failed: it is tried again every 30 seconds while the alarm lasts.");
  ShutdownRetry_Arm(g_shutdown_retry, type);
}

void hibernate() {
  if (Signal_StopPending()) return;
  g_command_effects.SaveSettings();
  if (g_hibernate_hook) g_hibernate_hook();
  std::string line = Command_Line(Command_OsPath(2));
  CommandOutcome outcome = Command_Execute(line.c_str(), Path_Install("qx_cmd_hibernate").c_str());
  if (outcome.result != 0) record(kSeverity, "Can't run the hibernate command file!");
  if (Signal_StopPending() || outcome.abandoned) return;  // stopping, not resuming
  if (Command_Failed(outcome)) {
    // The host did not sleep and is still on battery: the alarm state stays
    // as it is (the sockets reopen at the next socket check), and the host
    // is shut down instead.
    record(kSeverity, "The hibernation failed: the host is shut down instead.");
    shut_host_down(0, false);
    return;
  }
  // Back from sleep: the time asleep is not counted, and the agent starts
  // over as at start, keeping its settings and host facts.
  if (g_resume_hook) g_resume_hook();
  int count = g_settings.source_count < 32 ? g_settings.source_count : 32;
  for (int s = 0; s < count; ++s) Source_Reset(s);
  Shutdown_Reset();
  Source_ResetAll();
  EventLog_AddCommon(1);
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

void Shutdown_Update(const std::array<std::uint8_t, 5>& combined) {
  Countdown_Update(g_countdown, countdown_settings(), combined);
}

void Shutdown_Tick(std::uint32_t seconds) {
  std::array<std::uint32_t, 5> before = g_countdown.countdown;
  Countdown_Tick(g_countdown, countdown_settings(), seconds, kActions);
  ShutdownRetry_Note(g_shutdown_retry, before, g_countdown);
  if (ShutdownRetry_Step(g_shutdown_retry, seconds)) shut_host_down(g_shutdown_retry.type, true);
}

void Shutdown_ToggleHold() { Countdown_ToggleHold(g_countdown, kActions); }

void Shutdown_Hold() { g_countdown.hold = 1; }

void Shutdown_Post() { g_timer.StartOnce(static_cast<std::uint8_t>(MainEvent::Shutdown), 1); }

void Shutdown_Reset() {
  g_countdown = CountdownState{};
  g_shutdown_retry = ShutdownRetry{};
}

void Shutdown_SetResumeHook(void (*hook)()) { g_resume_hook = hook; }

void Shutdown_SetHibernateHook(void (*hook)()) { g_hibernate_hook = hook; }

void Shutdown_Execute() {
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
