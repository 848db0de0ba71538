// The command runner: fork and exec of "/bin/sh -c" with a pipe for standard
// output, read with poll so a stop signal (whose self-pipe is polled too) is
// noticed even while the command is silent.
#include "core/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/signals.h"
#include "util/file_util.h"

namespace {

constexpr std::size_t kMaxLine = 4095;

// Collects output into lines of at most kMaxLine bytes and writes each to the
// capture file as it completes.
class CaptureWriter {
 public:
  explicit CaptureWriter(const char* path) : path_(path) {}
  void Feed(const char* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      line_[used_++] = data[i];
      if (data[i] == '\n' || used_ == kMaxLine) Flush();
    }
  }
  void Flush() {
    if (used_ == 0) return;
    UF_FilePrint(path_, first_ ? kFileReplace : kFileAppend, "%.*s", static_cast<int>(used_), line_);
    first_ = false;
    used_ = 0;
  }

 private:
  const char* path_;
  char line_[kMaxLine + 1];
  std::size_t used_ = 0;
  bool first_ = true;
};

}  // namespace

int Command_Run(const char* command_line, const char* capture_path) {
  // A stop is under way: start nothing more (the agent exits next pass).
  if (Signal_StopPending()) return 0;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    // The command must not inherit the agent's signal dispositions.
    for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGALRM, SIGPIPE, SIGSEGV, SIGBUS}) ::signal(s, SIG_DFL);
    ::execl("/bin/sh", "sh", "-c", command_line, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);

  CaptureWriter capture(capture_path);
  char buffer[4096];
  bool stopping = false;
  for (;;) {
    if (Signal_StopPending()) {
      stopping = true;
      break;
    }
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {Signal_WakeFd(), POLLIN, 0}};
    int ready = ::poll(fds, Signal_WakeFd() >= 0 ? 2 : 1, -1);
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
    return 0;
  }
  // The output has ended; wait for the command itself, still heeding a stop.
  int status;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return 0;
    if (Signal_StopPending()) return 0;
    struct pollfd wake {Signal_WakeFd(), POLLIN, 0};
    if (::poll(&wake, wake.fd >= 0 ? 1 : 0, 50) > 0) Signal_DrainWake();
  }
}
