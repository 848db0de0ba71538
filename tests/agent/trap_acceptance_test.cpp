// End to end: which traps from net-snmp's tools the real agent takes. An
// authenticated SNMPv3 trap captured earlier (an older engine boots and time)
// is refused while the card's new traps and a restarted card's are taken,
// and a v2c inform is answered from the trap port and applied as a trap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

const TestPorts kPorts{24100};
const std::string kTrapTarget = "127.0.0.1:" + std::to_string(kPorts.trap());

const char kPowerFailure[] = "Power failure: the UPS is running on battery.";
const char kPowerRestored[] = "Utility power restored.";
const char kBatteryLow[] = "Battery low.";
const char kBatteryNotLow[] = "Battery no longer low.";
const char kAnnounced[] = "Shutdown countdown started:";
const char kEnded[] = "The shutdown countdown ended: the alarm conditions have cleared.";

// MIBv4 trap identifiers of the card's events.
std::string event_oid(int event) { return "1.3.6.1.4.1.3725.2.4.0." + std::to_string(event) + ".0"; }

// An authPriv trap of the card's engine with the given engine boots and time,
// as a card sends it (or as a captured one is sent again).
void send_v3(int event, int boots, int time) {
  CommandResult r = Test_Run({"snmptrap", "-m", "", "-Ln", "-v3", "-e", "0x8000000001020304", "-l", "authPriv", "-u",
                              "manager", "-a", "MD5", "-A", "authpass123", "-x", "DES", "-X", "privpass123", "-Z",
                              std::to_string(boots) + "," + std::to_string(time), kTrapTarget, "", event_oid(event)});
  ASSERT_EQ(r.status, 0) << r.output;
}

// A v2c trap of the same card: the marker that the messages before it were read.
void send_v2c(int event) {
  CommandResult r =
      Test_Run({"snmptrap", "-m", "", "-Ln", "-v2c", "-c", "upsnet", kTrapTarget, "", event_oid(event)});
  ASSERT_EQ(r.status, 0) << r.output;
}

class TrapAcceptanceTest : public testing::Test {
 protected:
  void SetUp() override { Test_ClearRunFiles(); }

  // One card, 127.0.0.1 with community "upsnet", and the authPriv user.
  void StartAgent(int power_fail_delay) {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [&](AgentSettings& s) {
      s.source_count = 1;
      Test_SetText(s.sources[0].ip, "127.0.0.1");
      Test_SetText(s.sources[0].community, "upsnet");
      s.usm_count = 1;
      Test_SetText(s.usm_users[0].user, "manager");
      s.usm_users[0].security = 2;
      Test_SetText(s.usm_users[0].auth, "authpass123");
      Test_SetText(s.usm_users[0].priv, "privpass123");
      s.usm_users[0].permission = 1;
      s.reactions[kReactionPowerFail].delay = static_cast<std::uint32_t>(power_fail_delay);
      s.notify_enable = 0;
    }));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-Trap: OK", 1)) << Test_EventLog();
  }

  AgentProcess agent_;
};

TEST_F(TrapAcceptanceTest, AReplayedPowerRestoredLeavesTheCountdownRunning) {
  StartAgent(8);
  send_v3(3, 5, 1000);
  ASSERT_TRUE(Test_WaitForLog(kAnnounced, 1)) << Test_EventLog();
  // The "power restored" of a time 300 s before the card's last trap.
  send_v3(4, 5, 700);
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") == 1; }, 30000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerRestored), 0) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kEnded), 0) << Test_EventLog();
}

TEST_F(TrapAcceptanceTest, TheCardsNewTrapsAndARestartedCardAreTaken) {
  StartAgent(600);
  send_v3(3, 5, 1000);
  ASSERT_TRUE(Test_WaitForLog(kPowerFailure, 1)) << Test_EventLog();

  // Each refused trap is followed by a v2c marker: once the marker is in the
  // log, the trap before it was read.
  struct Refused {
    const char* what;
    int boots, time;
    int marker_event;
    const char* marker_text;
  } refused[] = {
      {"300 s behind the card's clock", 5, 700, 5, kBatteryLow},
      {"an earlier boot", 4, 5000, 6, kBatteryNotLow},
  };
  for (const Refused& r : refused) {
    send_v3(4, r.boots, r.time);
    send_v2c(r.marker_event);
    ASSERT_TRUE(Test_WaitForLog(r.marker_text, 1)) << r.what << "\n" << Test_EventLog();
    EXPECT_EQ(Test_CountInLog(kPowerRestored), 0) << r.what << "\n" << Test_EventLog();
  }

  send_v3(4, 5, 1001);
  EXPECT_TRUE(Test_WaitForLog(kPowerRestored, 1)) << "the card's next trap\n" << Test_EventLog();
  send_v3(3, 6, 3);
  EXPECT_TRUE(Test_WaitForLog(kPowerFailure, 2)) << "the restarted card\n" << Test_EventLog();
  send_v3(4, 6, 5);
  EXPECT_TRUE(Test_WaitForLog(kPowerRestored, 2)) << "the restarted card's next trap\n" << Test_EventLog();
}

TEST_F(TrapAcceptanceTest, AV2cInformIsAnsweredAndTaken) {
  StartAgent(600);
  auto inform = [](const char* community) {
    return Test_Run({"snmpinform", "-m", "", "-Ln", "-v2c", "-c", community, "-t", "2", "-r", "0", kTrapTarget, "",
                     event_oid(3)});
  };
  CommandResult wrong = inform("UpsNet");
  EXPECT_NE(wrong.status, 0) << "an inform with a wrong community gets no answer\n" << wrong.output;
  CommandResult r = inform("upsnet");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Test_WaitForLog(kPowerFailure, 1)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kPowerFailure), 1) << Test_EventLog();
}

}  // namespace
