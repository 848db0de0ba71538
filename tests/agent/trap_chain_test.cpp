// One card, many hosts: the card's traps reach agent A, which forwards them
// to agent B, which takes A as its source. Both agents shut their hosts
// down (stub command files) on the card's power failure, and neither when
// the power comes back before the delay ends; with v1, v2c and v3 authPriv
// traps. Each agent runs in a network namespace of its own
// (its own interfaces, hence its own SNMP engine ID and address), the two
// joined by a veth pair; B runs from a copy of the test installation
// mounted over the test installation's directory in a mount namespace of
// its own. Ports: A 30100+, B 30300+.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/settings_text.h"
#include "util/paths.h"

namespace {

const TestPorts kPortsA{30100};
const TestPorts kPortsB{30300};
const char kNetA[] = "halvex-chain-a";
const char kNetB[] = "halvex-chain-b";
// Documentation addresses, on the veth pair only.
const char kAddressA[] = "198.51.100.1";
const char kAddressB[] = "198.51.100.2";
const char kCardsNetworkA[] = "203.0.113.1";
const char kUser[] = "manager";

const char kAnnounced[] = "Shutdown countdown started:";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";
const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kRestored[] = "Utility power restored.";

// True when a line of the event log records `message` from `source`.
bool logged_from(const std::string& log, const std::string& source, const std::string& message) {
  for (const std::string& line : Test_Lines(log))
    if (line.rfind(source + " ", 0) == 0 && line.find(message) != std::string::npos) return true;
  return false;
}

bool run(const std::vector<std::string>& argv) { return Test_Run(argv).status == 0; }

void remove_namespaces() {
  for (const char* net : {kNetA, kNetB})
    if (run({"ip", "netns", "pid", net})) run({"ip", "netns", "del", net});
}

// Two network namespaces with their loopback up, joined by a veth pair. A
// also has an interface on the cards' network, listed before the one facing
// B, as a host with a management network has: its first address is not the
// one B receives from.
bool make_namespaces() {
  const std::string a = kAddressA, b = kAddressB;
  return run({"ip", "netns", "add", kNetA}) && run({"ip", "netns", "add", kNetB}) &&
         run({"ip", "-n", kNetA, "link", "add", "cards-a", "type", "veth", "peer", "name", "cards-b"}) &&
         run({"ip", "-n", kNetA, "addr", "add", std::string(kCardsNetworkA) + "/24", "dev", "cards-a"}) &&
         run({"ip", "-n", kNetA, "link", "set", "cards-a", "up"}) &&
         run({"ip", "-n", kNetA, "link", "set", "cards-b", "up"}) &&
         run({"ip", "-n", kNetA, "link", "add", "chain-a", "type", "veth", "peer", "name", "chain-b", "netns",
              kNetB}) &&
         run({"ip", "-n", kNetA, "addr", "add", a + "/30", "dev", "chain-a"}) &&
         run({"ip", "-n", kNetB, "addr", "add", b + "/30", "dev", "chain-b"}) &&
         run({"ip", "-n", kNetA, "link", "set", "chain-a", "up"}) &&
         run({"ip", "-n", kNetB, "link", "set", "chain-b", "up"}) &&
         run({"ip", "-n", kNetA, "link", "set", "lo", "up"}) && run({"ip", "-n", kNetB, "link", "set", "lo", "up"});
}

// How a card's power event goes to A, and how each agent knows its source.
struct Flavour {
  const char* name;
  std::vector<std::string> card;  // snmptrap's arguments before the target
  int version;                    // 0 v1, 1 v2c, 3 v3
};

const Flavour kFlavours[] = {
    {"V1", {"-v1", "-c", "upsnet"}, 0},
    {"V2c", {"-v2c", "-c", "upsnet"}, 1},
    {"V3AuthPriv",
     {"-v3", "-e", "0x8000000001020304", "-l", "authPriv", "-u", kUser, "-a", "MD5", "-A", "authpass123", "-x", "DES",
      "-X", "privpass123"},
     3},
};

void PrintTo(const Flavour& flavour, std::ostream* out) { *out << flavour.name; }

// The settings both agents share: the source at `source` (the card for A,
// A for B) with the community "upsnet" or the v3 user, the power failure
// delay, and the v3 user in the USM table.
void chain_settings(AgentSettings& s, const Flavour& flavour, const std::string& source, std::uint32_t delay) {
  Test_AddSource(s, source);
  if (flavour.version == 3) {
    Test_SetText(s.sources[0].community, "");
    Test_SetText(s.sources[0].usm_user, kUser);
  }
  s.usm_count = 1;
  UsmUserEntry& user = s.usm_users[0];
  Test_SetText(user.user, kUser);
  user.security = 2;
  Test_SetText(user.auth, "authpass123");
  Test_SetText(user.priv, "privpass123");
  s.reactions[kReactionPowerFail].delay = delay;
  s.notify_enable = 0;
}

class TrapChainTest : public testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    remove_namespaces();
    if (!make_namespaces()) {
      remove_namespaces();
      GTEST_SKIP() << "no network namespaces with a veth pair can be made here";
    }
    root_b_ = Test_ScratchDir("chain-b-root") + "/";
    tmp_b_ = Test_ScratchDir("chain-b-tmp");
    ASSERT_TRUE(run({"cp", "-a", Test_InstallPath("."), root_b_}));
    Test_ClearRunFilesIn(root_b_);
    ::unlink((root_b_ + "agent.boots").c_str());
  }

  void TearDown() override {
    agent_b_.Signal(SIGTERM);
    agent_a_.Signal(SIGTERM);
    agent_b_.WaitEnded();
    agent_a_.WaitEnded();
    remove_namespaces();
  }

  // Writes both agent.ini files and starts both agents; waits until both
  // trap sockets are open.
  void StartChain(std::uint32_t delay) {
    const Flavour& flavour = GetParam();
    ASSERT_TRUE(Test_WriteAgentSettings(kPortsA, [&](AgentSettings& s) {
      chain_settings(s, flavour, "127.0.0.1", delay);
      s.forward_count = 1;
      s.forwards[0] = {{}, static_cast<std::uint16_t>(kPortsB.trap())};
      Test_SetText(s.forwards[0].ip, kAddressB);
    }));
    ASSERT_TRUE(Test_WriteAgentSettingsIn(root_b_, kPortsB,
                                          [&](AgentSettings& s) { chain_settings(s, flavour, kAddressA, delay); }));
    agent_a_.launch_command = {"ip", "netns", "exec", kNetA, Test_InstallPath("halvex-agent")};
    agent_b_.root = root_b_;
    agent_b_.launch_command = {"ip",     "netns", "exec", kNetB, "unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount --bind \"$1\" \"$2\" && mount --bind \"$3\" \"$4\" && exec \"$2/halvex-agent\"",
                               "chain-b", root_b_, Path_InstallDir(), tmp_b_, Path_TmpDir()};
    ASSERT_TRUE(agent_a_.Start()) << agent_a_.last_error;
    ASSERT_TRUE(agent_b_.Start()) << agent_b_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK")) << Test_EventLog();
    ASSERT_TRUE(WaitForLogB("IPv4-Trap: OK")) << LogB();
  }

  // The card's MIBv4 event `event` to A's trap port, from A's namespace.
  void CardTrap(int event) {
    std::vector<std::string> argv = {"ip", "netns", "exec", kNetA, "snmptrap", "-m", "", "-Ln"};
    argv.insert(argv.end(), GetParam().card.begin(), GetParam().card.end());
    argv.push_back("127.0.0.1:" + std::to_string(kPortsA.trap()));
    // A v1 trap names the card (127.0.0.1) as its agent-addr.
    if (GetParam().version == 0)
      argv.insert(argv.end(), {"1.3.6.1.4.1.3725.2.4", "127.0.0.1", "6", std::to_string(event), ""});
    else
      argv.insert(argv.end(), {"", "1.3.6.1.4.1.3725.2.4.0." + std::to_string(event) + ".0"});
    CommandResult r = Test_Run(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string LogB() const { return Test_ReadFile(root_b_ + "_FILE_LOG.TXT"); }
  int CountInLogB(const std::string& text) const { return Test_CountIn(LogB(), text); }
  bool WaitForLogB(const std::string& text, int count = 1) const {
    return Test_WaitFor([&] { return CountInLogB(text) >= count; }, 15000);
  }
  int ShutdownsB() const {
    int n = 0;
    for (const std::string& call : Test_Lines(Test_ReadFile(root_b_ + "stub-calls.log")))
      n += call.rfind("command.shutdown", 0) == 0;
    return n;
  }

  AgentProcess agent_a_;
  AgentProcess agent_b_;
  std::string root_b_;
  std::string tmp_b_;
};

// Both hosts shut down on the card's power failure; B records it as an
// event of A's address, A as one of the card's.
TEST_P(TrapChainTest, BothAgentsShutDownOnTheCardsPowerFailure) {
  StartChain(2);
  CardTrap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 20000)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitFor([&] { return ShutdownsB() > 0; }, 20000)) << LogB();
  EXPECT_TRUE(logged_from(Test_EventLog(), "127.0.0.1", kPowerFailure)) << Test_EventLog();
  EXPECT_TRUE(logged_from(LogB(), kAddressA, kPowerFailure)) << LogB();
}

// The power comes back before the delay ends, twice: both countdowns end
// each time, neither host shuts down. The second failure and restore are
// the same traps as the first; B takes them again all the same.
TEST_P(TrapChainTest, NeitherAgentShutsDownWhenThePowerComesBackInTime) {
  StartChain(60);
  for (int round = 1; round <= 2; ++round) {
    CardTrap(3);
    ASSERT_TRUE(Test_WaitForLog(kAnnounced, round)) << Test_EventLog();
    ASSERT_TRUE(WaitForLogB(kAnnounced, round)) << LogB();
    CardTrap(4);
    ASSERT_TRUE(Test_WaitForLog(kEnded, round)) << Test_EventLog();
    ASSERT_TRUE(WaitForLogB(kEnded, round)) << LogB();
  }
  EXPECT_EQ(Test_CountInLog(kRestored), 2) << Test_EventLog();
  EXPECT_EQ(CountInLogB(kRestored), 2) << LogB();
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
  EXPECT_EQ(ShutdownsB(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, TrapChainTest, testing::ValuesIn(kFlavours),
                         [](const testing::TestParamInfo<Flavour>& flavour) { return std::string(flavour.param.name); });

}  // namespace
