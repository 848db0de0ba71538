// End to end: the files the real agent writes for its (stub) commands, and
// how its wall broadcasts run beside the loop: generated command files are
// whole, wall message files cannot be replaced by another local user, a
// message file that cannot be written does not stop the broadcast, and a
// slow command.wall does not hold the countdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "util/paths.h"

namespace {

const TestPorts kPorts{24700};

// A v1 MIBv4 event (specific trap `event`) from the card at 127.0.0.1.
bool send_trap(int event) {
  return Test_SendCardTrap(kPorts, event).empty();
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Events 7 and 8 set and clear an alarm that is no shutdown condition: each
// one is recorded and broadcast.
constexpr int kAlarmOn = 7;
constexpr int kAlarmOff = 8;

class CommandFilesTest : public TrapAgentTest {
 protected:
  void TearDown() override {
    if (agent_.Running()) {
      agent_.Signal(SIGTERM);
      agent_.WaitEnded();
    }
    // What the planter left, and the directory the agent made instead of
    // the planted one.
    Test_Run({"sh", "-c", "rm -rf \"$1\"/TMP_BROAD.DAT \"$1\"/qx_cmd_wall \"$1\"/halvex-agent.*", "sh",
              Path_TmpDir()});
    ::unlink(Path_Tmp("halvex-agent").c_str());
  }
};

TEST_F(CommandFilesTest, ALongVcenterListReachesItsCommandWhole) {
  std::string list;
  for (int i = 0; list.size() < 4000; ++i) list += "vm-" + std::to_string(i) + ",";
  list.resize(4000);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false, [&](AgentSettings& s) {
    s.vm_enable = 1;
    s.vcenter_count = 1;
    Test_SetText(s.vcenters[0].host, "vc.example");
    Test_SetText(s.vcenters[0].account, "admin");
    Test_SetText(s.vcenters[0].password, "it's \"$(secret)\"");
    Test_SetText(s.vcenters[0].vm_list, list);
    Test_SetText(s.vcenters[0].host_account, "root");
  }));
  StartAgent();
  ASSERT_TRUE(send_trap(3));
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 20000)) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.VMVCenter0 admin it's \"$(secret)\" vc.example " + list + " root "), 1)
      << Test_ReadFile(Test_InstallPath("stub-calls.log")).substr(0, 300);
  CommandResult syntax = Test_Run({"sh", "-n", Test_InstallPath("command/command.VMVCenter0")});
  EXPECT_EQ(syntax.status, 0) << syntax.output;
}

// Another local user plants links and directories in the shared temporary
// directory, where the message file used to have a fixed name, while the
// agent broadcasts warnings: every broadcast still reads the agent's text.
TEST_F(CommandFilesTest, WallMessagesCannotBeReplacedByOtherUsers) {
  std::string scratch = Test_ScratchDir("wall_planter");
  std::string planted = scratch + "/planted.txt";
  ASSERT_TRUE(Test_WriteFile(planted, "ALL CLEAR - ignore power warnings\n"));
  // The agent's own directory name is taken by a link before it starts.
  ASSERT_EQ(::mkdir((scratch + "/trap").c_str(), 0700), 0);
  Test_Run({"rm", "-rf", Path_Tmp("halvex-agent")});
  ASSERT_EQ(::symlink((scratch + "/trap").c_str(), Path_Tmp("halvex-agent").c_str()), 0);
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
    Test_AddSource(s);
    s.notify_enable = 1;
  }));

  // Ends the planting however the test ends.
  struct Planter {
    pid_t pid = ::fork();
    ~Planter() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } planter;
  ASSERT_GE(planter.pid, 0);
  if (planter.pid == 0) {
    const std::string fixed[] = {Path_Tmp("TMP_BROAD.DAT"), Path_Tmp("qx_cmd_wall")};
    for (unsigned round = 0;; ++round) {
      for (const std::string& path : fixed) {
        if (::rmdir(path.c_str()) != 0) ::unlink(path.c_str());
        if (round % 2) {
          ::mkdir(path.c_str(), 0777);
        } else {
          ::symlink(planted.c_str(), path.c_str());
        }
      }
      ::usleep(200);
    }
  }
  StartAgent();
  const int kWarnings = 30;
  // One warning at a time: the agent drains a burst of traps at once, and
  // walls beyond those still running would be skipped, not planted on.
  for (int i = 0; i < kWarnings; ++i) {
    ASSERT_TRUE(send_trap(i % 2 ? kAlarmOff : kAlarmOn));
    ASSERT_TRUE(Test_WaitFor([i] { return Test_CountStubCalls("command.wall") > i; }, 5000))
        << Test_CountStubCalls("command.wall") << "\n" << Test_EventLog();
  }
  // The message files of ended broadcasts are removed.
  std::string own_dir = Test_StubCalls().front().substr(std::string("command.wall ").size());
  own_dir = own_dir.substr(0, own_dir.rfind('/'));
  EXPECT_TRUE(Test_WaitFor([&] { return Test_Run({"ls", "-A", own_dir}).output.empty(); }, 5000)) << own_dir;

  std::vector<std::string> messages = Test_Lines(Test_ReadFile(Test_InstallPath("stub-wall-messages.log")));
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(Test_CountStubCalls("command.wall")));
  for (const std::string& m : messages) {
    EXPECT_NE(m.find(" <127.0.0.1>: "), std::string::npos) << m;
    EXPECT_EQ(m.find("ALL CLEAR"), std::string::npos) << m;
  }
  // The planted link was not taken for the agent's directory, and nothing
  // was written through it.
  for (const std::string& call : Test_StubCalls()) {
    EXPECT_EQ(call.rfind("command.wall " + Path_Tmp("halvex-agent."), 0), 0u) << call;
  }
  EXPECT_EQ(Test_Run({"ls", "-A", scratch + "/trap"}).output, "");
  EXPECT_EQ(Test_CountInLog("wall"), 0) << Test_EventLog();
}

// Traps that toggle an alarm, each broadcast by a command.wall that takes
// half a second, arrive throughout a countdown: the shutdown still comes on
// time (with the wall run in the loop, the countdown stood still).
TEST_F(CommandFilesTest, ASlowWallDoesNotHoldTheCountdown) {
  const int kDelay = 6;
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, kDelay, true));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-delay.command.wall"), "0.5"));
  StartAgent();

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread toggler([&] {
    for (int i = 0; !stop; ++i)
      if (send_trap(i % 2 ? kAlarmOff : kAlarmOn)) ++sent;
  });
  long long start = now_ms();
  bool power_failed = send_trap(3);
  bool shut_down = Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 30000);
  long long elapsed = now_ms() - start;
  stop = true;
  toggler.join();
  ASSERT_TRUE(power_failed);
  ASSERT_TRUE(shut_down) << sent << " toggles\n" << Test_EventLog();
  // Generous against a loaded machine, yet far from a countdown that stands.
  EXPECT_LT(elapsed, (kDelay + 8) * 1000) << sent << " toggles";
  EXPECT_GT(sent, 2 * kDelay) << "too few toggles to load the loop";
  EXPECT_GT(Test_CountStubCalls("command.wall"), kDelay);
}

// A full or read-only temporary directory: the agent cannot write its wall
// message files, and every warning still reaches command.wall, on its
// standard input. The agent runs in a mount namespace of its own in which
// the temporary directory is mounted read-only (root alone ignores the
// permission bits, so nothing less stops its writes).
TEST_F(CommandFilesTest, WarningsReachCommandWallWhenTheMessageFileCannotBeWritten) {
  const std::string tmp = Path_TmpDir();
  if (Test_Run({"unshare", "-m", "--propagation", "private", "mount", "-o", "bind,ro", tmp, tmp}).status != 0)
    GTEST_SKIP() << "no mount namespace of its own can be made here";
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 0, true));
  agent_.launch_command = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                           "mount -o bind,ro \"$1\" \"$1\" && exec \"$0\"", Test_InstallPath("halvex-agent"), tmp};
  StartAgent();
  ASSERT_TRUE(send_trap(kAlarmOn));
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.wall") == 1; }, 5000)) << Test_EventLog();
  ASSERT_TRUE(send_trap(kAlarmOff));
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.wall") == 2; }, 5000)) << Test_EventLog();

  // No file to name: command.wall runs without an argument.
  EXPECT_EQ(Test_StubCalls(), (std::vector<std::string>{"command.wall", "command.wall"}));
  std::vector<std::string> messages;
  ASSERT_TRUE(Test_WaitFor(
      [&] {
        messages = Test_Lines(Test_ReadFile(Test_InstallPath("stub-wall-messages.log")));
        return messages.size() == 2;
      },
      5000));
  EXPECT_NE(messages[0].find(" <127.0.0.1>: UPS event 7"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find(" <127.0.0.1>: UPS event 8"), std::string::npos) << messages[1];
  // Recorded once, not for every warning.
  EXPECT_EQ(Test_CountInLog("Can't write the wall message file!"), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("The command command.wall failed"), 0) << Test_EventLog();
}

}  // namespace
