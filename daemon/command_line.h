// The agent's command line: what it asks for and the usage text. The daemon
// itself takes no options; the few arguments choose between starting it,
// starting it in the foreground (under a service manager), signalling a
// running one and printing help.
#pragma once

#include <string>

// What one command line asks for.
enum class AgentCommand {
  Start,       // no argument: start and detach into the background
  Foreground,  // "-f" or "--foreground": start without detaching
  Stop,        // "stop": signal the agent of agent.pid
  Status,      // "status": print the running agent's status
  StatusJson,  // "status --json": the same as JSON
  Help,        // "-h" or "--help"
  Version,     // "-V" or "--version"
  Usage,       // anything else: a usage error
};

// Reads argv[1..argc-1]; more than one argument is a usage error, except
// "status --json".
AgentCommand CommandLine_Parse(int argc, const char* const* argv);

// The usage text, ending with a line end; names the pid file of this build.
std::string CommandLine_Usage();

// "halvex-agent <version>\n", the version being the project's.
std::string CommandLine_Version();
