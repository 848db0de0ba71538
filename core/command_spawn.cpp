// posix_spawn of "/bin/sh -c", or of a program without a shell: the agent's
// descriptors are close-on-exec, so the child gets only its input, its
// output and the agent's standard error.
// The capture file is opened here, before the spawn, so a file that cannot
// be written is known and the command still runs.
#include "core/command_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/command.h"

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

// Starts `program` with argv and envp as Command_Spawn describes; `name`
// names the command in a record of an unwritable capture file.
pid_t spawn(const char* program, char* const argv[], char* const envp[], const char* name, const char* capture_path,
            std::string_view input) {
  if (input.size() > kCommandInputMax) input = input.substr(0, kCommandInputMax);
  int input_fd = -1, capture_fd = -1;
  if (!input.empty() && (input_fd = input_pipe(input)) < 0) return -1;
  if (capture_path && (capture_fd = open_capture(capture_path)) < 0)
    Command_RecordUnwritable(name, capture_path, errno);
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
  pid_t child = -1;
  int error = posix_spawn(&child, program, &files, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  close_fd(input_fd);
  close_fd(capture_fd);
  return error == 0 ? child : -1;
}

}  // namespace

pid_t Command_Spawn(const char* command_line, const char* capture_path, std::string_view input) {
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command_line), nullptr};
  return spawn("/bin/sh", argv, environ, command_line, capture_path, input);
}

pid_t Command_SpawnProgram(const char* path, std::span<const std::string> environment, const char* capture_path) {
  if (!path || path[0] != '/') return -1;
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path), nullptr};
  // A record names the program by the last element of its path, as
  // Command_Name does for a command line.
  const std::string quoted = Command_Line(path);
  return spawn(path, argv, envp.data(), quoted.c_str(), capture_path, {});
}

int Command_ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 0;
}

bool Command_EnforceBound(pid_t child, CommandBound& bound, std::int64_t now_ms) {
  if (child <= 0) return false;
  if (bound.kill_at < 0) {
    if (bound.end_at < 0 || now_ms < bound.end_at) return false;
    Command_Signal(child, SIGTERM);
    bound.kill_at = now_ms + kCommandKillGrace * 1000;
    return true;
  }
  if (bound.kill_at != INT64_MAX && now_ms >= bound.kill_at) {
    Command_Signal(child, SIGKILL);
    bound.kill_at = INT64_MAX;
  }
  return false;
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
