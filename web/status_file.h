// The status file: what the running agent last found, for
// "halvex-agent status" to read without a network listener. The agent
// rewrites it (temporary file and rename, mode 0600) whenever its content
// changes and removes it at its orderly stop. The file names the agent's
// process id and start time, so a reader tells a running agent from a file
// an ended one left behind. It carries the answer ready made: the text,
// the JSON document of /api/status and the exit status.
//
//   halvex-status 1\n
//   pid <decimal>\n
//   start <decimal>\n      clock ticks from boot to the agent's start
//   exit <0|1>\n
//   text <length>\n<length bytes>
//   json <length>\n<length bytes>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The status file's name under the installation directory.
inline constexpr char kStatusFileName[] = "agent.status";
// No status file is larger; a larger one is not read.
inline constexpr std::size_t kStatusFileLimit = 1u << 20;

struct StatusFileContent {
  int pid = 0;
  std::int64_t start_ticks = 0;
  int exit_status = 0;  // 0 all normal, 1 an alarm or a countdown
  std::string text;
  std::string json;
};

// The file's bytes.
std::string StatusFile_Compose(const StatusFileContent& content);

// Reads the file's bytes; false (out untouched) unless they are exactly one
// content in the shape above.
bool StatusFile_Parse(std::string_view bytes, StatusFileContent& out);

// The agent: takes the status now and rewrites `path` when it differs from
// what was last written (the snapshot time aside). A failed write is
// recorded once through `log` (null: not at all) and tried again at the
// next call. Returns true when the file holds the status now.
using StatusFileLog = void (*)(const char* text);
bool StatusFile_Update(const char* path, StatusFileLog log);

// The agent's orderly stop: removes `path` and forgets what was written.
void StatusFile_Remove(const char* path);
