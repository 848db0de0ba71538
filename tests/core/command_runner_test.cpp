/*
 * Runs real shell commands through Command_Run and Command_Execute and checks three results: the
 * capture file, the returned outcome and the event log record. The fixture gives each test its
 * capture path, and tests that read records first point EventLog_Init at a scratch directory. The
 * two signal tests send a real SIGTERM to the test process after Signal_Init. That signal stays
 * pending, and keeps commands from starting, until Signal_TakePending, so both tests take it
 * before they end.
 */
#include "core/command_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "eventlog/event_log.h"
#include "tests/support/scratch.h"
#include "util/signals.h"

namespace {

class CommandRunnerTest : public testing::Test {
 protected:
  void SetUp() override { capture_ = Test_ScratchDir("command_runner") + "/capture"; }
  std::string capture_;
};

TEST_F(CommandRunnerTest, CapturesEveryLineAndKeepsItWhenALaterRunIsSilent) {
  EXPECT_EQ(Command_Run("printf 'one\\ntwo\\nthree\\n'", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "one\ntwo\nthree\n");
  // A run without output must leave the earlier capture in place, while the echo below replaces it
  // instead of adding to it.
  EXPECT_EQ(Command_Run("true", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "one\ntwo\nthree\n");
  EXPECT_EQ(Command_Run("echo new", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "new\n");
}

TEST_F(CommandRunnerTest, LongLinesAndAnUnfinishedLastLineAreKept) {
  // This makes one line of 5000 characters, then "end" without a line feed: the long line must not
  // be split or cut, and no line feed may be added at the end.
  EXPECT_EQ(Command_Run("head -c 5000 /dev/zero | tr '\\0' x; printf '\\nend'", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), std::string(5000, 'x') + "\nend");
}

TEST_F(CommandRunnerTest, ExitStatusIsReadAndAFailureIsRecordedWithNameAndStatus) {
  std::string dir = Test_ScratchDir("command_runner_status");
  EventLog_Init(dir.c_str(), "English");
  const struct {
    std::string line;
    // A command ended by a signal is reported as 128 plus the signal number, so kill -9 gives 128
    // + 9 = 137.
    int status;
    const char* record;  // expected record, or nullptr for none
  } kCases[] = {
      {"true", 0, nullptr},
      {"echo out; exit 3", 3, "The command echo failed with exit status 3."},
      {"'" + dir + "/command.missing' arg", 127, "The command command.missing failed with exit status 127."},
      {"kill -9 $$", 137, "The command kill failed with exit status 137."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    ::unlink((dir + "/_FILE_LOG.TXT").c_str());
    CommandOutcome outcome = Command_Execute(c.line.c_str(), capture_.c_str());
    // The result tells whether the command could be run, the status how it ended, so even "exit 3"
    // gives a result of 0.
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_FALSE(outcome.abandoned);
    EXPECT_EQ(Command_Failed(outcome), c.status != 0);
    std::string log = Test_ReadFile(dir + "/_FILE_LOG.TXT");
    if (!c.record) {
      EXPECT_EQ(log, "");
    } else {
      // With position 0, rfind can match only at the start, so this tests the record's prefix.
      EXPECT_EQ(log.rfind("0.0.0.0 3 ", 0), 0u) << log;
      EXPECT_NE(log.find(c.record), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(Command_Failed(CommandOutcome{-1, 0, false}));  // could not be started
}

// A capture file the agent cannot write (a directory stands in its place,
// which stops root as well) never keeps the command from running: its output
// goes to the agent's standard error, and that is recorded once.
TEST_F(CommandRunnerTest, OutputTheCaptureFileDoesNotTakeGoesToStandardError) {
  const std::string dir = Test_ScratchDir("command_runner_unwritable");
  const std::string capture = dir + "/capture";
  ASSERT_EQ(::mkdir(capture.c_str(), 0700), 0);
  EventLog_Init(dir.c_str(), "English");
  CommandOutcome outcome;
  const std::string errors =
      Test_CaptureStderr(dir + "/stderr", [&] { outcome = Command_Execute("echo one; echo two", capture.c_str()); });
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(errors, "one\ntwo\n");
  const std::string log = Test_ReadFile(dir + "/_FILE_LOG.TXT");
  EXPECT_EQ(log.rfind("0.0.0.0 3 ", 0), 0u) << log;
  EXPECT_EQ(Test_Lines(log).size(), 1u) << log;
  EXPECT_NE(log.find("The output of echo cannot be written to " + capture +
                     " (Is a directory): it goes to the agent's standard error."),
            std::string::npos)
      << log;
}

TEST(CommandNameTest, FirstShellWordWithoutItsDirectory) {
  // A name may be built from several quoted pieces: '/opt/a b/run'\''s' is one shell word, /opt/a
  // b/run's, and gives run's. An unquoted semicolon ends the word, so /opt/x/y;reboot gives y.
  const struct {
    const char* line;
    const char* name;
  } kCases[] = {
      {"'/opt/x/command/command.wall' '/tmp/m'", "command.wall"},
      {"  /usr/bin/backup.sh --now", "backup.sh"},
      {"\"/opt/my dir/it's\" a", "it's"},
      {"'/opt/a b/run'\\''s' x", "run's"},
      {"/opt/x/y;reboot", "y"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Command_Name(c.line), c.name) << c.line;
}

TEST_F(CommandRunnerTest, AStopSignalEndsTheWaitForASlowCommand) {
  Signal_Init();
  std::thread sender([] {
    // The delay lets the command start first, because a stop that is already pending would keep it
    // from starting at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(::getpid(), SIGTERM);
  });
  auto start = std::chrono::steady_clock::now();
  // The shell writes its process id, and exec keeps that id for sleep, so the capture file names
  // the process to end below.
  EXPECT_EQ(Command_Run("echo $$; exec sleep 5", capture_.c_str()), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  sender.join();
  // The limit lies below the 5 seconds of the sleep, so only a wait that was cut short passes.
  EXPECT_LT(waited, std::chrono::seconds(4));
  EXPECT_TRUE(Signal_StopPending());
  EXPECT_NE(Signal_TakePending() & (1u << SIGTERM), 0u);
  int command_pid = std::atoi(Test_ReadFile(capture_).c_str());
  // An empty capture would read as 0, and kill with 0 would signal the test's own process group.
  ASSERT_GT(command_pid, 0);
  ::kill(command_pid, SIGKILL);  // it was left running; end it for the test
}

TEST_F(CommandRunnerTest, NothingStartsOnceAStopIsPending) {
  Signal_Init();
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(Signal_StopPending());
  // The return value is 0 although nothing ran, so only the empty capture shows that the command
  // was skipped.
  EXPECT_EQ(Command_Run("echo ran", capture_.c_str()), 0);
  Signal_TakePending();
  EXPECT_EQ(Test_ReadFile(capture_), "");
  EXPECT_EQ(Command_Run("echo ran", capture_.c_str()), 0);
  EXPECT_EQ(Test_ReadFile(capture_), "ran\n");
}

}  // namespace
