// The status command: the status file read, checked against the process it
// names, and printed.
#include "daemon/status_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/file_util.h"
#include "util/paths.h"
#include "web/status_file.h"
#include "web/status_render.h"

namespace {

StatusAnswer not_running(bool json, std::string reason) {
  StatusAnswer answer;
  answer.exit_status = kStatusExitNotRunning;
  (json ? answer.err : answer.out) = "halvex-agent is not running: " + reason + ".\n";
  return answer;
}

StatusAnswer unknown(const std::string& path, const std::string& reason) {
  StatusAnswer answer;
  answer.exit_status = kStatusExitUnknown;
  answer.err = "halvex-agent status: " + path + " cannot be read: " + reason + ".\n";
  return answer;
}

}  // namespace

StatusAnswer StatusCommand_Decide(const StatusRead& read, bool json, StatusProcessLookup lookup) {
  if (read.result == kFileMissing) return not_running(json, "there is no " + read.path);
  if (read.result == kFileTooLarge) return unknown(read.path, "it is larger than any status file");
  if (read.result != kFileLoaded) {
    if (read.error == EACCES || read.error == EPERM)
      return unknown(read.path, std::string(std::strerror(read.error)) +
                                    " (only the agent's user may read it: run this as that user, root)");
    return unknown(read.path, read.error ? std::strerror(read.error) : "it is not a regular file");
  }
  StatusFileContent content;
  if (!StatusFile_Parse(read.bytes, content)) return unknown(read.path, "it is not a status file");
  ProcessStat stat;
  // A start time of 0 is an agent that could not read its own; its process
  // id alone then tells.
  const bool alive = lookup && lookup(content.pid, stat) && stat.state != 'Z' &&
                     (content.start_ticks == 0 || stat.start_ticks == content.start_ticks);
  if (!alive)
    return not_running(json, "the agent of pid " + std::to_string(content.pid) + " that wrote " + read.path +
                                 " has ended");
  StatusAnswer answer;
  answer.exit_status = content.exit_status;
  answer.out = json ? content.json : content.text;
  return answer;
}

int StatusCommand_Main(bool json) {
  StatusRead read;
  read.path = Path_Install(kStatusFileName);
  errno = 0;
  read.result = UF_FileLoadLimited(read.path.c_str(), kStatusFileLimit, read.bytes);
  read.error = read.result == kFileLoaded ? 0 : errno;
  const StatusAnswer answer = StatusCommand_Decide(read, json, Process_ReadStat);
  std::fputs(answer.out.c_str(), stdout);
  std::fputs(answer.err.c_str(), stderr);
  return answer.exit_status;
}
