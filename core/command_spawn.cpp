// posix_spawn of "/bin/sh -c": the agent's descriptors are close-on-exec, so
// the child gets only /dev/null for input and output and the agent's
// standard error.
#include "core/command_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

extern char** environ;

pid_t Command_Spawn(const char* command_line, const char* capture_path) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&files) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&files);
    return -1;
  }
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture_path) {
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, capture_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                     0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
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
