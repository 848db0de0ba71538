// Starting a command file without waiting for it, for what must not hold
// the main loop (the wall broadcast, the test runs of the generated VM and
// vCenter files). The caller reaps the child.
#pragma once

#include <sys/types.h>

// Starts the command line with /bin/sh, its standard input and output on
// /dev/null and the default signal dispositions, and returns at once.
// Returns the child's pid, or -1 when it cannot be started.
pid_t Command_Spawn(const char* command_line);

// The same with standard output (and error) into output_path, created with
// mode 0600 or emptied (null: /dev/null and the agent's standard error).
pid_t Command_SpawnTo(const char* command_line, const char* output_path);

// Collects the child when it has ended, without waiting. Returns 1 and
// stores its wait status when it has ended (or is gone), 0 while it runs.
int Command_Reap(pid_t child, int* status);
