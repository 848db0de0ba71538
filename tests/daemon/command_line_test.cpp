#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "build_config.h"

namespace {

TEST(CommandLineTest, EachCommandLineAsksForOneThing) {
  struct Case {
    std::vector<const char*> args;
    AgentCommand expected;
  };
  const Case cases[] = {
      {{}, AgentCommand::Start},
      {{"stop"}, AgentCommand::Stop},
      {{"status"}, AgentCommand::Status},
      {{"status", "--json"}, AgentCommand::StatusJson},
      {{"status", "--JSON"}, AgentCommand::Usage},
      {{"status", "--json", "x"}, AgentCommand::Usage},
      {{"--json", "status"}, AgentCommand::Usage},
      {{"stop", "--json"}, AgentCommand::Usage},
      {{"-f"}, AgentCommand::Foreground},
      {{"--foreground"}, AgentCommand::Foreground},
      {{"-h"}, AgentCommand::Help},
      {{"--help"}, AgentCommand::Help},
      {{"-V"}, AgentCommand::Version},
      {{"--version"}, AgentCommand::Version},
      {{"start"}, AgentCommand::Usage},
      {{"STOP"}, AgentCommand::Usage},
      {{"--stop"}, AgentCommand::Usage},
      {{"-F"}, AgentCommand::Usage},
      {{"--fore"}, AgentCommand::Usage},
      {{""}, AgentCommand::Usage},
      {{"stop", "now"}, AgentCommand::Usage},
      {{"-f", "-f"}, AgentCommand::Usage},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"halvex-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const char* a : c.args) label += std::string("[") + a + "]";
    EXPECT_EQ(CommandLine_Parse(static_cast<int>(argv.size()), argv.data()), c.expected) << label;
  }
}

TEST(CommandLineTest, UsageNamesEveryCommandAndThisBuildsPidFile) {
  std::string usage = CommandLine_Usage();
  for (const char* word : {"--foreground", "stop", "status [--json]", "--help", "--version", "SIGTERM"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  EXPECT_NE(usage.find(std::string(build_config::kInstallDir) + "/agent.pid"), std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
  EXPECT_EQ(CommandLine_Version(), std::string("halvex-agent ") + build_config::kVersion + "\n");
}

}  // namespace
