// Entry point: starts the agent (in the background, or in the foreground for
// a service manager), signals a running one with "stop", shows its status
// with "status", runs a fire drill with "drill", or prints help.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/agent.h"
#include "daemon/command_line.h"
#include "daemon/drill.h"
#include "daemon/status_command.h"
#include "eventlog/event_log.h"

namespace {

// True when standard error is the journal stream systemd gave the service,
// whose lines may then carry a syslog priority.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "drill") return Drill_Main(argc, argv);
  const AgentCommand command = CommandLine_Parse(argc, argv);
  switch (command) {
    case AgentCommand::Stop:
      return Agent_StopPath();
    case AgentCommand::Status:
    case AgentCommand::StatusJson:
      return StatusCommand_Main(command == AgentCommand::StatusJson);
    case AgentCommand::Help:
      std::fputs(CommandLine_Usage().c_str(), stdout);
      return 0;
    case AgentCommand::Version:
      std::fputs(CommandLine_Version().c_str(), stdout);
      return 0;
    case AgentCommand::Usage:
      std::fputs(CommandLine_Usage().c_str(), stderr);
      return 2;
    case AgentCommand::Foreground:
      Agent_SetForeground(true);
      EventLog_SetEcho(STDERR_FILENO, stderr_is_journal());
      return Agent_Start();
    case AgentCommand::Start:
      break;
  }
  return Agent_Start();
}
