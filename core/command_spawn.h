// Starting a command file without waiting for it, for notices that must not
// hold the main loop (the wall broadcast). The caller reaps the child.
#pragma once

#include <sys/types.h>

// Starts the command line with /bin/sh, its standard input and output on
// /dev/null and the default signal dispositions, and returns at once.
// Returns the child's pid, or -1 when it cannot be started.
pid_t Command_Spawn(const char* command_line);

// Collects the child when it has ended, without waiting. Returns 1 and
// stores its wait status when it has ended (or is gone), 0 while it runs.
int Command_Reap(pid_t child, int* status);
