// Runs command files through the shell and captures their standard output
// into a file named after the purpose, so an administrator can read what a
// command printed. A command that fails is recorded in the event log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_spawn.h"

// Runs the command line with /bin/sh and blocks until it ends. Its output is
// captured line by line: the first line replaces the capture file, further
// lines are appended; a command that prints nothing leaves the file as it
// was. Lines the capture file does not take go to the agent's standard
// error (recorded as by Command_RecordUnwritable, once per run). Returns 0, or -1 when the command cannot be started. When a stop
// signal (SIGTERM, SIGHUP, SIGQUIT) arrives meanwhile, returns 0 at once and
// leaves the command running, so the agent can stop in order; once such a
// signal is pending, nothing more is started (0 is returned at once).
// A command that ends with a non-zero status is recorded as by
// Command_RecordStatus.
int Command_Run(const char* command_line, const char* capture_path);

// How one run ended.
struct CommandOutcome {
  int result = 0;          // Command_Run's result: 0, or -1 when it could not be started
  int status = 0;          // exit status once it ended; 128 + n when signal n ended it
  bool abandoned = false;  // its end is unknown (a stop signal came first)
  bool timed_out = false;  // it ran past its bound and was ended (recorded)
};

// Command_Run that also tells how the command ended. Runs through
// g_command_runner. With a timeout (seconds, 0 for none) a command still
// running after it is recorded with level 3 and ended: SIGTERM to its
// process group, SIGKILL 5 seconds later.
CommandOutcome Command_Execute(const char* command_line, const char* capture_path, std::uint32_t timeout = 0);

// The runner as an operations table: the agent runs command lines with
// Command_ExecuteProcess and starts background ones with Command_Spawn; a
// dry run puts recorders in their place (a recorder's Spawn returns 0: taken,
// no process to reap).
struct CommandRunnerOps {
  CommandOutcome (*Execute)(const char* command_line, const char* capture_path, std::uint32_t timeout);
  pid_t (*Spawn)(const char* command_line, const char* capture_path);
};
extern CommandRunnerOps g_command_runner;

// Runs the command line with /bin/sh as Command_Execute describes.
CommandOutcome Command_ExecuteProcess(const char* command_line, const char* capture_path, std::uint32_t timeout);

// Seconds a command is given between SIGTERM and SIGKILL.
inline constexpr int kCommandKillGrace = 5;

// True when the command could not be started or ended with a non-zero
// status (a missing command file ends the shell with 127).
bool Command_Failed(const CommandOutcome& outcome);

// The name a record gives a command line: the last path element of its
// first shell word: "command.wall" for "'/x/command/command.wall' '/tmp/m'".
std::string Command_Name(std::string_view command_line);

// Counts a run of the command `name` that ended as `outcome` (ok, failed or
// not started) for the monitoring counts. Command_Execute counts its own.
void Command_Count(std::string_view name, const CommandOutcome& outcome);

// How a background run bounded by `bound` ended, from its wait status: one
// that was ended (SIGTERM sent) has timed out and counts as failed. A
// failure other than the timeout (already recorded) is recorded as by
// Command_RecordStatus, and the run is counted under `counted_name`.
CommandOutcome Command_Collected(const char* command_line, std::string_view counted_name, int wait_status,
                                 const CommandBound& bound);

// Records with level 3 (Severity) from "0.0.0.0" that the command ended
// with the non-zero status, naming it by Command_Name. For runs waited for
// elsewhere; Command_Run and Command_Execute record their own.
void Command_RecordStatus(const char* command_line, int status);

// Records with level 3 (Severity) from "0.0.0.0" that the command did not
// end within `timeout` seconds and is ended, naming it by Command_Name. For
// runs waited for elsewhere; Command_Execute records its own.
void Command_RecordTimeout(const char* command_line, std::uint32_t timeout);

// Records with level 3 (Severity) from "0.0.0.0" that the output of the
// command cannot be written to `path` (errno `error`) and goes to the
// agent's standard error instead.
void Command_RecordUnwritable(const char* command_line, const char* path, int error);
