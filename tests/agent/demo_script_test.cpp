// The demo script with the real build: it says the agent runs only when the
// agent itself reports its trap port open, and with another program on that
// port it says so, names the holder and leaves no agent running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

constexpr std::uint16_t kDemoTrapPort = 11162;

// A UDP socket of the test's bound to the demo's trap port on IPv4.
int hold_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kDemoTrapPort);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

CommandResult run_demo(const std::string& dir) {
  return Test_Run({"env", "HALVEX_DEMO_DIR=" + dir, "bash", std::string(HALVEX_SOURCE_DIR) + "/tools/run-agent.sh"},
                  900000);
}

TEST(DemoScriptTest, AHeldTrapPortIsReportedAndAFreeOneRuns) {
  const std::string dir = Test_ScratchDir("demo");
  const int holder = hold_port();
  ASSERT_GE(holder, 0) << "UDP " << kDemoTrapPort << " is taken on this machine";
  CommandResult held = run_demo(dir);
  ::close(holder);
  EXPECT_EQ(held.status, 1) << held.output;
  EXPECT_NE(held.output.find("The agent could NOT open its trap port: UDP port 11162 cannot be opened"),
            std::string::npos)
      << held.output;
  EXPECT_NE(held.output.find("(the trap port) is held by"), std::string::npos) << held.output;
  EXPECT_EQ(held.output.find("The agent runs with pid"), std::string::npos) << held.output;
  EXPECT_NE(::access((dir + "/root/agent.pid").c_str(), F_OK), 0) << "the agent was stopped";

  CommandResult free = run_demo(dir);
  EXPECT_EQ(free.status, 0) << free.output;
  EXPECT_NE(free.output.find("The agent runs with pid"), std::string::npos) << free.output;
  EXPECT_NE(free.output.find("/root/halvex-agent stop\n"), std::string::npos) << free.output;
  EXPECT_NE(free.output.find("/root/halvex-agent drill\n"), std::string::npos) << free.output;
  CommandResult stop = Test_Run({dir + "/root/halvex-agent", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.output;
}

}  // namespace
