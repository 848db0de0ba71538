// End to end: the protection outlives a restart of the agent and a hung
// command. Real traps from net-snmp's snmptrap reach the real agent of the
// stub installation; the stub command files record their calls and are made
// slow with their delay files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"

namespace {

using Clock = std::chrono::steady_clock;

const TestPorts kPorts{26300};

const char kTrapOpen[] = "IPv4-Trap: OK";
const char kRestoredAfterRestart[] = "The power fail condition of this source was restored from before the restart";
const char kShuttingDown[] = "The countdown reached zero: the system is shutting down.";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";

void send_trap(int event) { ASSERT_EQ(Test_SendCardTrap(kPorts, event), ""); }

// The first event log line holding the text, or "".
std::string log_line(const std::string& text) {
  for (const std::string& line : Test_Lines(Test_EventLog()))
    if (line.find(text) != std::string::npos) return line;
  return "";
}

bool state_names_the_card() {
  return Test_ReadFile(Test_InstallPath("agent.state")).find("Source=0 127.0.0.1 ") != std::string::npos;
}

int ms_until(Clock::time_point deadline) {
  return static_cast<int>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

template <std::size_t N>
void set_wide(std::array<wchar_t, N>& field, const std::string& text) {
  field.fill(L'\0');
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), N - 1)), field.begin());
}

class ProtectionRestartTest : public TrapAgentTest {
 protected:
  // Kills the agent as a crash would (no stop record, pid file left) and
  // starts it again, as the service manager does.
  void KillAndRestart() {
    agent_.Signal(SIGKILL);
    ASSERT_TRUE(agent_.WaitEnded(5000));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
  }
};

TEST_F(ProtectionRestartTest, AKillTenSecondsIntoACountdownKeepsItsDeadlineAfterTheRestart) {
  const auto kDelay = std::chrono::seconds(30);
  // Time the agent may take to start again and scan; a new full delay after
  // the restart would come 10 s later than this allows.
  const auto kRestartTime = std::chrono::seconds(7);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 30, false));
  StartAgent();
  auto trap_sent = Clock::now();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor(state_names_the_card, 10000)) << Test_EventLog();
  std::this_thread::sleep_until(trap_sent + std::chrono::seconds(10));  // the crash comes ten seconds in
  KillAndRestart();

  ASSERT_TRUE(Test_WaitForLog(kRestoredAfterRestart)) << Test_EventLog();
  EXPECT_EQ(log_line(kRestoredAfterRestart).rfind("127.0.0.1 2 ", 0), 0u) << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; },
                           ms_until(trap_sent + kDelay + kRestartTime)))
      << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kShuttingDown), 1) << Test_EventLog();
}

TEST_F(ProtectionRestartTest, ARestoreTrapAfterARestartClearsTheRestoredCondition) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 20, false));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor(state_names_the_card, 10000)) << Test_EventLog();
  KillAndRestart();
  ASSERT_TRUE(Test_WaitForLog(kRestoredAfterRestart)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog(kTrapOpen, 2)) << Test_EventLog();

  send_trap(4);
  ASSERT_TRUE(Test_WaitForLog("Utility power restored.")) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog(kEnded)) << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor([] { return !state_names_the_card(); }, 5000))
      << Test_ReadFile(Test_InstallPath("agent.state"));
  EXPECT_FALSE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 3000)) << Test_EventLog();
}

TEST_F(ProtectionRestartTest, ADamagedStateFileIsIgnored) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("agent.state"), "Version=1\nSource=0 127.0.0.1 2 0 0 17"));
  StartAgent();
  EXPECT_TRUE(Test_WaitForLog("agent.state is damaged: it is ignored.")) << Test_EventLog();
  // The next scan replaces it with the conditions as they are: none.
  EXPECT_TRUE(Test_WaitFor([] { return Test_ReadFile(Test_InstallPath("agent.state")) == "Version=1\nEnd\n"; },
                           5000));
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

TEST_F(ProtectionRestartTest, AUserCommandStillRunningAtTheEndIsEndedAndTheShutdownComesOnTime) {
  const auto kDelay = std::chrono::seconds(6);
  const auto kSlack = std::chrono::seconds(8);  // far below the command's 60 s
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 6, false, [](AgentSettings& s) {
    s.command_enable = 1;
    s.command_before = 5;
    set_wide(s.command_file, Test_InstallPath("command/command.ESX4") + " user-command");
  }));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-delay.command.ESX4"), "60"));
  StartAgent();
  auto trap_sent = Clock::now();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; },
                           ms_until(trap_sent + kDelay + kSlack)))
      << Test_EventLog();
  EXPECT_EQ(Test_StubCalls(), (std::vector<std::string>{"command.ESX4 user-command", "command.shutdown"}));
  const char kStillRunning[] = "The user command command.ESX4 was still running when the countdown ended: it is ended.";
  EXPECT_EQ(log_line(kStillRunning).rfind("0.0.0.0 3 ", 0), 0u) << Test_EventLog();
  // Ended on purpose: not recorded again as a failed command.
  EXPECT_FALSE(Test_WaitForLog("The command command.ESX4 failed", 1, 2000)) << Test_EventLog();
}

TEST_F(ProtectionRestartTest, AVmCommandPastTheCommandTimeoutIsEndedAndTheShutdownFollows) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false, [](AgentSettings& s) {
    s.vm_enable = 1;
    s.vm_type = 4;  // KVM
    set_wide(s.vm_server, "kvm.example");
    s.command_timeout = 2;
  }));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-delay.command.KVM"), "60"));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 30000)) << Test_EventLog();
  EXPECT_EQ(Test_StubCalls(), (std::vector<std::string>{"command.KVM", "command.shutdown"}));
  const char kTimedOut[] = "The command command.KVM did not end within 2 seconds: it is ended.";
  EXPECT_EQ(log_line(kTimedOut).rfind("0.0.0.0 3 ", 0), 0u) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("The command command.KVM failed"), 0) << Test_EventLog();
}

}  // namespace
