// Runs command files through the shell and captures their standard output
// into a file named after the purpose, so an administrator can read what a
// command printed.
#pragma once

// Runs the command line with /bin/sh and blocks until it ends. Its output is
// captured line by line: the first line replaces the capture file, further
// lines are appended; a command that prints nothing leaves the file as it
// was. Returns 0, or -1 when the command cannot be started. When a stop
// signal (SIGTERM, SIGHUP, SIGQUIT) arrives meanwhile, returns 0 at once and
// leaves the command running, so the agent can stop in order; once such a
// signal is pending, nothing more is started (0 is returned at once).
int Command_Run(const char* command_line, const char* capture_path);
