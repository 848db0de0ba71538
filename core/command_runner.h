// Runs command files through the shell and captures their standard output
// into a file named after the purpose, so an administrator can read what a
// command printed. A command that fails is recorded in the event log.
#pragma once

#include <string>
#include <string_view>

// Runs the command line with /bin/sh and blocks until it ends. Its output is
// captured line by line: the first line replaces the capture file, further
// lines are appended; a command that prints nothing leaves the file as it
// was. Returns 0, or -1 when the command cannot be started. When a stop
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
};

// Command_Run that also tells how the command ended.
CommandOutcome Command_Execute(const char* command_line, const char* capture_path);

// True when the command could not be started or ended with a non-zero
// status (a missing command file ends the shell with 127).
bool Command_Failed(const CommandOutcome& outcome);

// The name a record gives a command line: the last path element of its
// first shell word: "command.wall" for "'/x/command/command.wall' '/tmp/m'".
std::string Command_Name(std::string_view command_line);

// Records with level 3 (Severity) from "0.0.0.0" that the command ended
// with the non-zero status, naming it by Command_Name. For runs waited for
// elsewhere; Command_Run and Command_Execute record their own.
void Command_RecordStatus(const char* command_line, int status);
