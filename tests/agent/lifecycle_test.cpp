// The real agent binary of the test installation: start, daemonise, pid
// file, stop command and orderly stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

TEST(AgentLifecycleTest, StopWithoutAPidFilePrintsMinusOne) {
  ::unlink(Test_InstallPath("agent.pid").c_str());
  CommandResult r = Test_Run({Test_InstallPath("halvex-agent"), "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Kill pid = -1\n");
}

TEST(AgentLifecycleTest, DaemonisesWritesItsPidAndEndsOnSigterm) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  EXPECT_EQ(agent.launcher_status(), 0);
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.pid")), std::to_string(agent.pid()));
  EXPECT_EQ(::getsid(agent.pid()), agent.pid()) << "the agent leads a session of its own";

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.WaitEnded());
  EXPECT_FALSE(Test_WaitFor([] { return access(Test_InstallPath("agent.pid").c_str(), F_OK) == 0; }, 0));
}

TEST(AgentLifecycleTest, StopCommandLeavesTheAgentRunning) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  CommandResult r = Test_Run({Test_InstallPath("halvex-agent"), "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "Kill pid = " + std::to_string(agent.pid()) + "\n");
  // SIGALRM of the start and SIGINT are both survived.
  EXPECT_FALSE(agent.WaitEnded(1500));
  EXPECT_TRUE(agent.Running());
}

TEST(AgentLifecycleTest, HangupAndQuitStopInOrderToo) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    agent.Signal(sig);
    EXPECT_TRUE(agent.WaitEnded()) << "signal " << sig;
    EXPECT_NE(access(Test_InstallPath("agent.pid").c_str(), F_OK), 0) << "signal " << sig;
  }
}

}  // namespace
