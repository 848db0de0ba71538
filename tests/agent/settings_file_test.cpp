// The real agent and its agent.ini: created with defaults when missing,
// migrated and rewritten when old, left alone when current.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

class AgentSettingsFileTest : public testing::Test {
 protected:
  void SetUp() override { ::unlink(ini_.c_str()); }
  void TearDown() override { ::unlink(ini_.c_str()); }

  // Starts the agent, lets it finish its start sequence, and stops it.
  void RunAgentOnce() {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    ASSERT_TRUE(Test_WaitFor([&] { return Test_ReadFile(ini_).size() > 0; }, 5000));
    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.WaitEnded());
  }

  std::string ini_ = Test_InstallPath("agent.ini");
};

TEST_F(AgentSettingsFileTest, MissingFileIsCreatedWithDefaults) {
  RunAgentOnce();
  std::string text = Test_ReadFile(ini_);
  EXPECT_EQ(text.rfind("[Format]\nVersion=7\nRestart=No\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nUser0=admin\n"), std::string::npos);
  EXPECT_NE(text.find("\n[SNMP Server]\nListen Port=161\nNumber=1\nIP1=0.0.0.0\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n[End]\n"));
  struct stat st {};
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AgentSettingsFileTest, OldFileIsMigratedAndCurrentFileKept) {
  ASSERT_TRUE(Test_WriteFile(ini_, "[Format]\nVersion=3\n[Web]\nHTTP Port=8080\n[End]\n"));
  RunAgentOnce();
  EXPECT_TRUE(Test_WaitFor([&] { return Test_ReadFile(ini_).rfind("[Format]\nVersion=7\n", 0) == 0; }, 2000));
  std::string text = Test_ReadFile(ini_);
  EXPECT_NE(text.find("\nHTTP Port=8080\n"), std::string::npos);
  EXPECT_NE(text.find("\nEnable Login Lock=Enable\nLogin Retry=5\nLocak Time=10\n"), std::string::npos);

  std::string current = "; current\n[Format]\nVersion=7\n[End]\n";
  ASSERT_TRUE(Test_WriteFile(ini_, current));
  RunAgentOnce();
  EXPECT_EQ(Test_ReadFile(ini_), current);
}

}  // namespace
