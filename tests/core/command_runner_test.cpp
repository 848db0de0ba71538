#include "core/command_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/signals.h"
#include "tests/support/scratch.h"

namespace {

class CommandRunnerTest : public testing::Test {
 protected:
  void SetUp() override { capture_ = Test_ScratchDir("command_runner") + "/capture"; }
  std::string capture_;
};

TEST_F(CommandRunnerTest, CapturesEveryLineAndKeepsItWhenALaterRunIsSilent) {
  EXPECT_EQ(Command_Run("printf 'one\\ntwo\\nthree\\n'", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "one\ntwo\nthree\n");
  EXPECT_EQ(Command_Run("true", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "one\ntwo\nthree\n");
  EXPECT_EQ(Command_Run("echo new", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "new\n");
}

TEST_F(CommandRunnerTest, LongLinesAndAnUnfinishedLastLineAreKept) {
  EXPECT_EQ(Command_Run("head -c 5000 /dev/zero | tr '\\0' x; printf '\\nend'", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), std::string(5000, 'x') + "\nend");
}

TEST_F(CommandRunnerTest, AStopSignalEndsTheWaitForASlowCommand) {
  Signal_Init();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGTERM);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Command_Run("echo $$; exec sleep 5", capture_.c_str()), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_TRUE(Signal_StopPending());
  EXPECT_NE(Signal_TakePending() & (1u << SIGTERM), 0u);
  int command_pid = std::atoi(Test_ReadFile(capture_).c_str());
  ASSERT_GT(command_pid, 0);
  ::kill(command_pid, SIGKILL);  // it was left running; end it for the test
}

TEST_F(CommandRunnerTest, NothingStartsOnceAStopIsPending) {
  Signal_Init();
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(Signal_StopPending());
  EXPECT_EQ(Command_Run("echo ran", capture_.c_str()), 0);
  Signal_TakePending();
  EXPECT_EQ(Test_ReadFile(capture_), "");
  EXPECT_EQ(Command_Run("echo ran", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "ran\n");
}

}  // namespace
