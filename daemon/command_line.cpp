// Parses the agent's command line and words its usage text.
#include "daemon/command_line.h"

#include <cstring>

#include "build_config.h"
#include "util/paths.h"
#include "web/status_file.h"

AgentCommand CommandLine_Parse(int argc, const char* const* argv) {
  if (argc <= 1) return AgentCommand::Start;
  if (argc == 3 && std::strcmp(argv[1], "status") == 0 && std::strcmp(argv[2], "--json") == 0)
    return AgentCommand::StatusJson;
  if (argc > 2) return AgentCommand::Usage;
  struct Word {
    const char* text;
    AgentCommand command;
  };
  static constexpr Word kWords[] = {
      {"stop", AgentCommand::Stop},       {"status", AgentCommand::Status},
      {"-f", AgentCommand::Foreground},
      {"--foreground", AgentCommand::Foreground}, {"-h", AgentCommand::Help},
      {"--help", AgentCommand::Help},     {"-V", AgentCommand::Version},
      {"--version", AgentCommand::Version},
  };
  for (const Word& word : kWords)
    if (std::strcmp(argv[1], word.text) == 0) return word.command;
  return AgentCommand::Usage;
}

std::string CommandLine_Usage() {
  return "Usage: halvex-agent [-f | --foreground]\n"
         "       halvex-agent stop\n"
         "       halvex-agent status [--json]\n"
         "       halvex-agent drill [EVENT]... [--source ADDRESS]... [--json]\n"
         "       halvex-agent --help | --version\n"
         "\n"
         "Power-protection agent: receives the SNMP traps of UPS network cards and\n"
         "shuts this host down in order when their power fails. Its settings are\n"
         "in " + Path_Install("agent.ini") + ".\n"
         "\n"
         "  (no argument)     start the agent; it detaches into the background\n"
         "  -f, --foreground  start it without detaching (for a service manager),\n"
         "                    printing every event on standard error too\n"
         "  stop              stop the agent of " + Path_Install("agent.pid") + "\n"
         "                    (SIGTERM) and wait up to 10 seconds for it to end\n"
         "  status [--json]   show the running agent's countdown, sources and sockets\n"
         "                    from " + Path_Install(kStatusFileName) + " (--json: as /api/status);\n"
         "                    exit status 0 all normal, 1 an alarm or a countdown,\n"
         "                    3 no agent runs, 4 the status cannot be read\n"
         "  drill             show what a power failure would do on this host,\n"
         "                    without doing it (drill --help for its options)\n"
         "  -h, --help        print this text\n"
         "  -V, --version     print the version\n"
         "\n"
         "SIGTERM, SIGHUP or SIGQUIT stop the agent in order; so does SIGINT (Ctrl-C)\n"
         "in the foreground.\n";
}

std::string CommandLine_Version() { return std::string("halvex-agent ") + build_config::kVersion + "\n"; }
