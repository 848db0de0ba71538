// The installed web pages in a real browser: runs the scripts of
// tests/browser (headless Chromium driven by playwright-core, installed into
// the build tree by tools/test.sh) against the real agent of the stub
// installation, with a UPS source on this host and an SNMP community that
// may write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <string>

#include "build_config.h"
#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

// An event text carrying markup, as a language file or an uploaded account
// name could put there; the pages must show it as text.
const char kMarkupEvent[] = "Note <img src=x onerror=\"parent.__ran=1\"><script>parent.__ran=2</script> ends";

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

class BrowserPagesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!exists(modules_ + "/playwright-core")) GTEST_SKIP() << "playwright-core is not installed: run tools/test.sh";
    // Other agent tests lay minimal page files; lay the shipped ones again.
    CommandResult install = Test_Run({"cmake", "--install", HALVEX_BINARY_DIR}, 120000);
    ASSERT_EQ(install.status, 0) << install.output;
    Test_ClearRunFiles();
  }

  // Starts the agent with the test's settings and runs tests/browser/`script`
  // against it; the script's status must be 0.
  // `ready` runs once the agent serves its pages, before the script.
  void RunScript(const TestPorts& ports, const std::string& script,
                 const std::function<void(AgentSettings&)>& change = {},
                 const std::function<void(AgentProcess&)>& ready = {}) {
    ASSERT_TRUE(Test_WriteAgentSettings(ports, [&](AgentSettings& s) {
      auto& source = s.sources[s.source_count++];
      Test_SetText(source.ip, "127.0.0.1");
      Test_SetText(source.community, "upsnet");
      s.reactions[kReactionPowerFail].delay = 900;  // the countdown never ends within the test
      s.snmp_access_count = 1;
      s.snmp_access[0] = {{"127.0.0.1"}, {"private"}, 2};
      s.web_refresh = 60;
      if (change) change(s);
    }));
    AgentProcess agent;
    ASSERT_TRUE(agent.Start()) << agent.last_error;
    ASSERT_TRUE(Test_WaitFor([] { return Test_EventLog().find("IPv4-HTTP: OK") != std::string::npos; }, 15000))
        << Test_EventLog();
    if (ready) ready(agent);
    if (HasFatalFailure()) return;

    const std::string artifacts = std::string(HALVEX_BINARY_DIR) + "/browser-artifacts";
    CommandResult run = Test_Run(
        {"env", "NODE_PATH=" + modules_, "HALVEX_URL=http://127.0.0.1:" + std::to_string(ports.http()),
         "HALVEX_ROOT=" + Test_InstallPath(""), "HALVEX_ARTIFACTS=" + artifacts,
         std::string("HALVEX_PASSWORD=") + build_config::kDefaultWebPassword,
         "HALVEX_TRAP_PORT=" + std::to_string(ports.trap()), "HALVEX_SNMP_PORT=" + std::to_string(ports.snmp()),
         "HALVEX_HTTPS_PORT=" + std::to_string(ports.https()),
         std::string("HALVEX_MARKUP_EVENT=") + kMarkupEvent, "node",
         std::string(HALVEX_SOURCE_DIR) + "/tests/browser/" + script},
        240000);
    EXPECT_EQ(run.status, 0) << run.output;
  }

  const std::string modules_ = std::string(HALVEX_BINARY_DIR) + "/browser/node_modules";
};

TEST_F(BrowserPagesTest, EveryAccountUsesThePagesInChromium) {
  // The event with markup is the text of the signal event in the language
  // file, logged after the first socket check's entries, so that it is among
  // the five newest when the administrator's status page is shown.
  const std::string language = Test_InstallPath("language/English/event-common.ini");
  const std::string shipped = Test_ReadFile(language);
  std::string texts = shipped;
  const std::size_t at = texts.find("name11=");
  ASSERT_NE(at, std::string::npos);
  texts.replace(at, texts.find('\n', at) - at, std::string("name11=") + kMarkupEvent);
  ASSERT_TRUE(Test_WriteFile(language, texts));
  RunScript(TestPorts{25500}, "pages.test.js", {}, [](AgentProcess& agent) {
    ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
    agent.Signal(SIGINT);
    ASSERT_TRUE(Test_WaitForLog(kMarkupEvent)) << Test_EventLog();
  });
  EXPECT_TRUE(Test_WriteFile(language, shipped));
}

// The administrator's tools: the certificate upload with HTTPS switched on,
// the VM and vCenter test buttons (their stub command files record the
// call) and the diagnostics page's buttons.
TEST_F(BrowserPagesTest, AdministratorToolsWorkInChromium) {
  RunScript(TestPorts{25600}, "tools.test.js", [](AgentSettings& s) { s.web_listeners = kWebListenHttp; });
}

// The pages as people meet them: the menu and the event log on a phone, the
// list editors, saves answered on the same page, and a second source whose
// card never answers its poll (nothing listens on its port).
TEST_F(BrowserPagesTest, PagesWorkOnAPhoneAndAnswerOnTheSamePage) {
  RunScript(TestPorts{27300}, "interface.test.js", [](AgentSettings& s) {
    auto& silent = s.sources[s.source_count++];
    Test_SetText(silent.ip, "127.0.0.2");
    Test_SetText(silent.community, "upsnet");
    silent.poll = 1;
    silent.poll_port = 27399;
  });
}

}  // namespace
