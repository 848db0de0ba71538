// The real agent binary of the test installation: start, daemonise, pid
// file, stop command and orderly stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_config.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

// Runs the installed agent binary as a real process and judges it by what shows from outside: exit
// status, output, pid file, event log, session and open descriptors. The tests share one
// installation, and its agent.pid is both a result to check and the input of the stop command, so
// tests also plant one naming a process of their own. Because the agent runs beside the test, log
// lines and new pid files are polled for. Processes forked here directly, not through
// AgentProcess, have to be killed and reaped by the test itself.
std::string fd_target(int pid, int fd) {
  char target[PATH_MAX] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  // readlink adds no terminator, so the length comes from its result; an error gives -1 and ends
  // as an empty string.
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

bool pid_file_gone() { return ::access(Test_InstallPath("agent.pid").c_str(), F_OK) != 0; }

TEST(AgentLifecycleTest, StopWithoutARunningAgentSaysSoAndSucceeds) {
  // A pid that has ended: a child of this test, reaped.
  pid_t ended = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (ended == 0) ::_exit(0);
  // A failed fork gives -1, with which waitpid would wait for whichever child ends. The reaping
  // matters too: an unreaped child keeps its pid and still looks present to a kill with signal 0.
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const struct {
    std::string pid_file;  // "" none
    std::string output;
  } cases[] = {
      {"", "No agent runs: " + Test_InstallPath("agent.pid") + " does not name one.\n"},
      {std::to_string(ended), "No agent runs: the agent of pid " + std::to_string(ended) + " named in " +
                                  Test_InstallPath("agent.pid") + " has ended.\n"},
  };
  for (const auto& c : cases) {
    ::unlink(Test_InstallPath("agent.pid").c_str());
    if (!c.pid_file.empty()) {
      ASSERT_TRUE(Test_WriteFile(Test_InstallPath("agent.pid"), c.pid_file));
    }
    CommandResult r = Test_Run({Test_InstallPath("halvex-agent"), "stop"});
    EXPECT_EQ(r.status, 0) << c.pid_file;
    EXPECT_EQ(r.output, c.output);
  }
  ::unlink(Test_InstallPath("agent.pid").c_str());
}

TEST(AgentLifecycleTest, DaemonisesWritesItsPidAndEndsOnSigterm) {
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  EXPECT_EQ(agent.launcher_status(), 0);
  // The comparison is exact: the file holds the digits alone, with no line break.
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.pid")), std::to_string(agent.pid()));
  EXPECT_EQ(::getsid(agent.pid()), agent.pid()) << "the agent leads a session of its own";
  for (int fd : {0, 1, 2}) EXPECT_EQ(fd_target(agent.pid(), fd), "/dev/null") << "descriptor " << fd;

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.WaitEnded());
  // The file has to be gone once the process has ended, so no further time is granted.
  EXPECT_FALSE(Test_WaitFor([] { return access(Test_InstallPath("agent.pid").c_str(), F_OK) == 0; }, 0));
}

TEST(AgentLifecycleTest, StopCommandStopsTheAgentInOrder) {
  Test_ClearRunFiles();
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitForLog("The agent has started.")) << Test_EventLog();
  // Read before the stop, since the expected output names the agent that will have ended by then.
  const std::string pid = std::to_string(agent.pid());
  CommandResult r = Test_Run({Test_InstallPath("halvex-agent"), "stop"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "Stopping the agent of pid " + pid + ".\nThe agent of pid " + pid + " has stopped.\n");
  // Checked without polling: stop may return only after the process has ended, and by then the pid
  // file is removed and the stop line written.
  EXPECT_FALSE(agent.Running()) << "stop returned while the agent runs";
  EXPECT_TRUE(pid_file_gone());
  EXPECT_EQ(Test_CountInLog("The agent has stopped."), 1) << Test_EventLog();
}

TEST(AgentLifecycleTest, StopFailsWhenTheAgentDoesNotEnd) {
  // A process that cannot act on SIGTERM (stopped) stands for a hung agent.
  pid_t hung = ::fork();
  // While the child is stopped, a SIGTERM stays pending and has no effect; SIGKILL still ends it.
  if (hung == 0) {
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  // Has to come before the cleanup: with -1 in hung, the kill below would go to every process the
  // test may signal.
  ASSERT_GT(hung, 0);
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("agent.pid"), std::to_string(hung)));
  // The limit of 30000 leaves room for the 10 seconds that the command itself waits before it
  // gives up.
  CommandResult r = Test_Run({Test_InstallPath("halvex-agent"), "stop"}, 30000);
  ::kill(hung, SIGKILL);
  ::waitpid(hung, nullptr, 0);
  ::unlink(Test_InstallPath("agent.pid").c_str());
  // A failed stop gives 1, which keeps it apart from the 2 of a usage error.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("The agent of pid " + std::to_string(hung) + " has not stopped within 10 seconds"),
            std::string::npos)
      << r.output;
}

TEST(AgentLifecycleTest, HangupAndQuitStopInOrderToo) {
  // Both signals would by default end the process at once, leaving the pid file; its removal shows
  // that the agent handled them. Each round has an agent of its own.
  for (int sig : {SIGHUP, SIGQUIT}) {
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    agent.Signal(sig);
    EXPECT_TRUE(agent.WaitEnded()) << "signal " << sig;
    EXPECT_NE(access(Test_InstallPath("agent.pid").c_str(), F_OK), 0) << "signal " << sig;
  }
}

// Signals that other daemons' tools send by habit (a log rotation's
// SIGUSR1) leave the agent running with its pid file; each is recorded the
// first time it comes, not for every delivery.
TEST(AgentLifecycleTest, HabitualSignalsAreRecordedOnceAndIgnored) {
  Test_ClearRunFiles();
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitForLog("The agent has started.")) << Test_EventLog();
  const struct {
    int number;
    const char* name;
  } kSignals[] = {{SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},     {SIGXFSZ, "SIGXFSZ"},
                  {SIGPROF, "SIGPROF"}, {SIGVTALRM, "SIGVTALRM"}, {SIGIO, "SIGIO"}};
  // The default action of each of these signals ends the process. The first round has to log each
  // once and the second has to add nothing, so the final counts are 1 for each name and 2 for
  // SIGINT.
  for (int round = 1; round <= 2; ++round) {
    for (const auto& s : kSignals) agent.Signal(s.number);
    // A SIGINT, recorded every time and after the others, ends the round.
    agent.Signal(SIGINT);
    // Waiting here also keeps the rounds apart: a second SIGUSR1 sent while the first is still
    // pending would merge with it and test nothing.
    ASSERT_TRUE(Test_WaitForLog("Signal SIGINT caught.", round, 5000)) << Test_EventLog();
  }
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.pid")), std::to_string(agent.pid()));
  for (const auto& s : kSignals)
    EXPECT_EQ(Test_CountInLog(std::string("Signal ") + s.name + " caught."), 1) << s.name << "\n" << Test_EventLog();
}

TEST(AgentLifecycleTest, HelpVersionAndUnknownArgumentsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // start of standard output
    std::string err;  // start of standard error
  };
  const std::string version = std::string("halvex-agent ") + build_config::kVersion + "\n";
  const Case cases[] = {
      {{"--help"}, 0, "Usage: halvex-agent", ""},
      {{"-h"}, 0, "Usage: halvex-agent", ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"--bogus"}, 2, "", "Usage: halvex-agent"},
      {{"start"}, 2, "", "Usage: halvex-agent"},
      {{"stop", "now"}, 2, "", "Usage: halvex-agent"},
  };
  ::unlink(Test_InstallPath("agent.pid").c_str());
  for (const Case& c : cases) {
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // Each case runs twice, once for each output stream, so that text on the wrong stream is
    // noticed.
    for (bool errors : {false, true}) {
      // The order of redirections counts: standard error first takes over the captured output,
      // then standard output is discarded. The other way round both would be lost. The path after
      // the script becomes $0 and the case's arguments become $@.
      std::vector<std::string> argv{"sh", "-c", errors ? "\"$0\" \"$@\" 2>&1 >/dev/null" : "\"$0\" \"$@\" 2>/dev/null",
                                    Test_InstallPath("halvex-agent")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      CommandResult r = Test_Run(argv, 5000);
      EXPECT_EQ(r.status, c.status) << label;
      const std::string& expected = errors ? c.err : c.out;
      // Needs its own check, because an empty prefix matches any output.
      if (expected.empty()) {
        EXPECT_EQ(r.output, "") << label << (errors ? " (standard error)" : " (standard output)");
      } else {
        // rfind from position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(r.output.rfind(expected, 0), 0u) << label << ": " << r.output;
      }
    }
  }
  EXPECT_TRUE(pid_file_gone()) << "no argument but none or stop may start an agent";
}

TEST(AgentLifecycleTest, AStartFromCommandSubstitutionReturnsAtOnce) {
  // The daemon must not hold the caller's pipe open, or $(...) never returns.
  AgentProcess agent;
  // The shell reads until the last writer closes the pipe, so a daemon that kept it open would
  // block the substitution. The test at the end makes the script fail if the agent printed
  // anything.
  agent.launch_command = {"sh", "-c", "out=$(\"$0\"); test -z \"$out\"", Test_InstallPath("halvex-agent")};
  ASSERT_TRUE(agent.Start(15000)) << agent.last_error;
  EXPECT_TRUE(agent.Running());
}

// One agent at a time: a second start, in the background or the
// foreground, is refused while the first runs, which keeps its pid file and
// goes on answering. A pid file a killed agent left behind stops no one.
TEST(AgentLifecycleTest, ASecondStartIsRefusedWhileTheFirstRuns) {
  const std::string pid_file = Test_InstallPath("agent.pid");
  Test_ClearRunFiles();
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  const std::string first = std::to_string(agent.pid());
  for (const char* mode : {"", "--foreground"}) {
    std::vector<std::string> argv{Test_InstallPath("halvex-agent")};
    // The empty mode is the background start; passing it on would hand the agent an empty
    // argument.
    if (*mode) argv.push_back(mode);
    CommandResult r = Test_Run(argv, 10000);
    EXPECT_EQ(r.status, 1) << mode << ": " << r.output;
    EXPECT_EQ(r.output, "halvex-agent: the agent of pid " + first + " is running\n") << mode;
    // The refused start must neither overwrite nor remove the file of the running agent.
    EXPECT_EQ(Test_ReadFile(pid_file), first) << mode;
  }
  EXPECT_TRUE(agent.Running());
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  CommandResult get = Test_Run({"snmpget", "-m", "", "-v1", "-c", build_config::kDefaultCommunity,
                                "127.0.0.1:" + std::to_string(TestPorts{23900}.snmp()), "1.3.6.1.2.1.1.3.0"});
  EXPECT_EQ(get.status, 0) << get.output;

  // SIGKILL cannot be caught, so the agent has no chance to remove its pid file.
  agent.Signal(SIGKILL);
  ASSERT_TRUE(agent.WaitEnded());
  ASSERT_EQ(Test_ReadFile(pid_file), first) << "left behind";
  ASSERT_EQ(Test_Run({Test_InstallPath("halvex-agent")}, 10000).status, 0);
  int next = 0;
  ASSERT_TRUE(Test_WaitFor(
      [&] {
        // A missing or empty file gives 0 and the old file still gives the first pid; both mean
        // keep waiting. The check for a positive number also protects the kill below, since pid 0
        // would signal the test's own process group.
        next = std::atoi(Test_ReadFile(pid_file).c_str());
        return next > 0 && std::to_string(next) != first;
      },
      10000));
  ::kill(next, SIGTERM);
  EXPECT_TRUE(Test_WaitFor(pid_file_gone, 10000));
  ::waitpid(next, nullptr, 0);  // the test process is the daemon's subreaper
}

// "-f": the process started is the agent itself, as systemd's Type=simple
// wants it; its events go to standard error too (with their syslog priority
// when that is the journal's stream), and SIGTERM (systemctl stop) stops it
// in order.
void run_in_foreground(bool journal, int stop_signal) {
  Test_ClearRunFiles();
  ASSERT_TRUE(Test_WriteAgentSettings(TestPorts{23900}));
  std::string errors = Test_ScratchDir("foreground") + "/stderr";
  pid_t child = ::fork();
  if (child == 0) {
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    struct stat st {};
    ::fstat(err, &st);
    // JOURNAL_STREAM names a stream by device and inode. With device 2049 and inode 500, the
    // journal case sets 2049:500, which matches standard error, and the other sets 2049:501, which
    // does not. It can be built only after the file is open.
    std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    std::string agent = Test_InstallPath("halvex-agent");
    ::execl(agent.c_str(), agent.c_str(), "--foreground", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // exec keeps the pid, so the pid file has to name the forked child itself. Both conditions are
  // needed before a signal is sent, as either can become true first.
  bool started = Test_WaitFor(
      [&] {
        return Test_ReadFile(Test_InstallPath("agent.pid")) == std::to_string(child) &&
               Test_ReadFile(errors).find("The agent has started.") != std::string::npos;
      },
      10000);
  int status = 0;
  // The child is killed and reaped before FAIL, which returns from this function at once.
  if (!started) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "no pid file naming the started process, or no start event on standard error: " << Test_ReadFile(errors);
  }
  EXPECT_EQ(::getsid(child), ::getsid(0)) << "a foreground agent stays in its caller's session";

  ::kill(child, stop_signal);
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
  // reaps it and fills status.
  bool ended = Test_WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  // A death by the signal itself would not count as an exit, so this shows that the agent handled
  // it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(pid_file_gone());
  std::vector<std::string> lines = Test_Lines(Test_ReadFile(errors));
  // Fatal, because front and back must not be called on an empty vector.
  ASSERT_GE(lines.size(), 2u);
  // Start and stop are Information events: syslog priority 6.
  std::string head = journal ? "<6>0.0.0.0 1 " : "0.0.0.0 1 ";
  // Looking at the first and last lines also shows that nothing is written before the start event
  // or after the stop event.
  EXPECT_EQ(lines.front().rfind(head, 0), 0u) << lines.front();
  EXPECT_NE(lines.front().find(" The agent has started."), std::string::npos) << lines.front();
  EXPECT_EQ(lines.back().rfind(head, 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" The agent has stopped."), std::string::npos) << lines.back();
  EXPECT_NE(Test_EventLog().find("The agent has stopped."), std::string::npos);
}

// SIGTERM (systemctl stop) and SIGINT (Ctrl-C) both stop a foreground agent.
TEST(AgentLifecycleTest, ForegroundRunsInTheStartedProcessAndStopsInOrder) {
  // A fatal failure in the helper leaves only the helper, so the second case still runs; the trace
  // tells which one failed.
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "standard error is the journal, SIGTERM" : "standard error is a file, Ctrl-C");
    run_in_foreground(journal, journal ? SIGTERM : SIGINT);
  }
}

}  // namespace
