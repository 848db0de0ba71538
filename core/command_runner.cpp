// The command runner: fork and exec of "/bin/sh -c" with a pipe for standard
// output, read with poll so a stop signal (whose self-pipe is polled too) is
// noticed even while the command is silent. The exit status is read, and a
// failed command is recorded with its name and status.
#include "core/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/command_spawn.h"
#include "eventlog/event_log.h"
#include "util/counters.h"
#include "util/file_util.h"
#include "util/signals.h"

namespace {

constexpr std::size_t kMaxLine = 4095;

// Collects output into lines of at most kMaxLine bytes and writes each to the
// capture file as it completes. A line the file does not take (a read-only
// or full file system) goes to the agent's standard error, the journal of
// the service, and the first such line of a run is recorded.
class CaptureWriter {
 public:
  CaptureWriter(const char* command_line, const char* path) : command_line_(command_line), path_(path) {}
  void Feed(const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      line_[used_++] = data[i];
      if (data[i] == '\n' || used_ == kMaxLine) Flush();
    }
  }
  void Flush() {
    if (used_ == 0) return;
    if (!unwritable_ &&
        UF_FilePrint(path_, first_ ? kFileReplace : kFileAppend, "%.*s", static_cast<int>(used_), line_) !=
            static_cast<long>(used_)) {
      Command_RecordUnwritable(command_line_, path_, errno);
      unwritable_ = true;  // the rest of the run follows it, in order
    }
    if (unwritable_) write_stderr(line_, used_);
    first_ = false;
    used_ = 0;
  }

 private:
  static void write_stderr(const char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::write(STDERR_FILENO, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  const char* command_line_;
  const char* path_;
  bool unwritable_ = false;
  char line_[kMaxLine + 1];
  std::size_t used_ = 0;
  bool first_ = true;
};

std::int64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds until the deadline for poll: -1 without one, 0 once passed.
int poll_timeout(std::int64_t deadline, int longest) {
  if (deadline < 0) return longest;
  std::int64_t left = deadline - monotonic_ms();
  if (left <= 0) return 0;
  if (longest >= 0 && left > longest) return longest;
  return static_cast<int>(left);
}

// Ends a command that ran past its bound: SIGTERM to its group, then
// SIGKILL when it has not ended within the grace; returns its wait status.
int end_command(pid_t child) {
  Command_Signal(child, SIGTERM);
  std::int64_t kill_at = monotonic_ms() + kCommandKillGrace * 1000;
  int status = 0;
  bool killed = false;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return status;
    if (Signal_StopPending()) return status;  // the agent stops: never hold it up
    if (!killed && monotonic_ms() >= kill_at) {
      Command_Signal(child, SIGKILL);
      killed = true;
    }
    struct pollfd wake {Signal_WakeFd(), POLLIN, 0};
    if (::poll(&wake, wake.fd >= 0 ? 1 : 0, 50) > 0) Signal_DrainWake();
  }
}

}  // namespace

void Command_RecordTimeout(const char* command_line, std::uint32_t timeout) {
  if (!g_eventlog.Add) return;
  std::string name = Command_Name(command_line ? command_line : "");
  char seconds[16];
  std::snprintf(seconds, sizeof seconds, "%u", static_cast<unsigned>(timeout));
  g_eventlog.Add("0.0.0.0", 3, "The command %s did not end within %s seconds: it is ended.", name.c_str(), seconds,
                 nullptr);
}

void Command_RecordUnwritable(const char* command_line, const char* path, int error) {
  if (!g_eventlog.Add) return;
  std::string name = Command_Name(command_line ? command_line : "");
  g_eventlog.Add("0.0.0.0", 3, "The output of %s cannot be written to %s (%s): it goes to the agent's standard error.",
                 name.c_str(), path ? path : "", std::strerror(error), nullptr);
}

std::string Command_Name(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t\n");
  std::string word;
  char quote = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (std::strchr(" \t\n;&|<>()", c)) {
      break;
    } else {
      word += c;
    }
  }
  std::size_t slash = word.find_last_of('/');
  if (slash != std::string::npos && slash + 1 < word.size()) word.erase(0, slash + 1);
  return word;
}

void Command_RecordStatus(const char* command_line, int status) {
  if (!g_eventlog.Add) return;
  std::string name = Command_Name(command_line ? command_line : "");
  char number[16];
  std::snprintf(number, sizeof number, "%d", status);
  g_eventlog.Add("0.0.0.0", 3, "The command %s failed with exit status %s.", name.c_str(), number, nullptr);
}

CommandOutcome Command_Collected(const char* command_line, std::string_view counted_name, int wait_status,
                                 const CommandBound& bound) {
  CommandOutcome outcome;
  outcome.status = Command_ExitCode(wait_status);
  outcome.timed_out = bound.kill_at >= 0;
  if (outcome.timed_out && outcome.status == 0) outcome.status = 128 + SIGTERM;
  if (outcome.status != 0 && !outcome.timed_out) Command_RecordStatus(command_line, outcome.status);
  Command_Count(counted_name, outcome);
  return outcome;
}

bool Command_Failed(const CommandOutcome& outcome) {
  return !outcome.abandoned && (outcome.result != 0 || outcome.status != 0);
}

CommandRunnerOps g_command_runner = {
    .Execute = Command_ExecuteProcess,
    .Spawn = [](const char* line, const char* capture) { return Command_Spawn(line, capture); },
};

int Command_Run(const char* command_line, const char* capture_path) {
  return Command_Execute(command_line, capture_path).result;
}

CommandOutcome Command_Execute(const char* command_line, const char* capture_path, std::uint32_t timeout) {
  const CommandOutcome outcome = g_command_runner.Execute(command_line, capture_path, timeout);
  if (!outcome.abandoned) Command_Count(Command_Name(command_line ? command_line : ""), outcome);
  return outcome;
}

void Command_Count(std::string_view name, const CommandOutcome& outcome) {
  Counters_AddCommand(name, outcome.result != 0 ? CommandEnd::kNotStarted
                            : outcome.status != 0 || outcome.timed_out ? CommandEnd::kFailed
                                                                       : CommandEnd::kOk);
}

CommandOutcome Command_ExecuteProcess(const char* command_line, const char* capture_path, std::uint32_t timeout) {
  CommandOutcome outcome;
  // A stop is under way: start nothing more (the agent exits next pass).
  if (Signal_StopPending()) {
    outcome.abandoned = true;
    return outcome;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    outcome.result = -1;
    return outcome;
  }
  pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    outcome.result = -1;
    return outcome;
  }
  if (child == 0) {
    // A group of its own, so a command past its bound is ended with
    // everything it started.
    ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    // The command must not inherit the agent's signal dispositions.
    for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGALRM, SIGPIPE, SIGSEGV, SIGBUS}) ::signal(s, SIG_DFL);
    ::execl("/bin/sh", "sh", "-c", command_line, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);  // also here: the child may not have run yet
  ::close(out[1]);
  const std::int64_t deadline = timeout ? monotonic_ms() + static_cast<std::int64_t>(timeout) * 1000 : -1;
  auto past_deadline = [&] { return deadline >= 0 && monotonic_ms() >= deadline; };

  CaptureWriter capture(command_line, capture_path);
  char buffer[4096];
  bool stopping = false, late = false;
  for (;;) {
    if (Signal_StopPending()) {
      stopping = true;
      break;
    }
    if (past_deadline()) {
      late = true;
      break;
    }
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {Signal_WakeFd(), POLLIN, 0}};
    int ready = ::poll(fds, Signal_WakeFd() >= 0 ? 2 : 1, poll_timeout(deadline, -1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) Signal_DrainWake();  // the loop still sees the signal's bit
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    capture.Feed(buffer, static_cast<std::size_t>(n));
  }
  capture.Flush();
  ::close(out[0]);
  if (stopping) {
    // Reap it later if it ends while we still run; never block the stop.
    ::waitpid(child, nullptr, WNOHANG);
    outcome.abandoned = true;
    return outcome;
  }
  // The output has ended; wait for the command itself, still heeding a stop
  // and the bound.
  int status = 0;
  for (;;) {
    if (late || past_deadline()) {
      Command_RecordTimeout(command_line, timeout);
      status = end_command(child);
      outcome.timed_out = true;
      break;
    }
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      // Reaped elsewhere: its status is lost, not a failure of the command.
      outcome.abandoned = true;
      return outcome;
    }
    if (Signal_StopPending()) {
      outcome.abandoned = true;
      return outcome;
    }
    struct pollfd wake {Signal_WakeFd(), POLLIN, 0};
    if (::poll(&wake, wake.fd >= 0 ? 1 : 0, poll_timeout(deadline, 50)) > 0) Signal_DrainWake();
  }
  if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.status = 128 + WTERMSIG(status);
  }
  if (outcome.status != 0 && !outcome.timed_out) Command_RecordStatus(command_line, outcome.status);
  return outcome;
}
