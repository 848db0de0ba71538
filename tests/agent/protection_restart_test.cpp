// End to end: the protection outlives a restart of the agent, a hung
// command and an installation directory it cannot write. Real traps from net-snmp's snmptrap reach the real agent of the
// stub installation; the stub command files record their calls and are made
// slow with their delay files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "core/command_runner.h"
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

// The numeric entries of /proc: every process's id.
std::vector<int> process_ids() {
  std::vector<int> ids;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc))
      if (int id = std::atoi(entry->d_name); id > 0) ids.push_back(id);
    ::closedir(proc);
  }
  return ids;
}

// State letter and process group of a process from /proc/<pid>/stat; false
// when it is gone.
bool process_stat(int pid, char& state, int& group) {
  std::string stat = Test_ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  int parent = 0;
  return std::sscanf(stat.c_str() + name_end + 1, " %c %d %d", &state, &parent, &group) == 3;
}

// The process group of the running command whose command line names
// `path`, or -1 when none runs.
int command_group(const std::string& path) {
  for (int pid : process_ids()) {
    std::string cmdline = Test_ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    char state = 0;
    int group = -1;
    if (cmdline.find(path) != std::string::npos && process_stat(pid, state, group) && state != 'Z') return group;
  }
  return -1;
}

// True while a process of the group has not ended. The test process is the
// subreaper of the agent's descendants: it collects those left to it.
bool group_alive(int group) {
  while (::waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  for (int pid : process_ids()) {
    char state = 0;
    int its_group = -1;
    if (process_stat(pid, state, its_group) && its_group == group && state != 'Z') return true;
  }
  return false;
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
  // Starts the agent in the foreground as the service does, its standard
  // error (the journal under systemd) going to `errors`.
  void StartForegroundAgent(const std::string& errors) {
    agent_.launch_command = {"sh", "-c", "\"$0\" --foreground 2>\"$1\" &", Test_InstallPath("halvex-agent"), errors};
    StartAgent();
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

// A file system remounted read-only after an error: the user command's
// capture file cannot be made (a directory stands in its place, which even
// root cannot open for writing). The command still runs, and what it prints
// reaches the agent's standard error, the journal of the service.
TEST_F(ProtectionRestartTest, TheUserCommandRunsWhenItsCaptureFileCannotBeWritten) {
  const std::string capture = Test_InstallPath("qx_cmd_external");
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code error;
      std::filesystem::remove_all(path, error);
    }
  } remove_dir{capture};
  ASSERT_EQ(::mkdir(capture.c_str(), 0700), 0);
  const std::string errors = Test_ScratchDir("user_command_journal") + "/stderr";
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 4, false, [](AgentSettings& s) {
    s.command_enable = 1;
    s.command_before = 3;
    set_wide(s.command_file, Test_InstallPath("command/command.ESX4") +
                                 " user-command; echo printed by the user command; echo its error >&2");
  }));
  StartForegroundAgent(errors);
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.ESX4 user-command") == 1; }, 15000))
      << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor(
      [&] {
        std::string text = Test_ReadFile(errors);
        return text.find("printed by the user command\n") != std::string::npos &&
               text.find("its error\n") != std::string::npos;
      },
      5000))
      << Test_ReadFile(errors);
  const std::string kUnwritable =
      "The output of command.ESX4 cannot be written to " + capture + " (Is a directory): it goes to the agent's "
      "standard error.";
  EXPECT_EQ(log_line(kUnwritable).rfind("0.0.0.0 3 ", 0), 0u) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("Can't run the external command file!"), 0) << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 15000)) << Test_EventLog();
}

// A shutdown command that hangs runs beside the loop: traps, pages and SNMP
// are answered meanwhile. After "Command Timeout" it is recorded, ended with
// everything it started, and tried again as a failed one is.
TEST_F(ProtectionRestartTest, AHungShutdownCommandLeavesTheAgentServingAndIsEndedAndTriedAgain) {
  const int kTimeout = 15;
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false, [](AgentSettings& s) { s.command_timeout = kTimeout; }));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-delay.command.shutdown"), "60"));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 15000)) << Test_EventLog();
  const int group = command_group(Test_InstallPath("command/command.shutdown"));
  ASSERT_GT(group, 0) << "the shutdown stub does not run";

  send_trap(7);
  EXPECT_TRUE(Test_WaitForLog("UPS event 7", 1, 5000)) << Test_EventLog();
  CommandResult page = Test_Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                 "http://127.0.0.1:" + std::to_string(kPorts.http()) + "/"});
  EXPECT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(page.output, "200");
  CommandResult get = Test_Run({"snmpget", "-m", "", "-t", "5", "-r", "0", "-v1", "-c",
                                build_config::kDefaultCommunity, "127.0.0.1:" + std::to_string(kPorts.snmp()),
                                "1.3.6.1.2.1.1.3.0"});
  EXPECT_EQ(get.status, 0) << get.output;
  EXPECT_TRUE(group_alive(group)) << "the checks came after the shutdown command was ended";

  const std::string kTimedOut =
      "The command command.shutdown did not end within " + std::to_string(kTimeout) + " seconds: it is ended.";
  ASSERT_TRUE(Test_WaitForLog(kTimedOut, 1, (kTimeout + 10) * 1000)) << Test_EventLog();
  EXPECT_EQ(log_line(kTimedOut).rfind("0.0.0.0 3 ", 0), 0u) << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor([&] { return !group_alive(group); }, (kCommandKillGrace + 5) * 1000));
  ::unlink(Test_InstallPath("stub-delay.command.shutdown").c_str());
  ASSERT_TRUE(Test_WaitForLog("The OS shutdown command failed: it is tried again every 30 seconds", 1, 5000))
      << Test_EventLog();
  EXPECT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 2; }, 45000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("The command command.shutdown failed"), 0) << Test_EventLog();
  EXPECT_TRUE(agent_.Running());
}

}  // namespace
