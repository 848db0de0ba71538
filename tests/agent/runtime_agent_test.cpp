// End to end: the real agent polls a stand-in UPS card (snmpd with a pass
// script) that runs on battery; the runtime it tells below the floors of
// agent.ini makes the source count as battery low, with the reason in the
// event log, and the battery low's reaction runs. No trap is sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/stand_in_card.h"
#include "tests/support/trap_agent_test.h"
#include "tests/support/web_login.h"

namespace {

const TestPorts kPorts{30500};
const int kCardPort = kPorts.base + 16;
constexpr std::uint32_t kPeriod = 2;  // seconds between two polls

const char kToken[] = "runtime-test-metrics-token-0123456789";
const char kAnnounced[] = "Shutdown countdown started:";
const char kMinutesLow[] = "Battery low. 12 minutes left, below 15 (learnt by polling the UPS card)";
const char kChargeLow[] = "Battery low. 35 % charge left, below 40 (learnt by polling the UPS card)";
const char kLowEnded[] = "Battery no longer low. (learnt by polling the UPS card)";

std::string scrape() {
  return Test_CurlHttp(kPorts.http(), "/metrics", {"-H", std::string("Authorization: Bearer ") + kToken});
}

bool scrape_has(const std::string& line) { return scrape().find(line + "\n") != std::string::npos; }

class RuntimeAgentTest : public TrapAgentTest {
 protected:
  // The agent polling the stand-in card, with a power failure delay long
  // enough never to end within a test, a battery low delay of
  // `battery_low_delay` seconds and the floors given.
  void StartPolling(std::uint32_t battery_low_delay, std::uint16_t minutes, std::uint8_t charge) {
    ASSERT_TRUE(card_.Start()) << "snmpd did not answer on port " << kCardPort;
    ASSERT_TRUE(Test_WriteCardSettings(kPorts, 600, false, [&](AgentSettings& s) {
      s.sources[0].poll = kPeriod;
      s.sources[0].poll_port = static_cast<std::uint16_t>(kCardPort);
      s.reactions[kReactionBatteryLow].enable = 1;
      s.reactions[kReactionBatteryLow].delay = battery_low_delay;
      s.runtime_low_minutes = minutes;
      s.charge_low_percent = charge;
      s.metrics_enable = 1;
      Test_SetText(s.metrics_token, kToken);
    }));
    StartAgent();
  }
  StandInCard card_{kCardPort};
};

TEST_F(RuntimeAgentTest, MinutesBelowTheFloorOnBatteryShutTheHostDown) {
  StartPolling(3, 15, 0);
  // Above the floor on battery: the power failure alone.
  card_.Set("5 2 20");
  ASSERT_TRUE(Test_WaitForLog(kAnnounced)) << Test_EventLog();
  card_.Set("5 2 12");
  ASSERT_TRUE(Test_WaitForLog(kMinutesLow)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitFor([] { return Test_CountStubCalls("command.shutdown") > 0; }, 30000)) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog(kMinutesLow), 1) << Test_EventLog();
}

TEST_F(RuntimeAgentTest, ChargeBelowTheFloorCountsAsBatteryLowUntilItRisesAgain) {
  StartPolling(600, 0, 40);
  card_.Set("5 2 30 35");
  ASSERT_TRUE(Test_WaitForLog(kChargeLow)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitFor([] { return scrape_has("halvex_condition{condition=\"battery_low\"} 1"); }, 10000))
      << scrape();
  EXPECT_TRUE(scrape_has("halvex_source_battery_charge_percent{source=\"127.0.0.1\"} 35")) << scrape();

  card_.Set("5 2 30 45");
  ASSERT_TRUE(Test_WaitForLog(kLowEnded)) << Test_EventLog();
  ASSERT_TRUE(Test_WaitFor([] { return scrape_has("halvex_condition{condition=\"battery_low\"} 0"); }, 10000))
      << scrape();
  EXPECT_TRUE(scrape_has("halvex_condition{condition=\"power_fail\"} 1")) << scrape();
  EXPECT_EQ(Test_CountInLog(kChargeLow), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountStubCalls("command.shutdown"), 0);
}

}  // namespace
