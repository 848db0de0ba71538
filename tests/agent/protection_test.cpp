// End to end: real traps from net-snmp's snmptrap reach the real agent of
// the stub installation, which logs, broadcasts, counts down and runs its
// (stub) command files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"
#include "util/paths.h"

namespace {

// Both the settings written for the agent and the snmptrap target take their trap port from this
// one object, so the traps arrive where the agent listens.
const TestPorts kPorts{23500};

// The first event log line holding the text, or "".
std::string log_line(const std::string& text) {
  // An empty result never matches the prefix checks made on it, so a missing record fails the
  // calling test instead of passing unnoticed.
  for (const std::string& line : Test_Lines(Test_EventLog()))
    if (line.find(text) != std::string::npos) return line;
  return "";
}

// A v1 power event (specific trap `event`, MIBv4) from the card `card`: sent
// from its address, which it also names as agent-addr.
void send_trap(int event, const std::string& card = "127.0.0.1") {
  // The empty -m loads no MIB files, so the OIDs have to be numeric. Generic type 6 means
  // enterprise-specific, which makes the next argument count as the event number, and the empty
  // last argument lets snmptrap fill in the uptime. --clientaddr sets the source address, which
  // lets one host play several cards on 127.0.0.x.
  CommandResult r = Test_Run({"snmptrap", "-m", "", "-Ln", "--clientaddr=" + card, "-v1", "-c", "upsnet",
                              "127.0.0.1:" + std::to_string(kPorts.trap()), "1.3.6.1.4.1.3725.2.4", card, "6",
                              std::to_string(event), ""});
  // A fatal assertion in a helper returns only from the helper: the test is marked as failed but
  // goes on to its next statement.
  ASSERT_EQ(r.status, 0) << r.output;
}

// Each test follows the same order: write the settings, start the agent, then send traps. The
// agent runs in its own process, so results are read by polling the event log and the list of stub
// calls.
class ProtectionTest : public TrapAgentTest {};

// These texts are searched for literally in the agent's event log and must match its wording. The
// countdown's remaining time follows the colon of kAnnounced.
const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kAnnounced[] = "Shutdown countdown started:";
const char kShuttingDown[] = "The countdown reached zero: the system is shutting down.";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";
const char kStarted[] = "The agent has started.";

TEST_F(ProtectionTest, PowerFailureShutsTheHostDownAfterTheDelay) {
  // The 3 is the power-failure delay in seconds. The true asks for the broadcast, so command.wall
  // is expected among the calls; tests that pass false expect none.
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 3, true, [](AgentSettings& s) {
    s.vm_enable = 1;
    s.vm_type = 4;  // KVM
    std::wstring server = L"kvm.example";
    std::copy(server.begin(), server.end(), s.vm_server.begin());
    s.vcenter_count = 1;
    Test_SetText(s.vcenters[0].host, "vc.example");
    Test_SetText(s.vcenters[0].account, "admin");
    // The space and the apostrophe would break a command line pasted together without quoting. The
    // expected vCenter call below has the password unchanged.
    Test_SetText(s.vcenters[0].password, "it's secret");
    Test_SetText(s.vcenters[0].vm_list, "vm1");
  }));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 20000)) << Test_EventLog();

  std::string log = Test_EventLog();
  EXPECT_NE(log.find(std::string("127.0.0.1 2 ")), std::string::npos) << log;
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << log;
  EXPECT_EQ(Test_CountInLog(kAnnounced), 1) << log;
  EXPECT_EQ(Test_CountInLog(kShuttingDown), 1) << log;
  std::string message = Test_ReadFile(Test_InstallPath("stub-wall-messages.log"));
  EXPECT_NE(message.find(std::string("<127.0.0.1>: ") + kPowerFailure + "\n"), std::string::npos) << message;

  std::vector<std::string> calls = Test_StubCalls();
  // Fatal because the lines below index the vector. The count also rules out a second broadcast or
  // any extra command.
  ASSERT_EQ(calls.size(), 4u) << Test_ReadFile(Test_InstallPath("stub-calls.log"));
  // rfind with position 0 is a prefix test. Only the prefix can be compared, as the rest of the
  // temporary file's name is not fixed.
  EXPECT_EQ(calls[0].rfind("command.wall " + Path_Tmp("halvex-agent/wall."), 0), 0u) << calls[0];
  // The order matters: users are warned first, the virtual machines are handled next, and the host
  // goes last because nothing can run after it. The two trailing blanks belong to the expected
  // text.
  EXPECT_EQ(calls[1], "command.VMVCenter0 admin it's secret vc.example vm1  ");
  EXPECT_EQ(calls[2], "command.KVM");
  EXPECT_EQ(calls[3], "command.shutdown");
  // Keeps watching for 2.5 s after the first call, since a repeated shutdown would only show up
  // later.
  EXPECT_FALSE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 1; }, 2500));
}

TEST_F(ProtectionTest, TheShutdownFollowsTheTrapByItsDelay) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 3, false));
  StartAgent();
  const Clock::time_point before = Clock::now();
  send_trap(3);
  const Clock::time_point after = Clock::now();
  // The trap left between before and after; the shutdown ran after the last
  // look that did not find it and before the one that did.
  Clock::time_point absent = after;
  // Polling cannot give the exact moment, so the delay is enclosed between two bounds. With before
  // at 0 ms, after at 40, the last empty look at 3000 and the successful one finished at 3060, the
  // delay lies between 2960 and 3060 ms. If the very first look succeeds, the lower bound stays 0
  // and the test fails.
  bool ran = Test_WaitFor(
      [&] {
        // The clock is read before the look. Read afterwards, it could already lie past a shutdown
        // that ran in between, and the lower bound would be too high.
        Clock::time_point looked = Clock::now();
        if (Test_CountStubCalls("command.shutdown") > 0) return true;
        absent = looked;
        return false;
      },
      10000);
  const Clock::time_point found = Clock::now();
  ASSERT_TRUE(ran) << Test_EventLog();
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("shutdown between %lld and %lld ms after the trap (delay 3 s)\n", static_cast<long long>(ms(absent - after)),
              static_cast<long long>(ms(found - before)));
  // The lower bound may fall 100 ms short of the 3 s because of the polling step; the upper one
  // gets 200 ms, as it also contains the run time of snmptrap.
  EXPECT_GE(ms(absent - after), 2900) << Test_EventLog();
  EXPECT_LE(ms(found - before), 3200) << Test_EventLog();
}

TEST_F(ProtectionTest, PowerRestoredBeforeTheDelayEndsTheCountdown) {
  // A delay of 30 s leaves ample time for the second trap to arrive before the countdown reaches
  // zero.
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 30, true));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  send_trap(4);
  ASSERT_TRUE(Test_WaitForLog(kEnded)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("Utility power restored."), 1);
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

TEST_F(ProtectionTest, ALowBatteryReportedBeforeABriefRestoreShortensTheNextCountdown) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, false, [](AgentSettings& s) {
    s.reactions[kReactionBatteryLow].delay = 10;
  }));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitForLog(std::string(kAnnounced) + " 5:00")) << Test_EventLog();
  send_trap(5);
  ASSERT_TRUE(Test_WaitForLog("Battery low.")) << Test_EventLog();
  ::sleep(2);  // a status scan takes the low battery into the countdown
  send_trap(4);
  ASSERT_TRUE(Test_WaitForLog(kEnded)) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);

  // Power fails again, no "battery no longer low" in between: the battery
  // is still low, so the battery-low delay applies rather than 300 s.
  send_trap(3);
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 2)) << Test_EventLog();
  std::string log = Test_EventLog();
  std::string announced = log.substr(log.rfind(kAnnounced));
  // Below a minute: "0:ss left."
  EXPECT_EQ(announced.compare(std::strlen(kAnnounced), 3, " 0:"), 0) << log;
  EXPECT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 40000)) << Test_EventLog();
}

TEST_F(ProtectionTest, WithLogicalAndEverySourceMustFail) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 2, false, [](AgentSettings& s) {
    Test_AddSource(s, "127.0.0.2");
    s.logical = 1;
  }));
  StartAgent();
  send_trap(3, "127.0.0.1");
  ASSERT_TRUE(Test_WaitForLog(kPowerFailure));
  // The wait of 3.5 s is longer than the 2 s delay, so a countdown started by one source alone
  // would have been seen.
  EXPECT_FALSE(Test_WaitForLog(kAnnounced, 1, 3500)) << Test_EventLog();
  send_trap(3, "127.0.0.2");
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 15000)) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.wall"), 0);
}

TEST_F(ProtectionTest, HibernationResumesWithTheLastingAlarmAndKeepsServing) {
  // A shutdown_type of 2 selects command.hibernate. The stub returns at once, which the agent
  // takes as having slept and woken up.
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false, [](AgentSettings& s) { s.shutdown_type = 2; }));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.hibernate") == 1; }, 15000)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog(kStarted, 2)) << Test_EventLog();
  EXPECT_TRUE(agent_.Running());
  // The card will not report the lasting power failure again: it comes back
  // from before the sleep, and its countdown starts anew.
  ASSERT_TRUE(Test_WaitForLog("The power fail condition of this source was restored from before the hibernation"))
      << Test_EventLog();
  // The restored alarm has a record of its own and must not be logged as a new power failure.
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.hibernate") == 2; }, 15000)) << Test_EventLog();
  EXPECT_TRUE(agent_.Running());
}

TEST_F(ProtectionTest, AFailedHibernationShutsTheHostDownAndKeepsTheAlarm) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false, [](AgentSettings& s) { s.shutdown_type = 2; }));
  // Makes the hibernate stub exit with status 3, the number found again in the failure record.
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-exit-command.hibernate"), "3"));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 15000)) << Test_EventLog();
  EXPECT_EQ(Test_StubCalls(), (std::vector<std::string>{"command.hibernate", "command.shutdown"}));
  // Records of the agent itself carry the address 0.0.0.0. The 3 after it is not the exit status:
  // the missing power-off file below gives the same prefix with status 127.
  EXPECT_EQ(log_line("The command command.hibernate failed with exit status 3.").rfind("0.0.0.0 3 ", 0), 0u)
      << Test_EventLog();

  // Nothing was reset as after a sleep: once the trap socket is open again,
  // a new alarm is noticed, the lasting power failure is not noticed anew.
  ASSERT_TRUE(Test_WaitFor(
      [] {
        // Sent anew at each look, because a trap is a single unacknowledged datagram and is lost
        // while the socket is closed.
        send_trap(5);
        return Test_CountInLog("Battery low.") > 0;
      },
      15000))
      << Test_EventLog();
  // The second trap serves as a marker: once its record is there, the repeated power failure
  // before it has been handled too, and the count below is meaningful.
  send_trap(3);
  send_trap(6);
  ASSERT_TRUE(Test_WaitForLog("Battery no longer low.")) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kStarted), 1) << Test_EventLog();
}

TEST_F(ProtectionTest, AMissingPowerOffFileIsRecordedAndTriedAgainAfterThirtySeconds) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false, [](AgentSettings& s) { s.shutdown_type = 1; }));
  StartAgent();
  const std::string file = Test_InstallPath("command/command.poweroff");
  // Puts the command file back even when an assertion leaves the test early, as later tests use
  // the same installation. After the regular rename below, the destructor's rename finds no
  // ".away" file and changes nothing.
  struct PutBack {
    std::string file;
    ~PutBack() { std::rename((file + ".away").c_str(), file.c_str()); }
  } put_back{file};
  ASSERT_EQ(std::rename(file.c_str(), (file + ".away").c_str()), 0);
  send_trap(3);
  const char kMissing[] = "The command command.poweroff failed with exit status 127.";
  ASSERT_TRUE(Test_WaitForLog(kMissing)) << Test_EventLog();
  // Taken after the record was seen, so a little after the real failure. The measured wait is
  // therefore slightly short, and 25 s is demanded instead of 30.
  auto failed = std::chrono::steady_clock::now();
  EXPECT_EQ(log_line(kMissing).rfind("0.0.0.0 3 ", 0), 0u) << Test_EventLog();
  ASSERT_EQ(std::rename((file + ".away").c_str(), file.c_str()), 0);

  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.poweroff") == 1; }, 45000)) << Test_EventLog();
  auto waited = std::chrono::steady_clock::now() - failed;
  EXPECT_GE(waited, std::chrono::seconds(25));
  EXPECT_EQ(Test_CountInLog("failed with exit status"), 1) << Test_EventLog();
  // Unlike a failed hibernation, a failed power-off does not fall back to command.shutdown.
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

TEST_F(ProtectionTest, SigtermDuringASlowCommandStillStopsInOrder) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 1, false));
  // Holds the stub commands for 30 s. The call is logged before that pause, so the wait below
  // finds it while the command is still running.
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("stub-delay"), "30"));
  StartAgent();
  send_trap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 15000)) << Test_EventLog();
  agent_.Signal(SIGTERM);
  // 5 s is well below the 30 s of the command, so the agent must end without waiting for it. The
  // removed pid file and the stop record show an orderly end.
  EXPECT_TRUE(agent_.WaitEnded(5000));
  EXPECT_NE(access(Test_InstallPath("agent.pid").c_str(), F_OK), 0);
  EXPECT_EQ(Test_CountInLog("The agent has stopped."), 1) << Test_EventLog();
  ::unlink(Test_InstallPath("stub-delay").c_str());
}

}  // namespace
