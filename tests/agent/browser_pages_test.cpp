// The installed web pages in a real browser: runs tests/browser/pages.test.js
// (headless Chromium driven by playwright-core, installed into the build tree
// by tools/test.sh) against the real agent of the stub installation, with a
// UPS source on this host and an SNMP community that may write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "build_config.h"
#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

const TestPorts kPorts{25500};
const char kMarkupEvent[] = "Note <img src=x onerror=\"parent.__ran=1\"><script>parent.__ran=2</script> ends";

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(BrowserPagesTest, EveryAccountUsesThePagesInChromium) {
  const std::string modules = std::string(HALVEX_BINARY_DIR) + "/browser/node_modules";
  if (!exists(modules + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed: run tools/test.sh";
  // Other agent tests lay minimal page files; lay the shipped ones again.
  CommandResult install = Test_Run({"cmake", "--install", HALVEX_BINARY_DIR}, 120000);
  ASSERT_EQ(install.status, 0) << install.output;

  Test_ClearRunFiles();
  // An event text carrying markup, as a language file or an uploaded account
  // name could put there; the pages must show it as text.
  char now[32] = {};
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%m/%d/%Y %H:%M:%S", std::localtime(&t));
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("_FILE_LOG.TXT"),
                             std::string("0.0.0.0 2 ") + now + " " + kMarkupEvent + "\n"));
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [](AgentSettings& s) {
    auto& source = s.sources[s.source_count++];
    Test_SetText(source.ip, "127.0.0.1");
    Test_SetText(source.community, "upsnet");
    s.reactions[kReactionPowerFail].delay = 900;  // the countdown never ends within the test
    s.snmp_access_count = 1;
    s.snmp_access[0] = {{"127.0.0.1"}, {"private"}, 2};
    s.web_refresh = 60;
  }));
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  ASSERT_TRUE(Test_WaitFor([] { return Test_EventLog().find("IPv4-HTTP: OK") != std::string::npos; }, 15000))
      << Test_EventLog();

  const std::string artifacts = std::string(HALVEX_BINARY_DIR) + "/browser-artifacts";
  CommandResult run = Test_Run({"env", "NODE_PATH=" + modules, "HALVEX_URL=http://127.0.0.1:" + std::to_string(kPorts.http()),
                                "HALVEX_ROOT=" + Test_InstallPath(""), "HALVEX_ARTIFACTS=" + artifacts,
                                std::string("HALVEX_PASSWORD=") + build_config::kDefaultWebPassword,
                                "HALVEX_TRAP_PORT=" + std::to_string(kPorts.trap()),
                                "HALVEX_SNMP_PORT=" + std::to_string(kPorts.snmp()),
                                std::string("HALVEX_MARKUP_EVENT=") + kMarkupEvent, "node",
                                std::string(HALVEX_SOURCE_DIR) + "/tests/browser/pages.test.js"},
                               240000);
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
