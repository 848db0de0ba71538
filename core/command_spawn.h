// Starting a command file without waiting for it, for commands that must not
// hold the main loop (the wall broadcast, the user command, the test runs of
// the generated VM and vCenter files). The caller reaps the child.
#pragma once

#include <sys/types.h>

// Starts the command line with /bin/sh in a process group of its own, its
// standard input on /dev/null, its standard output on /dev/null or, with a
// capture path, its standard output and error into that file (created with
// mode 0600 or emptied, never through a link), and the default signal
// dispositions; returns at once. Returns the child's pid, or -1 when it
// cannot be started.
pid_t Command_Spawn(const char* command_line, const char* capture_path = nullptr);

// Sends the signal to the command's process group (the shell and what it
// started), or to the child alone when it has no group of its own.
void Command_Signal(pid_t child, int signal_number);

// Collects the child when it has ended, without waiting. Returns 1 and
// stores its wait status when it has ended (or is gone), 0 while it runs.
int Command_Reap(pid_t child, int* status);
