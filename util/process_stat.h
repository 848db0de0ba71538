// What the kernel tells of a process in /proc/<pid>/stat: its state and
// when it started. The start time tells a process from a later one that
// was given the same process id.
#pragma once

#include <cstdint>
#include <string_view>

struct ProcessStat {
  char state = 0;                // 'R', 'S', 'Z' ... (field 3)
  std::int64_t start_ticks = -1;  // clock ticks from boot to the start (field 22)
};

// Reads one stat line (the command name in parentheses may hold any byte,
// ')' included; the fields follow the last ')'). Returns false when the line
// has not the fields up to the start time or they are not numbers.
bool Process_ParseStat(std::string_view line, ProcessStat& out);

// Reads /proc/<pid>/stat; false when the process does not exist or its stat
// cannot be read or parsed.
bool Process_ReadStat(int pid, ProcessStat& out);
