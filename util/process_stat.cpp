// Reads and parses /proc/<pid>/stat.
#include "util/process_stat.h"

#include <string>

#include "util/file_util.h"

namespace {

// A stat line is far below this; a longer one is not a stat line.
constexpr std::size_t kStatLimit = 4096;
// Fields after the command name: state (3) .. starttime (22).
constexpr int kStartField = 22 - 3;

}  // namespace

bool Process_ParseStat(std::string_view line, ProcessStat& out) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  int field = -1;
  ProcessStat parsed;
  while (!rest.empty()) {
    if (rest.front() != ' ') return false;
    rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(word.size());
    if (word.empty()) return false;
    ++field;
    if (field == 0) {
      if (word.size() != 1) return false;
      parsed.state = word[0];
    } else if (field == kStartField) {
      std::int64_t value = 0;
      for (char c : word) {
        if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (c - '0');
      }
      parsed.start_ticks = value;
      out = parsed;
      return true;
    }
    if (!rest.empty() && rest.front() == '\n') return false;
  }
  return false;
}

bool Process_ReadStat(int pid, ProcessStat& out) {
  if (pid <= 0) return false;
  std::string line;
  if (UF_FileLoadLimited(("/proc/" + std::to_string(pid) + "/stat").c_str(), kStatLimit, line) != kFileLoaded)
    return false;
  return Process_ParseStat(line, out);
}
