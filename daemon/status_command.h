// "halvex-agent status": reads the status file the running agent keeps and
// prints its lines (or its JSON), with an exit status for service scripts:
// 0 all normal, 1 an alarm or a countdown, 3 no agent runs (no file, or one
// an ended agent left behind), 4 the file cannot be read.
#pragma once

#include <string>

#include "util/process_stat.h"

// What the command prints and returns.
struct StatusAnswer {
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// What reading the status file found: a UF_FileLoadLimited result, the
// errno of a failed read, and the bytes.
struct StatusRead {
  std::string path;
  int result = 0;
  int error = 0;
  std::string bytes;
};

// Looks up a process (Process_ReadStat, or a stand-in in tests).
using StatusProcessLookup = bool (*)(int pid, ProcessStat& out);

// The answer to a read: the file's text (or JSON with `json`) and its exit
// status while the process it names lives with the start time it names,
// else the reason on standard output (standard error with `json`, so a
// JSON reader gets no other text) and 3, or on standard error and 4.
StatusAnswer StatusCommand_Decide(const StatusRead& read, bool json, StatusProcessLookup lookup);

// Reads the installation's status file, prints the answer, returns its exit
// status.
int StatusCommand_Main(bool json);
