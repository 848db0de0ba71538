#include "core/command_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

// Waits for the spawned command; its exit status, or -1.
int wait_for(pid_t pid) {
  int status = 0;
  if (pid <= 0 || !Test_WaitFor([&] { return Command_Reap(pid, &status) == 1; }, 10000)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CommandSpawnTest, TheInputReachesTheCommandAndItsOutputTheCaptureFile) {
  const std::string capture = Test_ScratchDir("command_spawn") + "/capture";
  ASSERT_TRUE(Test_WriteFile(capture, "an earlier run\n"));
  EXPECT_EQ(wait_for(Command_Spawn("cat; echo its error >&2", capture.c_str(), "the text\nof two lines\n")), 0);
  EXPECT_EQ(Test_ReadFile(capture), "the text\nof two lines\nits error\n");
  // Without input the command reads an empty standard input.
  EXPECT_EQ(wait_for(Command_Spawn("cat; echo done", capture.c_str())), 0);
  EXPECT_EQ(Test_ReadFile(capture), "done\n");
}

// A capture file that cannot be opened for writing (a directory stands in
// its place, which stops root as well) never keeps the command from running:
// its output goes to the agent's standard error, and that is recorded.
TEST(CommandSpawnTest, ACaptureFileThatCannotBeWrittenSendsTheOutputToStandardError) {
  const std::string dir = Test_ScratchDir("command_spawn_unwritable");
  const std::string capture = dir + "/capture";
  ASSERT_EQ(::mkdir(capture.c_str(), 0700), 0);
  EventLog_Init(dir.c_str(), "English");
  // The spawned command holds the agent's standard error until it ends.
  const std::string errors = Test_CaptureStderr(dir + "/stderr", [&] {
    pid_t pid = Command_Spawn("echo ran; echo its error >&2", capture.c_str());
    EXPECT_EQ(wait_for(pid), 0);
  });
  EXPECT_EQ(errors, "ran\nits error\n");
  const std::string log = Test_ReadFile(dir + "/_FILE_LOG.TXT");
  EXPECT_EQ(log.rfind("0.0.0.0 3 ", 0), 0u) << log;
  EXPECT_NE(log.find("The output of echo cannot be written to " + capture +
                     " (Is a directory): it goes to the agent's standard error."),
            std::string::npos)
      << log;
}

// A program started without a shell gets its path alone as argv and
// exactly the environment it is given; a relative path never starts.
TEST(CommandSpawnTest, AProgramRunsWithoutAShellWithItsOwnEnvironment) {
  const std::string dir = Test_ScratchDir("command_spawn_program");
  const std::string program = dir + "/record env";
  const std::string out = dir + "/out";
  ASSERT_TRUE(Test_WriteFile(program, "#!/bin/sh\necho \"$# $0\" > \"$OUT\"\nenv | grep -c . >> \"$OUT\"\n"
                                      "printf '%s\\n' \"$TEXT\" >> \"$OUT\"\n"));
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const std::vector<std::string> env = {"OUT=" + out, "TEXT=$(touch " + dir + "/planted); `id` 'x'"};
  EXPECT_EQ(wait_for(Command_SpawnProgram(program.c_str(), env)), 0);
  // The shell that reads the script adds PWD (and may add SHLVL, _).
  const std::vector<std::string> lines = Test_Lines(Test_ReadFile(out));
  ASSERT_EQ(lines.size(), 3u) << Test_ReadFile(out);
  EXPECT_EQ(lines[0], "0 " + program);
  EXPECT_LE(std::stoi(lines[1]), 5);
  EXPECT_EQ(lines[2], "$(touch " + dir + "/planted); `id` 'x'");
  EXPECT_FALSE(std::filesystem::exists(dir + "/planted"));
  EXPECT_EQ(Command_SpawnProgram("record env", env), -1);
  EXPECT_EQ(Command_SpawnProgram((dir + "/missing").c_str(), env), -1);
}

}  // namespace
