#include "daemon/status_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "util/file_util.h"
#include "web/status_file.h"
#include "web/status_render.h"

namespace {

constexpr int kAgentPid = 4242;
constexpr std::int64_t kAgentStart = 987654;

// The process table of the cases: the agent lives with its start time;
// pid 5000 is a later process with the agent's old id, 6000 a zombie.
bool lookup(int pid, ProcessStat& out) {
  if (pid == kAgentPid) out = {'S', kAgentStart};
  else if (pid == 5000) out = {'S', kAgentStart + 100};
  else if (pid == 6000) out = {'Z', kAgentStart};
  else return false;
  return true;
}

StatusRead file_of(int pid, std::int64_t start, int exit_status) {
  StatusFileContent content{pid, start, exit_status, "Countdown: none\n", "{\"agent\": {}}\n"};
  return {"/inst/agent.status", kFileLoaded, 0, StatusFile_Compose(content)};
}

TEST(StatusCommandTest, EachReadGivesItsExitStatusAndWords) {
  struct Case {
    const char* label;
    StatusRead read;
    bool json;
    int exit_status;
    std::string out, err;
  } cases[] = {
      {"normal", file_of(kAgentPid, kAgentStart, 0), false, kStatusExitNormal, "Countdown: none\n", ""},
      {"alarm", file_of(kAgentPid, kAgentStart, 1), false, kStatusExitAlarm, "Countdown: none\n", ""},
      {"json", file_of(kAgentPid, kAgentStart, 1), true, kStatusExitAlarm, "{\"agent\": {}}\n", ""},
      {"no start time", file_of(kAgentPid, 0, 0), false, kStatusExitNormal, "Countdown: none\n", ""},
      {"missing", {"/inst/agent.status", kFileMissing, ENOENT, ""}, false, kStatusExitNotRunning,
       "halvex-agent is not running: there is no /inst/agent.status.\n", ""},
      {"missing, json", {"/inst/agent.status", kFileMissing, ENOENT, ""}, true, kStatusExitNotRunning, "",
       "halvex-agent is not running: there is no /inst/agent.status.\n"},
      {"ended", file_of(7000, kAgentStart, 1), false, kStatusExitNotRunning,
       "halvex-agent is not running: the agent of pid 7000 that wrote /inst/agent.status has ended.\n", ""},
      {"id reused", file_of(5000, kAgentStart, 0), false, kStatusExitNotRunning,
       "halvex-agent is not running: the agent of pid 5000 that wrote /inst/agent.status has ended.\n", ""},
      {"zombie", file_of(6000, kAgentStart, 0), true, kStatusExitNotRunning, "",
       "halvex-agent is not running: the agent of pid 6000 that wrote /inst/agent.status has ended.\n"},
      {"permission", {"/inst/agent.status", kFileUnreadable, EACCES, ""}, false, kStatusExitUnknown, "",
       "halvex-agent status: /inst/agent.status cannot be read: Permission denied (only the agent's user may read "
       "it: run this as that user, root).\n"},
      {"not a file", {"/inst/agent.status", kFileUnreadable, 0, ""}, false, kStatusExitUnknown, "",
       "halvex-agent status: /inst/agent.status cannot be read: it is not a regular file.\n"},
      {"too large", {"/inst/agent.status", kFileTooLarge, 0, ""}, false, kStatusExitUnknown, "",
       "halvex-agent status: /inst/agent.status cannot be read: it is larger than any status file.\n"},
      {"damaged", {"/inst/agent.status", kFileLoaded, 0, "halvex-status 1\npid 42"}, false, kStatusExitUnknown, "",
       "halvex-agent status: /inst/agent.status cannot be read: it is not a status file.\n"},
  };
  for (const Case& c : cases) {
    const StatusAnswer answer = StatusCommand_Decide(c.read, c.json, lookup);
    EXPECT_EQ(answer.exit_status, c.exit_status) << c.label;
    EXPECT_EQ(answer.out, c.out) << c.label;
    EXPECT_EQ(answer.err, c.err) << c.label;
  }
}

}  // namespace
