// "halvex-agent status" against the real agent: 3 before it runs, 0 while
// all is normal, 1 during a power failure sent with snmptrap, 3 again after
// its orderly stop and after a kill -9 that leaves its status file behind;
// the JSON answer is read back with jq.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"

namespace {

const TestPorts kPorts{30900};

CommandResult status(bool json = false) {
  std::vector<std::string> argv = {Test_InstallPath("halvex-agent"), "status"};
  if (json) argv.push_back("--json");
  return Test_Run(argv);
}

// Waits until the status command exits with `exit_status`; its last answer.
CommandResult wait_for_status(int exit_status) {
  CommandResult last;
  Test_WaitFor(
      [&] {
        last = status();
        return last.status == exit_status;
      },
      15000);
  return last;
}

// True when jq finds the filter true of the JSON answer.
bool json_holds(const std::string& json, const std::string& filter) {
  const std::string file = Test_ScratchDir("status-command") + "/status.json";
  if (!Test_WriteFile(file, json)) return false;
  return Test_Run({"jq", "-e", filter, file}).status == 0;
}

class StatusCommandAgentTest : public TrapAgentTest {};

TEST_F(StatusCommandAgentTest, EachExitStatusAgainstTheRealAgent) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 600, false));
  CommandResult r = status();
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("halvex-agent is not running: there is no " + Test_InstallPath("agent.status")),
            std::string::npos)
      << r.output;

  StartAgent();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  r = wait_for_status(0);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* part : {"Countdown: none (one would end in shutdown)\n",
                           "Sources: 1, combined with OR (\"Logical=0\": any source's condition counts), now: normal\n",
                           "  127.0.0.1: normal; no trap yet; not polled\n"})
    EXPECT_NE(r.output.find(part), std::string::npos) << part << r.output;
  ASSERT_TRUE(Test_WaitFor([] { return status().output.find("Sockets: open trap_ipv4") != std::string::npos; }, 15000))
      << status().output;
  r = status(true);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(json_holds(r.output, ".countdown.running == false and .combine == \"or\" and "
                                   ".sources[0].address == \"127.0.0.1\" and .sockets.trap_ipv4 == true"))
      << r.output;

  ASSERT_EQ(Test_SendCardTrap(kPorts, 3), "");
  r = wait_for_status(1);
  ASSERT_EQ(r.status, 1) << r.output << Test_EventLog();
  for (const char* part : {" seconds left, for power fail, then shutdown\n", "now: power fail\n",
                           "  127.0.0.1: power fail; last trap "})
    EXPECT_NE(r.output.find(part), std::string::npos) << part << r.output;
  r = status(true);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(json_holds(r.output, ".countdown.running and .countdown.condition == \"power_fail\" and "
                                   ".sources[0].conditions.power_fail and .sources[0].last_trap > 0"))
      << r.output;

  // The orderly stop removes the file.
  agent_.Signal(SIGTERM);
  ASSERT_TRUE(agent_.WaitEnded());
  r = status();
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("there is no"), std::string::npos) << r.output;

  // A killed agent leaves its file: the process it names is gone.
  ASSERT_TRUE(agent_.Start()) << agent_.last_error;
  r = wait_for_status(1);  // the kept power failure came back with the restart
  ASSERT_EQ(r.status, 1) << r.output;
  const int pid = agent_.pid();
  agent_.Signal(SIGKILL);
  ASSERT_TRUE(agent_.WaitEnded());
  ASSERT_FALSE(Test_ReadFile(Test_InstallPath("agent.status")).empty());
  r = status();
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("halvex-agent is not running: the agent of pid " + std::to_string(pid) + " that wrote " +
                          Test_InstallPath("agent.status") + " has ended."),
            std::string::npos)
      << r.output;
  EXPECT_EQ(status(true).status, 3);
}

}  // namespace
