// Starting a command file without waiting for it, for commands that must not
// hold the main loop (the wall broadcast, the user command, the host's
// shutdown, power-off and hibernate commands, the test runs of the generated
// VM and vCenter files, the event command). The caller reaps the child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The most input Command_Spawn hands a command: what a pipe takes in one
// write without a reader.
inline constexpr std::size_t kCommandInputMax = 4096;

// Starts the command line with /bin/sh in a process group of its own and
// the default signal dispositions; returns at once. Its standard input is
// /dev/null or, with input (at most kCommandInputMax bytes), a pipe that
// holds that text. Its standard output is /dev/null or, with a capture path,
// goes with its standard error into that file (created with mode 0600 or
// emptied, never through a link). A capture file that cannot be opened does
// not keep the command from running: its output goes to the agent's standard
// error (the journal under systemd), and this is recorded with level 3.
// Returns the child's pid, or -1 when it cannot be started.
pid_t Command_Spawn(const char* command_line, const char* capture_path = nullptr, std::string_view input = {});

// Starts the program at the absolute path as Command_Spawn starts a command
// line, but without a shell: its argv is the path alone and its environment
// is exactly `environment` ("NAME=value" entries), so nothing of it is ever
// read as shell text. Its standard input is /dev/null. Returns the child's
// pid, or -1 when it cannot be started (a relative path, a missing or
// non-executable file).
pid_t Command_SpawnProgram(const char* path, std::span<const std::string> environment,
                           const char* capture_path = nullptr);

// The exit code of a wait status: its exit status, 128 + n when signal n
// ended it.
int Command_ExitCode(int wait_status);

// The bound of a command running in the background, in monotonic
// milliseconds: when it is ended, and once ended when it is killed.
struct CommandBound {
  std::int64_t end_at = -1;   // -1: no bound
  std::int64_t kill_at = -1;  // the SIGKILL once SIGTERM was sent; INT64_MAX once sent
};

// Ends a command past its bound: SIGTERM to its group at end_at, SIGKILL
// kCommandKillGrace seconds later if it has not ended. Returns true when
// SIGTERM went now (the caller records the timeout).
bool Command_EnforceBound(pid_t child, CommandBound& bound, std::int64_t now_ms);

// Sends the signal to the command's process group (the shell and what it
// started), or to the child alone when it has no group of its own.
void Command_Signal(pid_t child, int signal_number);

// Collects the child when it has ended, without waiting. Returns 1 and
// stores its wait status when it has ended (or is gone), 0 while it runs.
int Command_Reap(pid_t child, int* status);
