// Trap forwarding of the real agent: traps sent with net-snmp's snmptrap to
// the agent's trap port come out at a real snmptrapd (logging to a file, with
// the agent's engine ID and user for v3) as v1, v2c and v3 authPriv traps
// with the agent as their sender. Ports: agent 22161/22162/22180/22181,
// snmptrapd 22163.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/host_info.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/snmp_client.h"

extern char** environ;

namespace {

constexpr std::uint16_t kSnmpPort = 22161;
const std::string kTrapTarget = "127.0.0.1:22162";

std::string forward_ini() {
  auto s = std::make_unique<AgentSettings>();
  Settings_Defaults(*s, std::time(nullptr));
  s->snmp_port = kSnmpPort;
  s->trap_port = 22162;
  s->http_port = 22180;
  s->https_port = 22181;
  s->source_count = 1;
  s->sources[0] = {{"127.0.0.1"}, {"upsnet"}, {""}};
  s->forward_count = 2;
  s->forwards[0] = {{"127.0.0.1"}, 22163};
  s->forwards[1] = {{"no.such.address"}, 22163};
  s->usm_count = 1;
  s->usm_users[0] = {{"manager"}, 2, {"authpass123"}, {"privpass123"}, 2};
  return Settings_Format(*s);
}

std::string hex(const SnmpBytes& bytes) {
  std::string s;
  char t[3];
  for (auto b : bytes) {
    std::snprintf(t, sizeof t, "%02X", b);
    s += t;
  }
  return s;
}

// The first IPv4 interface address, which the forwarded v1 traps carry
// (the trap comes from the loopback, which no interface network holds).
std::string first_ipv4() {
  Agent_CollectHostAddresses();
  for (std::size_t i = 0; i < g_host.address_count; ++i)
    if (g_host.addresses[i].family == 2) return g_host.addresses[i].address;
  return "";
}

class TrapForwardInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    saved_ini_ = Test_ReadFile(Test_InstallPath("agent.ini"));
    ASSERT_TRUE(Test_WriteFile(Test_InstallPath("agent.ini"), forward_ini()));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    SnmpUdpClient client;
    SnmpAnswer report;
    ASSERT_TRUE(Test_WaitFor(
        [&] {
          report = Snmp_Parse(client.Exchange(kSnmpPort, Snmp_BuildV3(SnmpV3Params{}, kBerGetRequest, 1, {}), 200));
          return report.ok;
        },
        15000));

    dir_ = Test_ScratchDir("trapd");
    log_ = dir_ + "/traps.log";
    Test_WriteFile(dir_ + "/trapd.conf", "createUser -e 0x" + hex(report.engine_id) +
                                             " manager MD5 authpass123 DES privpass123\n"
                                             "authUser log manager\nauthCommunity log upsnet\n");
    std::vector<std::string> args = {"snmptrapd", "-f", "-Lf", log_, "-C", "-c", dir_ + "/trapd.conf", "-On",
                                     "-m", "", "-F", "%P|%a|%N|%v\n", "--persistentDir=" + dir_,
                                     "udp:127.0.0.1:22163"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&trapd_, "snmptrapd", nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(Test_WaitFor([&] { return Test_ReadFile(log_).find("NET-SNMP version") != std::string::npos; }, 10000));
  }
  void TearDown() override {
    if (trapd_ > 0) {
      ::kill(trapd_, SIGTERM);
      ::waitpid(trapd_, nullptr, 0);
    }
    agent_.Signal(SIGTERM);
    agent_.WaitEnded();
    if (saved_ini_.empty())
      ::unlink(Test_InstallPath("agent.ini").c_str());
    else
      Test_WriteFile(Test_InstallPath("agent.ini"), saved_ini_);
  }

  // Sends a trap to the agent and waits for the forwarded one in the log.
  bool forwarded(std::vector<std::string> trap, const std::string& expected) {
    std::vector<std::string> argv = {"env", "MIBS=", "snmptrap", "-m", ""};
    argv.insert(argv.end(), trap.begin(), trap.end());
    CommandResult r = Test_Run(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return Test_WaitFor([&] { return Test_ReadFile(log_).find(expected) != std::string::npos; }, 5000);
  }

  AgentProcess agent_;
  std::string saved_ini_;
  std::string dir_;
  std::string log_;
  pid_t trapd_ = -1;
};

TEST_F(TrapForwardInteropTest, ForwardsV1V2cAndV3AuthPrivTraps) {
  std::string address = first_ipv4();
  if (address.empty()) GTEST_SKIP() << "the host has no IPv4 interface besides the loopback";

  EXPECT_TRUE(forwarded({"-v1", "-c", "upsnet", kTrapTarget, "1.3.6.1.4.1.3725.2.4.0", "127.0.0.1", "6", "3", ""},
                        "TRAP, SNMP v1, community upsnet|" + address + "|.1.3.6.1.4.1.3725.2.4.0|\n"))
      << Test_ReadFile(log_);
  EXPECT_TRUE(forwarded({"-v2c", "-c", "upsnet", kTrapTarget, "", "1.3.6.1.4.1.3725.2.5.0.7.0"},
                        "TRAP2, SNMP v2c, community upsnet|"))
      << Test_ReadFile(log_);
  EXPECT_NE(Test_ReadFile(log_).find("OID: .1.3.6.1.4.1.3725.2.5.0.7.0"), std::string::npos);
  EXPECT_TRUE(forwarded({"-v3", "-e", "0x8000000001020304", "-l", "authPriv", "-u", "manager", "-a", "MD5", "-A",
                         "authpass123", "-x", "DES", "-X", "privpass123", kTrapTarget, "", "1.3.6.1.4.1.3725.2.4.0.3.0"},
                        "TRAP2, SNMP v3, user manager, context cn1027|"))
      << Test_ReadFile(log_);
  EXPECT_NE(Test_ReadFile(log_).find("OID: .1.3.6.1.4.1.3725.2.4.0.3.0"), std::string::npos);

  // A trap the receiver rejects (wrong community) is not forwarded.
  forwarded({"-v2c", "-c", "other", kTrapTarget, "", "1.3.6.1.4.1.3725.2.5.0.9.0"}, "never");
  EXPECT_EQ(Test_ReadFile(log_).find(".1.3.6.1.4.1.3725.2.5.0.9.0"), std::string::npos);
}

}  // namespace
