// posix_spawn of "/bin/sh -c": the agent's descriptors are close-on-exec, so
// the child gets only its input, its output and the agent's standard error.
// The capture file is opened here, before the spawn, so a file that cannot
// be written is known and the command still runs.
#include "core/command_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "core/command_runner.h"

extern char** environ;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int open_capture(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A pipe whose read end holds the text; the write end is closed, so the
// command reads the text and then its end. The text fits the pipe, so the
// write never waits. Returns the read end, or -1.
int input_pipe(std::string_view text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  if (done != text.size()) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

}  // namespace

pid_t Command_Spawn(const char* command_line, const char* capture_path, std::string_view input) {
  if (input.size() > kCommandInputMax) input = input.substr(0, kCommandInputMax);
  int input_fd = -1, capture_fd = -1;
  if (!input.empty() && (input_fd = input_pipe(input)) < 0) return -1;
  if (capture_path && (capture_fd = open_capture(capture_path)) < 0)
    Command_RecordUnwritable(command_line, capture_path, errno);
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&files) != 0) {
    close_fd(input_fd);
    close_fd(capture_fd);
    return -1;
  }
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&files);
    close_fd(input_fd);
    close_fd(capture_fd);
    return -1;
  }
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&files, input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (capture_fd >= 0) {
    posix_spawn_file_actions_adddup2(&files, capture_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, capture_fd, STDERR_FILENO);
  } else if (capture_path) {
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The command must not inherit the agent's signal handling.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGALRM, SIGPIPE, SIGSEGV, SIGBUS, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so a command that has to be ended is ended with
  // everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command_line), nullptr};
  pid_t child = -1;
  int error = posix_spawn(&child, "/bin/sh", &files, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  close_fd(input_fd);
  close_fd(capture_fd);
  return error == 0 ? child : -1;
}

void Command_Signal(pid_t child, int signal_number) {
  if (child <= 0) return;
  if (::kill(-child, signal_number) != 0) ::kill(child, signal_number);
}

int Command_Reap(pid_t child, int* status) {
  for (;;) {
    pid_t done = ::waitpid(child, status, WNOHANG);
    if (done == child) return 1;
    if (done == 0) return 0;
    if (errno == EINTR) continue;
    *status = 0;  // not our child any more: nothing left to wait for
    return 1;
  }
}
