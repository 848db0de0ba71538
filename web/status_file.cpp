// Composing, parsing and keeping the status file of "halvex-agent status".
#include "web/status_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_util.h"
#include "util/process_stat.h"
#include "web/status_render.h"
#include "web/status_snapshot.h"

namespace {

constexpr std::string_view kMagic = "halvex-status 1\n";

// Takes "<word> <decimal>\n" off the front of `bytes`; the number has 1 to
// 18 digits, so it never overflows.
bool take_number(std::string_view& bytes, std::string_view word, std::int64_t& value) {
  if (bytes.substr(0, word.size()) != word || bytes.size() <= word.size() || bytes[word.size()] != ' ') return false;
  bytes.remove_prefix(word.size() + 1);
  std::size_t digits = 0;
  value = 0;
  while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') {
    if (++digits > 18) return false;
    value = value * 10 + (bytes[digits - 1] - '0');
  }
  if (digits == 0 || digits >= bytes.size() || bytes[digits] != '\n') return false;
  bytes.remove_prefix(digits + 1);
  return true;
}

// Takes "<word> <length>\n<length bytes>" off the front of `bytes`.
bool take_block(std::string_view& bytes, std::string_view word, std::string& block) {
  std::int64_t length = 0;
  if (!take_number(bytes, word, length) || static_cast<std::uint64_t>(length) > bytes.size()) return false;
  block.assign(bytes.substr(0, static_cast<std::size_t>(length)));
  bytes.remove_prefix(static_cast<std::size_t>(length));
  return true;
}

void add_block(std::string& out, std::string_view word, std::string_view block) {
  out.append(word);
  out += ' ';
  out += std::to_string(block.size());
  out += '\n';
  out.append(block);
}

// What was last written (composed with the snapshot time 0), and whether
// the last write failed (its record is made once).
std::string g_written;
bool g_failed = false;

}  // namespace

std::string StatusFile_Compose(const StatusFileContent& c) {
  std::string out(kMagic);
  out += "pid " + std::to_string(c.pid) + "\nstart " + std::to_string(c.start_ticks) + "\nexit " +
         std::to_string(c.exit_status) + "\n";
  add_block(out, "text", c.text);
  add_block(out, "json", c.json);
  return out;
}

bool StatusFile_Parse(std::string_view bytes, StatusFileContent& out) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return false;
  bytes.remove_prefix(kMagic.size());
  StatusFileContent c;
  std::int64_t pid = 0, exit_status = 0;
  if (!take_number(bytes, "pid", pid) || pid <= 0 || pid > INT32_MAX) return false;
  if (!take_number(bytes, "start", c.start_ticks)) return false;
  if (!take_number(bytes, "exit", exit_status) || (exit_status != kStatusExitNormal && exit_status != kStatusExitAlarm))
    return false;
  if (!take_block(bytes, "text", c.text) || !take_block(bytes, "json", c.json) || !bytes.empty()) return false;
  c.pid = static_cast<int>(pid);
  c.exit_status = static_cast<int>(exit_status);
  out = std::move(c);
  return true;
}

bool StatusFile_Update(const char* path, StatusFileLog log) {
  static const int pid = static_cast<int>(::getpid());
  static const std::int64_t start_ticks = [] {
    ProcessStat stat;
    return Process_ReadStat(pid, stat) ? stat.start_ticks : 0;
  }();
  StatusSnapshot snapshot = StatusSnapshot_Take();
  const std::int64_t now = snapshot.time;
  snapshot.time = 0;
  StatusFileContent content{pid, start_ticks, Status_ExitCode(snapshot), Status_Text(snapshot), Status_Json(snapshot)};
  std::string unchanged = StatusFile_Compose(content);
  if (unchanged == g_written && !g_failed) return true;
  // The JSON carries the second the status was written.
  snapshot.time = now;
  content.json = Status_Json(snapshot);
  const std::string bytes = StatusFile_Compose(content);
  if (!UF_FileReplace(path, bytes.data(), bytes.size(), false)) {
    if (!g_failed && log) {
      const std::string text = std::string("The status file ") + path + " cannot be written: " +
                               std::strerror(errno) + ". \"halvex-agent status\" cannot answer until it can.";
      log(text.c_str());
    }
    g_failed = true;
    return false;
  }
  g_written = std::move(unchanged);
  g_failed = false;
  return true;
}

void StatusFile_Remove(const char* path) {
  ::unlink(path);
  g_written.clear();
  g_failed = false;
}
