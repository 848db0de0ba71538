// Ports another program holds: the real agent records each socket it
// cannot open once, at level 3 with the port and the reason, shows a red
// notice on the status page while it stays closed, records the opening once
// more when the port comes free, and the drill names the program that holds
// the trap port.
// Ports: 27161 SNMP, 27162 traps, 27180 HTTP, 27143 HTTPS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"

namespace {

const TestPorts kPorts{27100};

// A socket of this test bound to the port on the IPv4 wildcard (UDP), or
// listening there (TCP), as another program would hold it.
int hold_port(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class SocketStatusAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteLoginPages());
  }
  void TearDown() override {
    for (int fd : {trap_, snmp_, https_})
      if (fd >= 0) ::close(fd);
  }
  std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  }
  // The status page as the administrator sees it.
  std::string StatusPage() {
    if (id_.empty()) {
      const std::string challenge = Test_FieldAfter(Curl("/login.asp"), "challenge=");
      id_ = Test_FieldAfter(Curl("/tarvo/login", {"--data", Test_LoginFields("admin", challenge)}), "Corvane=");
    }
    return Curl("/en/device/index.asp", {"-H", "Cookie: Corvane=" + id_});
  }

  AgentProcess agent_;
  int trap_ = -1, snmp_ = -1, https_ = -1;
  std::string id_;
};

TEST_F(SocketStatusAgentTest, AHeldPortIsRecordedOnceShownInRedAndNamedByTheDrill) {
  trap_ = hold_port(SOCK_DGRAM, kPorts.trap());
  snmp_ = hold_port(SOCK_DGRAM, kPorts.snmp());
  https_ = hold_port(SOCK_STREAM, kPorts.https());
  ASSERT_TRUE(trap_ >= 0 && snmp_ >= 0 && https_ >= 0) << "a test port is taken";
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts));
  ASSERT_TRUE(agent_.Start()) << agent_.last_error;

  const std::string trap_record = "IPv4-Trap: NOK -- UDP port 27162 cannot be opened: Address already in use.";
  ASSERT_TRUE(Test_WaitForLog(trap_record)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  for (const char* record : {trap_record.c_str(), "IPv4-SNMP: NOK -- UDP port 27161 cannot be opened",
                             "IPv4-HTTPS: NOK -- TCP port 27143 cannot be opened"}) {
    const std::string log = Test_EventLog();
    const std::size_t at = log.find(record);
    ASSERT_NE(at, std::string::npos) << record << "\n" << log;
    const std::size_t line = log.rfind('\n', at) + 1;
    EXPECT_EQ(log.compare(line, 10, "0.0.0.0 3 "), 0) << "a failed socket is a level-3 record: " << log.substr(line);
  }

  std::string page = StatusPage();
  EXPECT_NE(page.find("id=\"socket-notice\""), std::string::npos) << page;
  EXPECT_NE(page.find("The trap port (UDP 27162, IPv4) is not open: Address already in use. Traps sent to it are lost"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("The HTTPS port (TCP 27143, IPv4) is not open"), std::string::npos) << page;

  const CommandResult drill = Test_Run({Test_InstallPath("halvex-agent"), "drill"});
  EXPECT_EQ(drill.status, 1) << drill.output;
  EXPECT_NE(drill.output.find("UDP port 27162 (the trap port) is held by"), std::string::npos) << drill.output;
  EXPECT_NE(drill.output.find("(pid " + std::to_string(::getpid()) + "): the UPS cards' traps never reach the agent"),
            std::string::npos)
      << drill.output;

  // The SNMP port comes free first: its socket opens at a later check,
  // which has not recorded the trap port's failure again.
  ::close(snmp_);
  snmp_ = -1;
  ASSERT_TRUE(Test_WaitForLog("IPv4-SNMP: OK")) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("IPv4-Trap: NOK"), 1) << Test_EventLog();

  // The trap port comes free: its opening is recorded once more, and the
  // page warns only of the port still held.
  ::close(trap_);
  trap_ = -1;
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  page = StatusPage();
  EXPECT_EQ(page.find("The trap port"), std::string::npos) << page;
  EXPECT_NE(page.find("The HTTPS port (TCP 27143, IPv4) is not open"), std::string::npos) << page;
  const CommandResult clean = Test_Run({Test_InstallPath("halvex-agent"), "drill"});
  EXPECT_EQ(clean.output.find("(the trap port) is held"), std::string::npos) << "the agent's own socket is no finding:\n"
                                                                              << clean.output;

  ::close(https_);
  https_ = -1;
  ASSERT_TRUE(Test_WaitForLog("IPv4-HTTPS: OK")) << Test_EventLog();
  page = StatusPage();
  EXPECT_EQ(page.find("socket-notice"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Status</h1>"), std::string::npos) << page;
}

}  // namespace
