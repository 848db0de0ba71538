#include "core/alarm_state.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/alarm_file.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "eventlog/event_catalogue.h"
#include "snmp/trap_receiver.h"
#include "tests/support/scratch.h"

namespace {

// The alarm state over the process-wide settings, catalogue and queue; the
// event log is not started, so nothing is written.
class AlarmStateTest : public testing::Test {
 protected:
  void SetUp() override {
    Timer_Init();
    g_timer.ClearOnce();
    g_timer.ClearPeriodic();
    g_settings.source_count = 2;
    g_settings.logical = 0;
    g_settings.notify_enable = 0;
    g_settings.notify_period = 60;
    for (auto& r : g_settings.reactions) r = {1, 100};
    auto v4 = Catalogue_Table(g_catalogue, EventTable::MibV4);
    v4[2].level = 2;  // event 3 power failure
    v4[4].level = 3;  // event 5 battery low
    Source_BuildLevelMap();
    Source_ResetAll();
    Shutdown_Reset();
  }
  void Trap(int source, int kind, int family, int event) {
    g_trap_notice = TrapNotice{};
    g_trap_notice.sourceIndex = source;
    g_trap_notice.kind = kind;
    g_trap_notice.family = family;
    g_trap_notice.eventNumber = event;
    Source_ApplyTrap();
  }
};

TEST_F(AlarmStateTest, FlagsBecomeConditionsSeverityAndRepetitions) {
  Trap(0, 6, kFamilyMibV4, 3);
  Trap(0, 6, kFamilyMibV4, 5);
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 2u);  // one repetition per alarm
  ASSERT_EQ(g_timer.FindCode(static_cast<std::uint8_t>(MainEvent::NotifyMessage)), 1);
  EXPECT_EQ(Timer_Queue().current_context, (TimerContext{0, 3, 0, 0}));
  Source_Scan();
  EXPECT_EQ(g_source_status[1].conditions, (std::array<std::uint8_t, 5>{1, 1, 0, 0, 0}));
  EXPECT_EQ(g_source_status[1].severity, 3);
  EXPECT_EQ(g_source_status[0].severity, 3);
  EXPECT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{1, 1, 0, 0, 0}));
  EXPECT_EQ(g_countdown.countdown[0], 100u);

  // Power restored clears both conditions and stops its own repetition.
  Trap(0, 6, kFamilyMibV4, 4);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{}));
  EXPECT_EQ(g_source_status[1].severity, 3);  // battery low is still flagged
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 1u);

  // A cold start of the card clears every flag and repetition.
  Trap(0, 0, 0, 0);
  Source_Scan();
  EXPECT_EQ(g_source_status[1].seen, (std::array<std::uint32_t, 3>{}));
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 0u);
}

TEST_F(AlarmStateTest, LogicalAndNeedsEverySourceInUse) {
  g_settings.logical = 1;
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions[0], 0);
  Trap(1, 6, kFamilyMibV5, 3);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions[0], 1);
  g_settings.source_count = 0;  // no source in use raises nothing
  Source_Scan();
  EXPECT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{}));
}

TEST_F(AlarmStateTest, PeriodZeroBroadcastsOnceAndResetStopsOnlyThatSource) {
  g_settings.notify_period = 0;
  Trap(0, 6, kFamilyMibV4, 3);
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 0u);
  g_settings.notify_period = 60;
  Trap(0, 6, kFamilyMibV4, 5);
  Trap(1, 6, kFamilyMibV4, 5);
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 2u);
  Source_Scan();
  ASSERT_EQ(g_source_status[1].conditions[0], 1);
  Source_Reset(0);
  EXPECT_EQ(g_source_status[1].conditions, (std::array<std::uint8_t, 5>{}));  // nothing could clear them later
  EXPECT_EQ(Timer_Queue().PeriodicCount(), 1u);
  EXPECT_EQ(g_source_status[1].current, (std::array<std::uint32_t, 3>{}));
  EXPECT_NE(g_source_status[2].current[0], 0u);
}

TEST_F(AlarmStateTest, SmartShutdownClearingEventHoldsTheCountdown) {
  Trap(0, 6, kFamilyMibV4, 45);
  Source_Scan();
  EXPECT_EQ(g_countdown.countdown[4], 100u);
  Trap(0, 6, kFamilyMibV4, 46);
  EXPECT_EQ(g_countdown.hold, 1);
}

TEST_F(AlarmStateTest, ALowBatteryStaysLowThroughABriefPowerRestore) {
  g_settings.reactions[0].delay = 300;
  g_settings.reactions[1].delay = 30;
  const struct {
    int family;
    bool recovered;  // "battery recovered" arrives while the power is back
    std::uint32_t remaining;
  } kCases[] = {{kFamilyMibV4, false, 29}, {kFamilyMibV5, false, 29}, {kFamilyMibV4, true, 299}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << (c.recovered ? ", recovered" : ""));
    Source_ResetAll();
    Shutdown_Reset();
    for (int event : {3, 5}) {
      Trap(0, 6, c.family, event);
      Source_Scan();
    }
    Trap(0, 6, c.family, 4);
    if (c.recovered) Trap(0, 6, c.family, 6);
    Source_Scan();
    Shutdown_Tick(1);
    ASSERT_EQ(g_combined_conditions, (std::array<std::uint8_t, 5>{}));
    ASSERT_EQ(g_countdown.remaining, -1);

    Trap(0, 6, c.family, 3);
    Source_Scan();
    Shutdown_Tick(1);
    EXPECT_EQ(g_combined_conditions[1], c.recovered ? 0 : 1);
    EXPECT_EQ(g_countdown.remaining, static_cast<std::int32_t>(c.remaining));
  }
}

TEST_F(AlarmStateTest, HugeDelaysStillCountDownWithAPositiveRemainingTime) {
  g_settings.reactions[0].delay = 0xFFFFFFFFu;  // "Power Fail Delay=-1" in a hand-edited file
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  Shutdown_Tick(1);
  Shutdown_Tick(1);
  EXPECT_EQ(g_countdown.remaining, INT32_MAX - 2);
  EXPECT_EQ(g_countdown.last_announced, INT32_MAX - 1);  // announced once
}

// Source 0's power failure, begun 30 s ago, ended by a trap and raised
// again as continuing from its start: the countdown counts the time passed
// since the combined condition began.
TEST_F(AlarmStateTest, AContinuedConditionCountsFromTheCombinedStart) {
  struct Case {
    const char* name;
    std::uint8_t logical;
    std::int64_t other_ago;  // source 1 on battery since this long, -1 not
    std::uint32_t low, high;  // the countdown then
  } cases[] = {
      {"any source, alone", 0, -1, 69, 70},
      {"any source, the other still on battery: the countdown ran on", 0, 10, 99, 100},
      {"all sources: the latest start", 1, 10, 89, 90},
      {"all sources: the continued one is the latest", 1, 50, 69, 70},
  };
  for (const Case& c : cases) {
    SetUp();
    g_settings.logical = c.logical;
    const std::int64_t now = std::time(nullptr);
    Trap(0, 6, kFamilyMibV4, 3);
    if (c.other_ago >= 0) Trap(1, 6, kFamilyMibV4, 3);
    Source_Scan();
    g_source_status[1].since[0] = now - 30;
    if (c.other_ago >= 0) g_source_status[2].since[0] = now - c.other_ago;
    EXPECT_EQ(Source_ConditionSince(0, 0), now - 30) << c.name;
    Trap(0, 6, kFamilyMibV4, 4);
    Source_Scan();
    Trap(0, 6, kFamilyMibV4, 3);
    Source_ContinueConditions(0, {now - 30, 0, 0, 0, 0});
    Source_Scan();
    EXPECT_EQ(g_source_status[1].since[0], now - 30) << c.name;
    EXPECT_GE(g_countdown.countdown[0], c.low) << c.name;
    EXPECT_LE(g_countdown.countdown[0], c.high) << c.name;
  }
}

TEST_F(AlarmStateTest, KeptConditionsComeBackAfterARestartWithTheirTimePassed) {
  std::string file = Test_ScratchDir("alarm-state") + "/agent.state";
  std::snprintf(g_settings.sources[0].ip.data(), g_settings.sources[0].ip.size(), "127.0.0.1");
  std::snprintf(g_settings.sources[1].ip.data(), g_settings.sources[1].ip.size(), "127.0.0.2");
  Source_KeepState(file.c_str());
  Trap(0, 6, kFamilyMibV4, 3);
  Source_Scan();
  std::vector<AlarmFileSource> kept;
  ASSERT_TRUE(AlarmFile_Parse(Test_ReadFile(file), kept)) << Test_ReadFile(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].address, "127.0.0.1");
  EXPECT_EQ(kept[0].flags, (std::array<std::uint32_t, 3>{0x2, 0, 0}));
  EXPECT_GT(kept[0].since[0], 0);

  // A restart 10 seconds later: the condition and its flag come back, and
  // the countdown counts the time passed.
  kept[0].since[0] = std::time(nullptr) - 10;
  ASSERT_TRUE(Test_WriteFile(file, AlarmFile_Format(kept)));
  Source_ResetAll();
  Shutdown_Reset();
  Source_KeepState(file.c_str());
  EXPECT_EQ(Source_RestoreState(true), 1);
  Source_Scan();
  EXPECT_EQ(g_combined_conditions[0], 1);
  EXPECT_GE(g_countdown.countdown[0], 89u);
  EXPECT_LE(g_countdown.countdown[0], 90u);

  // The card's restore trap clears it as usual, and the file follows.
  Trap(0, 6, kFamilyMibV4, 4);
  Source_Scan();
  EXPECT_EQ(g_countdown.countdown[0], 0u);
  EXPECT_EQ(Test_ReadFile(file), "Version=1\nEnd\n");

  // After a resume the condition comes back, its countdown anew.
  kept[0].since[0] = std::time(nullptr) - 10;
  ASSERT_TRUE(Test_WriteFile(file, AlarmFile_Format(kept)));
  Source_ResetAll();
  Shutdown_Reset();
  EXPECT_EQ(Source_RestoreState(false), 1);
  Source_Scan();
  EXPECT_EQ(g_countdown.countdown[0], 100u);

  // Old, foreign or damaged state restores nothing.
  const std::vector<std::string> kNothing = {
      [&] {
        std::vector<AlarmFileSource> old = kept;
        old[0].since[0] = std::time(nullptr) - 3700;
        return AlarmFile_Format(old);
      }(),
      [&] {
        std::vector<AlarmFileSource> moved = kept;
        moved[0].address = "127.0.0.9";
        return AlarmFile_Format(moved);
      }(),
      "Version=1\nSource=0 127.0.0.1 2 0 0 1",
  };
  for (const std::string& text : kNothing) {
    ASSERT_TRUE(Test_WriteFile(file, text));
    Source_ResetAll();
    Shutdown_Reset();
    EXPECT_EQ(Source_RestoreState(true), 0) << text;
    Source_Scan();
    EXPECT_EQ(g_combined_conditions[0], 0) << text;
  }
  Source_KeepState(nullptr);
}

}  // namespace
