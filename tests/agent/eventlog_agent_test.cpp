// The real agent records its start, its stop on SIGTERM and the SIGINT of
// the stop command in the event log of the test installation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

// Each test keeps the log's content from before an event, causes the event in a running agent, and
// counts with patterns what the log gained since. Working on the gain alone lets the tests use one
// log without clearing it. The agent writes from its own process, so the tests poll for a line or
// wait for the process to end before they judge the result.
std::string log_path() { return Test_InstallPath("_FILE_LOG.TXT"); }

// What the log gained since `before` (the log's earlier content).
std::string added_since(const std::string& before) {
  std::string now = Test_ReadFile(log_path());
  // A log now shorter than before is returned whole: with 300 bytes before and 120 now,
  // substr(300) would throw.
  return now.size() >= before.size() ? now.substr(before.size()) : now;
}

int count_of(const std::string& text, const std::regex& line) {
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()));
}

// The closing line break keeps a half-written line from counting, so a poll that meets one tries
// again.
const std::regex kStarted(R"(0\.0\.0\.0 1 \d\d/\d\d/\d{4} \d\d:\d\d:\d\d The agent has started\.\n)");
const std::regex kStopped(R"(0\.0\.0\.0 1 \d\d/\d\d/\d{4} \d\d:\d\d:\d\d The agent has stopped\.\n)");
// A caught signal is logged with 2 where start and stop have 1.
const std::regex kSigint(R"(0\.0\.0\.0 2 \d\d/\d\d/\d{4} \d\d:\d\d:\d\d Signal SIGINT caught\.\n)");

TEST(EventLogAgentTest, RecordsTheStartAndTheStopOnSigterm) {
  std::string before = Test_ReadFile(log_path());
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitFor([&] { return count_of(added_since(before), kStarted) == 1; }, 5000))
      << added_since(before);

  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitEnded());
  std::string added = added_since(before);
  EXPECT_EQ(count_of(added, kStopped), 1) << added;
  // A missing stop line would give npos, the largest value, and pass here; the count above catches
  // that case.
  EXPECT_LT(added.find("The agent has started."), added.find("The agent has stopped.")) << added;
  EXPECT_NE(access(Test_InstallPath("agent.pid").c_str(), F_OK), 0);
}

TEST(EventLogAgentTest, SigintIsRecordedAndTheAgentInTheBackgroundKeepsRunning) {
  std::string started = Test_ReadFile(log_path());
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitFor([&] { return count_of(added_since(started), kStarted) == 1; }, 5000));
  // Taken again after the start, so that only lines caused by the SIGINT count below.
  std::string before = Test_ReadFile(log_path());
  agent.Signal(SIGINT);
  ASSERT_TRUE(Test_WaitFor([&] { return count_of(added_since(before), kSigint) == 1; }, 5000))
      << added_since(before);
  // Leaves the agent time to end, without which the missing stop line below would prove little.
  EXPECT_FALSE(agent.WaitEnded(500));
  EXPECT_TRUE(agent.Running());
  std::string added = added_since(before);
  EXPECT_EQ(count_of(added, kSigint), 1) << added;
  EXPECT_EQ(count_of(added, kStopped), 0) << added;
}

TEST(EventLogAgentTest, FatalSignalsAreRecordedBeforeTheAbort) {
  for (const char* name : {"SIGSEGV", "SIGBUS"}) {
    std::string before = Test_ReadFile(log_path());
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    // The pid file comes before the event log: wait for the start to finish.
    ASSERT_TRUE(Test_WaitFor([&] { return count_of(added_since(before), kStarted) == 1; }, 5000));
    agent.Signal(std::string(name) == "SIGSEGV" ? SIGSEGV : SIGBUS);
    ASSERT_TRUE(agent.WaitEnded()) << name;
    std::regex recorded(std::string(R"(0\.0\.0\.0 2 \d\d/\d\d/\d{4} \d\d:\d\d:\d\d Signal )") + name +
                        R"( caught\.\n)");
    EXPECT_EQ(count_of(added_since(before), recorded), 1) << added_since(before);
    ::unlink(Test_InstallPath("agent.pid").c_str());
  }
}

}  // namespace
