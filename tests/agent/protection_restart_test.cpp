// End to end: the protection outlives a restart of the agent (under a
// stepped wall clock, after a crash in a burst of traps, over a state file
// that cannot be trusted), a hung command and an installation directory it
// cannot write. Real traps from net-snmp's snmptrap reach the real agent of
// the stub installation; the stub command files record their calls and are
// made slow with their delay files; faketime steps the agent's wall clock.
#include <dirent.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "core/alarm_file.h"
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
const char kCountdownStarted[] = "Shutdown countdown started: ";

void send_trap(int event) { ASSERT_EQ(Test_SendCardTrap(kPorts, event), ""); }

// The first event log line holding the text, or "".
std::string log_line(const std::string& text) {
  for (const std::string& line : Test_Lines(Test_EventLog()))
    if (line.find(text) != std::string::npos) return line;
  return "";
}

// The last event log line holding the text, or "".
std::string last_log_line(const std::string& text) {
  std::string found;
  for (const std::string& line : Test_Lines(Test_EventLog()))
    if (line.find(text) != std::string::npos) found = line;
  return found;
}

// The remaining seconds of a countdown announcement ("... started: 19:55
// left."), -1 when the line holds none.
int announced_seconds(const std::string& line) {
  std::size_t at = line.find(kCountdownStarted);
  if (at == std::string::npos) return -1;
  int minutes = 0, seconds = 0;
  char end = 0;
  if (std::sscanf(line.c_str() + at + std::strlen(kCountdownStarted), "%d:%2d%c", &minutes, &seconds, &end) != 3 ||
      end != ' ')
    return -1;
  return minutes * 60 + seconds;
}

// libfaketime's library as the faketime package installs it, "" when
// missing. The faketime command itself is not used: it waits for every
// holder of a pipe it hands down, the detached agent too.
std::string faketime_library() {
  glob_t found{};
  std::string path;
  if (::glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    path = found.gl_pathv[0];
  ::globfree(&found);
  if (path.empty() && ::access("/usr/lib/faketime/libfaketime.so.1", R_OK) == 0)
    path = "/usr/lib/faketime/libfaketime.so.1";
  return path;
}

// The command that starts the agent with its wall clock stepped by `step`
// (libfaketime's form: "+15m", "-1h"), its monotonic and boot clocks left
// as they are, as after a step of the host's clock. "" starts it plainly.
std::vector<std::string> launch_under_clock(const std::string& step) {
  if (step.empty()) return {};
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan && *asan ? std::string(asan) + ":" : "";
  // The preloaded library comes before the sanitizer's runtime.
  options += "verify_asan_link_order=0";
  return {"env",
          "LD_PRELOAD=" + faketime_library(),
          "FAKETIME=" + step,
          "FAKETIME_DONT_FAKE_MONOTONIC=1",
          "ASAN_OPTIONS=" + options,
          Test_InstallPath("halvex-agent")};
}

// The file's text, or "" when it is large (the huge one a test made).
std::string small_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size > (1 << 20)) return "";
  return Test_ReadFile(path);
}

// The damaged copies of agent.state the agent moved aside.
std::vector<std::string> damaged_copies() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Test_InstallPath(""), error))
    if (entry.path().filename().string().rfind("agent.state.damaged-", 0) == 0) names.push_back(entry.path().string());
  return names;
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

  // A power failure 5 s old when the agent stops; its state written under
  // the wall clock stepped by `before`, the agent started again under one
  // stepped by `after`: the age recorded with the restore and the
  // countdown's remaining time both follow the time that truly passed.
  void RestartUnderClock(const char* before, const char* after) {
    const int kDelay = 1200;
    const auto kAge = std::chrono::seconds(5);
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, kDelay, false));
    agent_.launch_command = launch_under_clock(before);
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog(kTrapOpen)) << Test_EventLog();
    auto trap_sent = Clock::now();
    send_trap(3);
    ASSERT_TRUE(Test_WaitFor(state_names_the_card, 10000)) << Test_EventLog();
    std::this_thread::sleep_until(trap_sent + kAge);
    agent_.Signal(SIGTERM);
    ASSERT_TRUE(agent_.WaitEnded(10000));

    agent_.launch_command = launch_under_clock(after);
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog(kRestoredAfterRestart)) << Test_EventLog();
    ASSERT_TRUE(Test_WaitForLog(kCountdownStarted, 2)) << Test_EventLog();
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - trap_sent).count() + 1;
    std::string restored = log_line(kRestoredAfterRestart);
    std::size_t began = restored.find("it began ");
    EXPECT_NE(began, std::string::npos) << restored;
    if (began != std::string::npos) {
      long long age = std::atoll(restored.c_str() + began + 9);
      EXPECT_GE(age, kAge.count() - 1) << restored;
      EXPECT_LE(age, elapsed) << restored;
    }
    int left = announced_seconds(last_log_line(kCountdownStarted));
    EXPECT_LE(left, kDelay - (kAge.count() - 1)) << Test_EventLog();
    EXPECT_GE(left, kDelay - elapsed - 1) << Test_EventLog();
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

TEST_F(ProtectionRestartTest, AClockStepAroundARestartLeavesTheFailureItsTrueAge) {
  const struct {
    const char* name;
    const char* before;  // the wall clock's step while the state is written, "" for none
    const char* after;   // and at the restart
  } kCases[] = {
      {"restart under a clock 15 minutes ahead", "", "+15m"},
      {"restart under a clock 2 hours ahead", "", "+2h"},
      {"restart under a clock an hour back", "", "-1h"},
      {"state written under a clock an hour behind", "-1h", ""},
  };
  ASSERT_NE(faketime_library(), "") << "libfaketime is missing: tools/deps.sh installs it";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RestartUnderClock(c.before, c.after);
    agent_.Signal(SIGTERM);
    ASSERT_TRUE(agent_.WaitEnded(10000));
  }
  agent_.launch_command.clear();
}

TEST_F(ProtectionRestartTest, AStateFileThatCannotBeTrustedRestoresNothingAndIsRecorded) {
  const std::string kPath = Test_InstallPath("agent.state");
  const std::string kBootLine = "Boot=" + Test_BootId() + "\n";
  const std::string kWall = std::to_string(std::time(nullptr) - 10);
  auto source_line = [&](std::int64_t since_boot) {
    return "Source=0 127.0.0.1 00000002 00000000 00000000 " + kWall + " 0 0 0 0 " + std::to_string(since_boot) +
           " 0 0 0 0\n";
  };
  auto write = [&](const std::string& text) { return [=] { return Test_WriteFile(kPath, text); }; };
  const std::string kDamaged = "The alarm state file " + kPath + " is damaged (";
  const std::string kKept = "): it is kept as " + kPath + ".damaged-";
  const struct {
    const char* name;
    std::function<bool()> make;
    const char* from;    // the event log line's source and level
    std::string logged;  // and its text, or the text's start
    bool set_aside;
  } kCases[] = {
      {"a start ahead of now", write("Version=2\n" + kBootLine + source_line(Test_BootSeconds() + 600) + "End\n"),
       "0.0.0.0 3 ", kDamaged + "a condition in it began after now" + kKept, true},
      {"another boot of the host",
       write("Version=2\nBoot=00000000-1111-2222-3333-444444444444\n" + source_line(Test_BootSeconds() - 10) + "End\n"),
       "127.0.0.1 1 ", "The power fail condition of this source began before the host's last boot: it is not restored.",
       false},
      {"an older agent's file, without the boot identity",
       write("Version=1\nSource=0 127.0.0.1 00000002 00000000 00000000 " + kWall + " 0 0 0 0\nEnd\n"),
       "127.0.0.1 2 ", "The power fail condition of this source was kept by an older agent", false},
      {"cut short", write("Version=2\n" + kBootLine + "Source=0 127.0.0.1 2 0 0 17"),
       "0.0.0.0 3 ", kDamaged + "not whole, or not in the agent's form" + kKept, true},
      {"larger than any real one",
       write("Version=2\n" + kBootLine + source_line(Test_BootSeconds() - 10) + "End\n" + std::string(70000, '\n')),
       "0.0.0.0 3 ", kDamaged + "larger than any the agent writes" + kKept, true},
      {"huge and sparse", [&] { return Test_WriteFile(kPath, "") && ::truncate(kPath.c_str(), INT64_C(200) << 30) == 0; },
       "0.0.0.0 3 ", kDamaged + "larger than any the agent writes" + kKept, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, 30, false));
    ASSERT_TRUE(c.make());
    struct stat made {};
    ASSERT_EQ(::stat(kPath.c_str(), &made), 0);
    StartAgent();  // its sockets open as ever
    std::string line = log_line(c.logged);
    EXPECT_EQ(line.rfind(c.from, 0), 0u) << Test_EventLog();
    // The next scan writes the conditions as they are: none.
    EXPECT_TRUE(Test_WaitFor([&] { return small_file(kPath) == "Version=2\n" + kBootLine + "End\n"; }, 5000))
        << small_file(kPath);
    EXPECT_EQ(Test_CountInLog("was restored"), 0) << Test_EventLog();
    EXPECT_EQ(Test_CountInLog(kCountdownStarted), 0) << Test_EventLog();
    std::vector<std::string> aside = damaged_copies();
    EXPECT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside && aside.size() == 1) {
      EXPECT_NE(line.find(aside[0]), std::string::npos) << line;
      struct stat kept {};
      ASSERT_EQ(::stat(aside[0].c_str(), &kept), 0);
      EXPECT_EQ(kept.st_size, made.st_size);  // kept whole for a look
    }
    for (const std::string& name : aside) ::unlink(name.c_str());
    agent_.Signal(SIGTERM);
    ASSERT_TRUE(agent_.WaitEnded(10000));
  }
}

TEST_F(ProtectionRestartTest, AKillDuringATrapBurstNeverLeavesTheStateFileBehindTheLog) {
  // Each event of the cycle changes one condition, so the state one event
  // ahead of the log differs from the state one event behind it.
  const struct {
    int event;
    const char* logged;
    bool power_fail, bypass;  // the conditions once it is applied
  } kCycle[] = {
      {3, "Power failure: the UPS is running on battery.", true, false},
      {11, "The UPS is on bypass.", true, true},
      {4, "Utility power restored.", false, true},
      {12, "The UPS has left bypass.", false, false},
  };
  const int kCycleLength = 4;
  const std::string kPath = Test_InstallPath("agent.state");
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1200, false,
                                     [](AgentSettings& s) { s.reactions[kReactionBypass] = {1, 1200}; }));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::unlink(kPath.c_str());
    ::unlink(Test_InstallPath("_FILE_LOG.TXT").c_str());
    StartAgent();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; !stop; i = (i + 1) % kCycleLength) Test_SendCardTrap(kPorts, kCycle[i].event);
    });
    bool begun = Test_WaitForLog(kCycle[0].logged);
    // A random moment in the burst, then the kill as soon as another event
    // is logged: the moment falls anywhere between the agent's own writes
    // and scans, and on the heels of a log entry, where a state file written
    // later would still lag.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    const int logged_before = Test_CountInLog("127.0.0.1 ");
    for (auto give_up = Clock::now() + std::chrono::seconds(5);
         Test_CountInLog("127.0.0.1 ") == logged_before && Clock::now() < give_up;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    agent_.Signal(SIGKILL);
    bool ended = agent_.WaitEnded(5000);
    stop = true;
    sender.join();
    ASSERT_TRUE(begun) << Test_EventLog();
    ASSERT_TRUE(ended);

    int last = -1;
    for (const std::string& line : Test_Lines(Test_EventLog()))
      for (int k = 0; k < kCycleLength; ++k)
        if (line.rfind("127.0.0.1 ", 0) == 0 && line.find(kCycle[k].logged) != std::string::npos) last = k;
    ASSERT_GE(last, 0);
    AlarmFile state;
    ASSERT_TRUE(AlarmFile_Parse(Test_ReadFile(kPath), state)) << Test_ReadFile(kPath);
    bool power_fail = false, bypass = false;
    for (const AlarmFileSource& source : state.sources) {
      power_fail |= source.since[kReactionPowerFail] > 0;
      bypass |= source.since[kReactionBypass] > 0;
    }
    // The state as the last logged event left it, or already as the next
    // one leaves it when the kill came between its state and its log entry.
    const auto& logged = kCycle[last];
    const auto& next = kCycle[(last + 1) % kCycleLength];
    EXPECT_TRUE((power_fail == logged.power_fail && bypass == logged.bypass) ||
                (power_fail == next.power_fail && bypass == next.bypass))
        << "last logged: " << logged.logged << "\n" << Test_ReadFile(kPath);
  }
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
