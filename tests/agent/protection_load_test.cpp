// End to end under stress: the real agent of the stub installation still
// hears a real power-failure trap through a flood of junk, keeps counting
// down while its trap polls are busy or a slow user command blocks it, and
// ignores v1 traps whose agent-addr names a card they were not sent from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.h"
#include "snmp/ber.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/trap_agent_test.h"
#include "tests/support/trap_builder.h"
#include "tests/support/udp_flood.h"

namespace {

using namespace trap_builder;
using Clock = std::chrono::steady_clock;

const TestPorts kPorts{24100};
const Bytes kCard = {127, 0, 0, 1};

const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kRestored[] = "Utility power restored.";
const char kAnnounced[] = "Shutdown countdown started:";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A v1 power event (specific trap `event`, MIBv4) from net-snmp's snmptrap,
// sent from 127.0.0.1 and naming it as agent-addr.
void snmptrap(int event) {
  ASSERT_EQ(Test_SendCardTrap(kPorts, event), "");
}

Arcs event_oid(std::uint32_t event) { return {1, 3, 6, 1, 4, 1, 3725, 2, 4, 0, event, 0}; }
Bytes v2c(const std::string& community, std::uint32_t event) {
  return V2(1, community, kBerSnmpV2Trap, {UpTime(), TrapOid(event_oid(event))});
}
Bytes v1(const std::string& community, const Bytes& agent_addr, int event) {
  return V1(community, {1, 3, 6, 1, 4, 1, 3725, 2, 4}, agent_addr, 6, event);
}

class ProtectionLoadTest : public TrapAgentTest {};

TEST_F(ProtectionLoadTest, ARealTrapIsHeardThroughAFloodOfJunk) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, false));
  StartAgent();
  // 20,000 datagrams a second: "power restored" traps from unconfigured
  // addresses (v2c, and v1 naming the card in agent-addr) and from the card
  // itself with a wrong community.
  std::vector<udp_flood::Source> junk;
  for (int host = 2; host <= 9; ++host) {
    std::string address = "127.0.0." + std::to_string(host);
    junk.push_back({address, v2c("upsnet", 4)});
    junk.push_back({address, v1("upsnet", kCard, 4)});
  }
  for (int i = 0; i < 16; ++i) junk.push_back({"127.0.0.1", v2c("public", 4)});
  udp_flood::Flooder flood(static_cast<std::uint16_t>(kPorts.trap()), junk, 20000, 400000, 15000);
  ASSERT_TRUE(flood.Start());
  ::usleep(1500 * 1000);

  auto sent = Clock::now();
  snmptrap(3);
  bool heard = Test_WaitForLog(kPowerFailure, 1, 3000);
  long long latency = ms_since(sent);
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 1, 3000)) << Test_EventLog();
  ::usleep(1000 * 1000);
  flood.Stop();
  std::printf("flood of %ld datagrams at %.0f/s; power failure logged %lld ms after snmptrap started\n", flood.sent(),
              flood.RateReached(), latency);
  EXPECT_TRUE(heard) << Test_EventLog();
  EXPECT_LT(latency, 3000);
  // Enough of a flood to fill any unread socket buffer many times over.
  EXPECT_GT(flood.RateReached(), 5000.0);
  EXPECT_EQ(Test_CountInLog(kRestored), 0) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kEnded), 0) << Test_EventLog();
  EXPECT_TRUE(agent_.Running());
}

TEST_F(ProtectionLoadTest, EveryRealTrapIsLoggedPromptlyThroughAFloodAtLineRate) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 300, false));
  StartAgent();
  const struct {
    const char* name;
    udp_flood::Source junk;
  } kFloods[] = {
      {"from an unconfigured address", {"127.0.0.5", v2c("upsnet", 4)}},
      {"from the card with a wrong community", {"127.0.0.1", v2c("public", 4)}},
  };
  int round = 0;
  for (const auto& flood_case : kFloods) {
    SCOPED_TRACE(flood_case.name);
    udp_flood::Flooder flood(static_cast<std::uint16_t>(kPorts.trap()), {flood_case.junk}, 100000, 2000000, 20000);
    ASSERT_TRUE(flood.Start());
    // The flood is under way before the first real trap.
    ASSERT_TRUE(Test_WaitFor([&] { return flood.sent() > 50000; }, 5000));
    std::vector<long long> latencies;
    for (int i = 0; i < 4; ++i, ++round) {
      // Power failure and restore in turn: each logs its own line.
      const bool failure = round % 2 == 0;
      const char* line = failure ? kPowerFailure : kRestored;
      const int before = Test_CountInLog(line);
      auto sent = Clock::now();
      snmptrap(failure ? 3 : 4);
      bool logged = Test_WaitFor([&] { return Test_CountInLog(line) > before; }, 3000);
      latencies.push_back(ms_since(sent));
      EXPECT_TRUE(logged) << line;
    }
    flood.Stop();
    std::printf("%s: %ld datagrams at %.0f/s; real traps logged after", flood_case.name, flood.sent(),
                flood.RateReached());
    for (long long ms : latencies) std::printf(" %lld", ms);
    std::printf(" ms (from the start of snmptrap)\n");
    EXPECT_GT(flood.RateReached(), 95000.0);
    for (long long ms : latencies) EXPECT_LE(ms, 200);
  }
  EXPECT_TRUE(agent_.Running());
}

TEST_F(ProtectionLoadTest, BusyTrapPollsDoNotStopTheCountdown) {
  // Every trap of the card is forwarded to 250 managers (all the same
  // socket, which reads nothing): a stream of them, faster than the agent
  // can forward, keeps every trap poll busy for its whole time budget.
  int manager = udp_flood::BoundSocket("127.0.0.1");
  ASSERT_GE(manager, 0);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(manager, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  std::uint16_t manager_port = ntohs(bound.sin_port);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 5, false, [&](AgentSettings& s) {
    s.forward_count = 250;
    for (int i = 0; i < 250; ++i) {
      Test_SetText(s.forwards[static_cast<std::size_t>(i)].ip, "127.0.0.1");
      s.forwards[static_cast<std::size_t>(i)].port = manager_port;
    }
  }));
  StartAgent();
  // The power failure itself, then the same trap again and again.
  udp_flood::Flooder stream(static_cast<std::uint16_t>(kPorts.trap()), {{"127.0.0.1", v2c("upsnet", 3)}}, 10000,
                            150000, 15000);
  auto start = Clock::now();
  ASSERT_TRUE(stream.Start());
  bool shut_down = Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 15000);
  long long elapsed = ms_since(start);
  stream.Stop();
  ::close(manager);
  std::printf("%ld traps at %.0f/s; shutdown %lld ms after the power failure (delay 5 s)\n", stream.sent(),
              stream.RateReached(), elapsed);
  ASSERT_TRUE(shut_down) << Test_EventLog();
  EXPECT_LT(elapsed, 9000) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
}

TEST_F(ProtectionLoadTest, ASlowUserCommandDoesNotDelayTheShutdown) {
  std::string dir = Test_ScratchDir("slow-user-command");
  std::string script = dir + "/slow.sh";
  ASSERT_TRUE(Test_WriteFile(script, "#!/bin/sh\nsleep 6\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 10, false, [&](AgentSettings& s) {
    s.command_enable = 1;
    s.command_before = 8;
    s.command_file.fill(L'\0');
    std::copy(script.begin(), script.end(), s.command_file.begin());
  }));
  StartAgent();
  auto sent = Clock::now();
  snmptrap(3);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 30000)) << Test_EventLog();
  long long elapsed = ms_since(sent);
  std::printf("shutdown %lld ms after the power failure (delay 10 s, user command 6 s)\n", elapsed);
  // The command ran (it blocks the loop for 6 s) and the shutdown still
  // came at the configured delay, not 6 s after it.
  EXPECT_GT(elapsed, 8000);
  EXPECT_LT(elapsed, 13000) << Test_EventLog();
}

TEST_F(ProtectionLoadTest, AV1TrapCountsOnlyFromTheCardItNames) {
  ASSERT_TRUE(Test_WriteCardSettings(kPorts, 60, false, [](AgentSettings& s) { Test_AddSource(s, "127.0.0.3"); }));
  StartAgent();
  snmptrap(3);
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();

  // "Power restored" naming the card, with its community, from an unknown
  // address and from another configured card: both are ignored.
  Bytes restored = v1("upsnet", kCard, 4);
  for (const char* sender : {"127.0.0.2", "127.0.0.3"}) {
    int fd = udp_flood::BoundSocket(sender);
    ASSERT_GE(fd, 0) << sender;
    EXPECT_TRUE(udp_flood::SendTo(fd, restored, static_cast<std::uint16_t>(kPorts.trap())));
    ::close(fd);
  }
  EXPECT_FALSE(Test_WaitFor([] { return Test_CountInLog(kRestored) > 0 || Test_CountInLog(kEnded) > 0; }, 2500))
      << Test_EventLog();

  // The same datagram from the card itself ends the countdown.
  int card = udp_flood::BoundSocket("127.0.0.1");
  ASSERT_GE(card, 0);
  EXPECT_TRUE(udp_flood::SendTo(card, restored, static_cast<std::uint16_t>(kPorts.trap())));
  ::close(card);
  EXPECT_TRUE(Test_WaitForLog(kEnded, 1, 5000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kRestored), 1) << Test_EventLog();
}

}  // namespace
