// Trap forwarding of the real agent: traps sent with net-snmp's snmptrap to
// the agent's trap port come out at a real snmptrapd (logging to a file, with
// the agent's engine ID and user for v3) as v1, v2c and v3 authPriv traps
// with the agent as their sender; a restarted agent's v3 traps are accepted
// at once while its requests captured before the restart are refused; an
// agent started with the loopback alone forwards once an address appears.
// Ports: agent 22161/22162/22180/22181, snmptrapd 22163.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/settings_text.h"
#include "tests/support/snmp_client.h"
#include "tests/support/trap_builder.h"
#include "util/host_info.h"

extern char** environ;

namespace {

constexpr std::uint16_t kSnmpPort = 22161;
constexpr std::uint16_t kTrapPort = 22162;
constexpr std::uint16_t kTrapdPort = 22163;
const std::string kTrapTarget = "127.0.0.1:22162";

// An address of this host that a v1 trap can come from over IPv6: a global
// interface address when there is one (its interface network then holds the
// sender), else the loopback.
std::string ipv6_sender() {
  Agent_CollectHostAddresses();
  for (std::size_t i = 0; i < g_host.address_count; ++i) {
    std::string a = g_host.addresses[i].address;
    if (g_host.addresses[i].family == 10 && !a.starts_with("fe80")) return a;
  }
  return "::1";
}

std::string forward_ini() {
  auto s = std::make_unique<AgentSettings>();
  Settings_Defaults(*s, std::time(nullptr));
  s->snmp_port = kSnmpPort;
  s->trap_port = 22162;
  s->http_port = 22180;
  s->https_port = 22181;
  s->source_count = 2;
  s->sources[0] = {{"127.0.0.1"}, {"upsnet"}, {""}, 0, kPollPortDefault};
  s->sources[1] = {{""}, {"upsnet"}, {""}, 0, kPollPortDefault};
  Test_SetText(s->sources[1].ip, ipv6_sender());
  s->ostra_enable = 1;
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
    // The agent names itself by an interface address in what it forwards:
    // with the loopback alone it forwards nothing.
    Agent_CollectHostAddresses();
    if (needs_address_ && g_host.address_count == 0)
      GTEST_SKIP() << "the host has no interface address besides the loopback";
    Crypto_Init();
    saved_ini_ = Test_ReadFile(Test_InstallPath("agent.ini"));
    prepared_ = true;
    ASSERT_TRUE(Test_WriteFile(Test_InstallPath("agent.ini"), forward_ini()));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    SnmpAnswer report = discover();
    ASSERT_TRUE(report.ok);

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
    if (!prepared_) return;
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

  // The agent's discovery report (engine ID, boots, time), once its sockets
  // are open; not ok when none came.
  static SnmpAnswer discover() {
    SnmpUdpClient client;
    SnmpAnswer report;
    Test_WaitFor(
        [&] {
          report = Snmp_Parse(client.Exchange(kSnmpPort, Snmp_BuildV3(SnmpV3Params{}, kBerGetRequest, 1, {}), 200));
          return report.ok;
        },
        15000);
    return report;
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
  bool needs_address_ = true;  // skip on a host with the loopback alone
  bool prepared_ = false;      // agent.ini saved: the tear-down restores it
  std::string saved_ini_;
  std::string dir_;
  std::string log_;
  pid_t trapd_ = -1;
};

// The test in a network namespace of its own, where the loopback is the only
// interface until the test adds one; the test's own namespace comes back at
// the end.
class TrapForwardNewAddressTest : public TrapForwardInteropTest {
 protected:
  TrapForwardNewAddressTest() { needs_address_ = false; }
  void SetUp() override {
    saved_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_net_ < 0 || ::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
    entered_ = true;
    CommandResult lo = Test_Run({"ip", "link", "set", "lo", "up"});
    if (lo.status != 0) GTEST_SKIP() << "ip link set lo up: " << lo.output;
    TrapForwardInteropTest::SetUp();
  }
  void TearDown() override {
    TrapForwardInteropTest::TearDown();
    if (entered_) ::setns(saved_net_, CLONE_NEWNET);
    if (saved_net_ >= 0) ::close(saved_net_);
  }
  int saved_net_ = -1;
  bool entered_ = false;
};

// Started with the loopback alone, the agent forwards nothing (it has no
// address to name itself by); once an interface address appears, a later
// socket check reads it and the traps are forwarded naming it.
TEST_F(TrapForwardNewAddressTest, ForwardingBeginsWhenAnAddressAppearsAfterTheStart) {
  const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
  const std::vector<std::string> trap = {"env", "MIBS=", "snmptrap", "-m", "", "-v1", "-c", "upsnet", kTrapTarget,
                                         "1.3.6.1.4.1.3725.2.4.0", "127.0.0.1", "6", "3", ""};
  ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
  const int taken = Test_CountInLog(kPowerFailure);
  ASSERT_EQ(Test_Run(trap).status, 0);
  ASSERT_TRUE(Test_WaitForLog(kPowerFailure, taken + 1)) << Test_EventLog();

  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "hxfwd0", "type", "veth", "peer", "name", "hxfwd1"},
           {"ip", "addr", "add", "198.51.100.7/24", "dev", "hxfwd0"},
           {"ip", "link", "set", "hxfwd0", "up"},
           {"ip", "link", "set", "hxfwd1", "up"}}) {
    CommandResult r = Test_Run(step);
    if (r.status != 0) GTEST_SKIP() << "no interface can be added here: " << r.output;
  }
  const std::string named = "TRAP, SNMP v1, community upsnet|198.51.100.7|.1.3.6.1.4.1.3725.2.4.0|";
  const bool forwarded = Test_WaitFor(
      [&] {
        if (Test_Run(trap).status != 0) return false;
        return Test_WaitFor([&] { return Test_ReadFile(log_).find(named) != std::string::npos; }, 1000);
      },
      20000);
  EXPECT_TRUE(forwarded) << Test_ReadFile(log_);
  // Every forwarded trap names the new address: none went out before it.
  const std::string log = Test_ReadFile(log_);
  std::size_t traps = 0, naming = 0;
  for (std::size_t at = log.find("TRAP, SNMP v1"); at != std::string::npos; at = log.find("TRAP, SNMP v1", at + 1))
    ++traps;
  for (std::size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) ++naming;
  EXPECT_EQ(traps, naming) << log;
}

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

// The first IPv4 interface address, or 0.0.0.0 on a host without one.
std::string v1_agent_address() {
  std::string address = first_ipv4();
  return address.empty() ? "0.0.0.0" : address;
}

TEST_F(TrapForwardInteropTest, V1TrapFromAnIpv6SenderIsForwardedWithAnIpv4AgentAddress) {
  // A card on the host's own IPv6 network, naming itself as agent-addr.
  std::string from = ipv6_sender();
  in6_addr card{};
  ASSERT_EQ(::inet_pton(AF_INET6, from.c_str(), &card), 1);
  trap_builder::Bytes trap = trap_builder::V1("upsnet", {1, 3, 6, 1, 4, 1, 3725, 2, 4, 0},
                                              trap_builder::Bytes(card.s6_addr, card.s6_addr + 16), 6, 3);
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = card;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kTrapPort);
  to.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::sendto(fd, trap.data(), trap.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(trap.size()));
  ::close(fd);
  std::string expected = "TRAP, SNMP v1, community upsnet|" + v1_agent_address() + "|.1.3.6.1.4.1.3725.2.4.0|\n";
  EXPECT_TRUE(Test_WaitFor([&] { return Test_ReadFile(log_).find(expected) != std::string::npos; }, 5000))
      << "sent from " << from << ":\n" << Test_ReadFile(log_);
}

TEST_F(TrapForwardInteropTest, OstraPowerFailureAfterAMibv5TrapIsForwardedAsAMibv4Event) {
  EXPECT_TRUE(forwarded({"-v2c", "-c", "upsnet", kTrapTarget, "", "1.3.6.1.4.1.3725.2.5.0.7.0"},
                        "OID: .1.3.6.1.4.1.3725.2.5.0.7.0"))
      << Test_ReadFile(log_);
  EXPECT_TRUE(forwarded({"-v2c", "-c", "upsnet", kTrapTarget, "", "1.3.6.1.4.1.20246.2.3.1.1.1.3.1.0",
                         "1.3.6.1.4.1.20246.2.3.1.1.1.2.2.15.0", "i", "3", "1.3.6.1.4.1.20246.2.3.1.1.1.2.2.16.0", "s",
                         "S Mainsfailure"},
                        "OID: .1.3.6.1.4.1.3725.2.4.0.3.0"))
      << Test_ReadFile(log_);
  EXPECT_EQ(Test_ReadFile(log_).find(".1.3.6.1.4.1.3725.2.5.0.3.0"), std::string::npos) << Test_ReadFile(log_);
}

TEST_F(TrapForwardInteropTest, AfterARestartV3TrapsAreAcceptedAtOnceAndCapturedRequestsRefused) {
  const std::vector<std::string> v3 = {"-v3", "-e", "0x8000000001020304", "-l", "authPriv", "-u", "manager", "-a",
                                       "MD5", "-A", "authpass123", "-x", "DES", "-X", "privpass123", kTrapTarget, ""};
  auto v3_trap = [&](const std::string& oid) {
    std::vector<std::string> args = v3;
    args.push_back(oid);
    return forwarded(args, "OID: ." + oid);
  };
  SnmpAnswer before = discover();
  ASSERT_TRUE(before.ok);
  EXPECT_TRUE(v3_trap("1.3.6.1.4.1.3725.2.4.0.3.0")) << Test_ReadFile(log_);

  // snmptrapd now learns that the agent's engine has run for eight hours in
  // this boot: a trap in the agent's name carrying engine time 30000.
  Md5Context md5;
  SnmpV3Params p;
  p.engine_id = before.engine_id;
  p.user = "manager";
  p.context = "cn1027";
  Usm_LocalizeKey(md5, "authpass123", 16, p.engine_id.data(), p.engine_id.size(), p.auth);
  Usm_LocalizeKey(md5, "privpass123", 16, p.engine_id.data(), p.engine_id.size(), p.priv);
  SnmpV3Params late = p;
  late.boots = before.boots;
  late.time = 30000;
  late.flags = 0x03;
  SnmpVar uptime{Snmp_Oid("1.3.6.1.2.1.1.3.0"), kBerTimeTicks, 3000000, {}, {}};
  SnmpVar trap_oid{Snmp_Oid("1.3.6.1.6.3.1.1.4.1.0"), kBerOid, 0, {}, Snmp_Oid("1.3.6.1.4.1.3725.2.4.0.9.0")};
  SnmpUdpClient client;
  ASSERT_TRUE(client.Send(kTrapdPort, Snmp_BuildV3(late, kBerSnmpV2Trap, 5, {uptime, trap_oid})));
  ASSERT_TRUE(Test_WaitFor([&] { return Test_ReadFile(log_).find("3725.2.4.0.9.0") != std::string::npos; }, 5000))
      << Test_ReadFile(log_);

  // A SET of the power-fail delay, captured as it goes out, then a newer one.
  const std::string delay = "1.3.6.1.4.1.3725.2.200.2.3.0";
  auto request = [&](const SnmpAnswer& engine, std::uint8_t pdu, std::int32_t id, std::vector<SnmpVar> vars) {
    SnmpV3Params q = p;
    q.boots = engine.boots;
    q.time = engine.time;
    q.flags = 0x07;
    q.msg_id = id;
    return Snmp_BuildV3(q, pdu, id, vars);
  };
  SnmpBytes captured = request(before, kBerSetRequest, 11, {Snmp_Int(delay, 111)});
  SnmpAnswer a = Snmp_Parse(client.Exchange(kSnmpPort, captured), &p.auth, &p.priv);
  ASSERT_EQ(a.pdu, kBerResponse);
  ASSERT_EQ(a.vars.size(), 1u);
  EXPECT_EQ(a.vars[0].integer, 111);
  a = Snmp_Parse(client.Exchange(kSnmpPort, request(before, kBerSetRequest, 12, {Snmp_Int(delay, 222)})), &p.auth,
                 &p.priv);
  ASSERT_EQ(a.pdu, kBerResponse);

  agent_.Signal(SIGTERM);
  ASSERT_TRUE(agent_.WaitEnded());
  ASSERT_TRUE(agent_.Start()) << agent_.last_error;
  SnmpAnswer after = discover();
  ASSERT_TRUE(after.ok);
  EXPECT_GT(after.boots, before.boots) << "a start counts a boot";
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.boots")), "Boots=" + std::to_string(after.boots) + "\n");

  // The captured request is out of the new boot's time window.
  a = Snmp_Parse(client.Exchange(kSnmpPort, captured), &p.auth, &p.priv);
  EXPECT_NE(a.pdu, kBerResponse) << "the replayed SET was served";
  a = Snmp_Parse(client.Exchange(kSnmpPort, request(after, kBerGetRequest, 13, {Snmp_Null(delay)})), &p.auth, &p.priv);
  ASSERT_EQ(a.pdu, kBerResponse);
  ASSERT_EQ(a.vars.size(), 1u);
  EXPECT_EQ(a.vars[0].integer, 222);
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("Power Fail Delay=222\n"), std::string::npos);

  // snmptrapd takes the restarted agent's traps at once.
  EXPECT_TRUE(v3_trap("1.3.6.1.4.1.3725.2.4.0.4.0")) << Test_ReadFile(log_);
}

}  // namespace
