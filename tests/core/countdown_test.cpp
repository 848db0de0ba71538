#include "core/countdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Global because the recording lambdas capture nothing and so cannot reach a fixture member. SetUp
// empties it, or entries of one test would show up in the next.
std::vector<std::string> g_log;  // "event:argument", "command", "post"

CountdownActions recording_actions() {
  return {
      .record_common = [](int event, const char* arg1,
                          const char* arg2) {
        g_log.push_back(std::to_string(event) + ":" + (arg1 ? arg1 : "") + (arg2 ? std::string(":") + arg2 : ""));
      },
      .run_user_command = [] { g_log.push_back("command"); },
      .post_shutdown = [] { g_log.push_back("post"); },
  };
}

// Positions in the condition, enable and delay arrays correspond: 0 is power fail, 1 battery low,
// 2 overload and 3 bypass.
class CountdownTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    // Bypass starts out disabled, which DisabledReactionsAndZeroDelaysNeverShutDown relies on. The
    // different delays let a test tell from the remaining time which countdown is the nearest.
    settings_.enable = {1, 1, 1, 0, 1};
    settings_.delay = {300, 30, 60, 300, 30};
  }
  void Conditions(std::array<std::uint8_t, 5> c) { Countdown_Update(state_, settings_, c); }
  // Ticks n seconds, one at a time; returns how many shutdowns were posted.
  int Tick(int n) {
    int posts = 0;
    for (int i = 0; i < n; ++i) {
      // Only entries added by this tick are counted, so posts from earlier calls are not counted
      // again.
      std::size_t before = g_log.size();
      Countdown_Tick(state_, settings_, 1, recording_actions());
      for (std::size_t j = before; j < g_log.size(); ++j) posts += g_log[j] == "post";
    }
    return posts;
  }
  CountdownSettings settings_;
  CountdownState state_;
};

TEST_F(CountdownTest, PowerFailIsAnnouncedOnceAndShutsDownAfterItsDelay) {
  Conditions({1, 0, 0, 0, 0});
  EXPECT_EQ(Tick(1), 0);
  EXPECT_EQ(state_.remaining, 299);
  EXPECT_EQ(state_.nearest_reason, 1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"7:4:59"}));
  EXPECT_EQ(Tick(298), 0);
  EXPECT_EQ(g_log.size(), 1u);
  EXPECT_EQ(Tick(1), 1);
  EXPECT_EQ(g_log.back(), "post");
  EXPECT_EQ(g_log[g_log.size() - 2], "9:");
  EXPECT_EQ(Tick(3), 0);  // no event 8 after a posted shutdown
  EXPECT_EQ(g_log.back(), "post");
  EXPECT_EQ(state_.remaining, -1);
}

// After 100 ticks power fail has 200 seconds left. Battery low then begins its own 30, which
// becomes the nearest after one tick: 29 against 199. The post comes 1 + 28 + 1 = 30 seconds after
// battery low began.
TEST_F(CountdownTest, BatteryLowDuringAPowerFailCountsItsOwnShorterDelay) {
  Conditions({1, 0, 0, 0, 0});
  Tick(100);
  Conditions({1, 1, 0, 0, 0});
  Tick(1);
  EXPECT_EQ(state_.remaining, 29);
  EXPECT_EQ(state_.nearest_reason, 2);
  EXPECT_EQ(Tick(28), 0);
  EXPECT_EQ(Tick(1), 1);
}

// The log ends with two entries, the announcement and event 8; the five further ticks must not
// repeat the latter.
TEST_F(CountdownTest, AConditionThatEndsEarlyRecordsEvent8AndNothingElse) {
  Conditions({1, 0, 0, 0, 0});
  Tick(10);
  Conditions({0, 0, 0, 0, 0});
  EXPECT_EQ(Tick(1), 0);
  EXPECT_EQ(g_log.back(), "8:");
  Tick(5);
  EXPECT_EQ(g_log.size(), 2u);
}

TEST_F(CountdownTest, HoldWithoutACountdownDoesNothingAndTheNextCountdownRuns) {
  EXPECT_EQ(Countdown_ToggleHold(state_, recording_actions(), "admin", "10.0.0.5"), HoldResult::kNothingToHold);
  EXPECT_EQ(state_.hold, 0);
  EXPECT_TRUE(g_log.empty());
  Conditions({1, 0, 0, 0, 0});
  Tick(1);
  EXPECT_EQ(state_.remaining, 299);
}

TEST_F(CountdownTest, HoldStopsAndReleaseContinuesANewConditionRestarts) {
  Conditions({1, 0, 0, 0, 0});
  Tick(10);
  EXPECT_EQ(Countdown_ToggleHold(state_, recording_actions(), "admin", "10.0.0.5"), HoldResult::kHeld);
  EXPECT_EQ(g_log.back(), "5:admin:10.0.0.5");  // who held it, from where
  Tick(50);
  EXPECT_EQ(state_.remaining, 290);
  EXPECT_EQ(Countdown_ToggleHold(state_, recording_actions(), "admin", "10.0.0.5"), HoldResult::kReleased);
  EXPECT_EQ(g_log.back(), "6:admin:10.0.0.5");
  Tick(1);
  EXPECT_EQ(state_.remaining, 289);
  Countdown_ToggleHold(state_, recording_actions(), "admin", "10.0.0.5");
  Conditions({1, 0, 1, 0, 0});  // overload begins during the hold
  EXPECT_EQ(state_.hold, 0);
  Tick(1);
  EXPECT_EQ(state_.remaining, 59);
  EXPECT_EQ(state_.nearest_reason, 3);
}

// The command waits until the remaining time is below execute_before, not equal to it: after 180
// ticks 120 remain and nothing runs, and the next tick brings 119 and runs it.
TEST_F(CountdownTest, UserCommandRunsOnceWhen119SecondsRemain) {
  settings_.execute_enable = 1;
  settings_.execute_before = 120;
  Conditions({1, 0, 0, 0, 0});
  Tick(180);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "command"), 0);
  Tick(1);
  EXPECT_EQ(state_.remaining, 119);
  EXPECT_EQ(g_log.back(), "command");
  Tick(50);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "command"), 1);
}

// The tick that posts for power fail stops before it reaches battery low, which therefore keeps
// its last second and posts in the following tick.
TEST_F(CountdownTest, TwoCountdownsReachingZeroTogetherPostTwice) {
  settings_.delay = {30, 30, 60, 300, 30};
  Conditions({1, 1, 0, 0, 0});
  EXPECT_EQ(Tick(29), 0);
  EXPECT_EQ(Tick(1), 1);
  EXPECT_EQ(state_.countdown[1], 1u);  // not decreased in the second that posted
  EXPECT_EQ(Tick(1), 1);
}

// 400 ticks outlast the longest delay, 300, so a countdown wrongly started would have posted by
// then. A countdown starts when its condition begins, so enabling the reaction while the condition
// already lasts has no effect.
TEST_F(CountdownTest, DisabledReactionsAndZeroDelaysNeverShutDown) {
  settings_.delay[0] = 0;
  Conditions({1, 0, 0, 1, 0});  // power fail with delay 0, bypass disabled
  EXPECT_EQ(Tick(400), 0);
  EXPECT_TRUE(g_log.empty());
  // Enabling bypass while it lasts starts nothing.
  settings_.enable[3] = 1;
  Conditions({1, 0, 0, 1, 0});
  EXPECT_EQ(Tick(400), 0);
}

TEST_F(CountdownTest, RemainingTimeFormats) {
  struct Case {
    int seconds;
    const char* text;
  } cases[] = {{3600, "60:00"}, {3725, "62:05"}, {3599, "59:59"}, {60, "1:00"},     {59, "0:59"},
               {45, "0:45"},    {5, "0:05"},    {0, "0:00"},     {99999, "1666:39"}, {-1, "0:00"}};
  for (const Case& c : cases) {
    char text[16];
    Countdown_FormatRemaining(c.seconds, text);
    EXPECT_STREQ(text, c.text) << c.seconds;
  }
}

// The time already passed shortens the new countdown: 30 - 10 leaves 20 ticks. When it equals or
// exceeds the delay, one second is left, so the shutdown comes with the first tick instead of the
// subtraction wrapping below zero.
TEST_F(CountdownTest, ACountdownRestoredAfterARestartCountsTheTimeAlreadyPassed) {
  const struct {
    const char* name;
    std::uint32_t delay;
    std::uint32_t passed;
    int ticks_to_shutdown;  // -1: never
  } kCases[] = {
      {"ten seconds into thirty", 30, 10, 20},
      {"nothing passed", 30, 0, 30},
      {"the delay already passed", 30, 45, 1},
      {"exactly the delay", 30, 30, 1},
      {"a delay of 0 starts nothing", 0, 10, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so state and log are reset by hand; a condition still set from
    // the previous case would not count as beginning.
    state_ = CountdownState{};
    g_log.clear();
    settings_.delay[0] = c.delay;
    state_.passed[0] = c.passed;
    Conditions({1, 0, 0, 0, 0});
    EXPECT_EQ(state_.passed, (std::array<std::uint32_t, 5>{}));  // consumed by the update
    if (c.ticks_to_shutdown < 0) {
      EXPECT_EQ(Tick(100), 0);
      continue;
    }
    EXPECT_EQ(Tick(c.ticks_to_shutdown - 1), 0);
    EXPECT_EQ(Tick(1), 1);
  }
}

// If the 10 seconds had survived the first update, the power failure would start at 290 and show
// 289 after the tick.
TEST_F(CountdownTest, TimePassedIsTakenOnlyByTheNextUpdate) {
  state_.passed = {10, 0, 0, 0, 0};
  Conditions({0, 0, 0, 0, 0});  // nothing began: the restored time is dropped
  Conditions({1, 0, 0, 0, 0});
  Tick(1);
  EXPECT_EQ(state_.remaining, 299);
}

}  // namespace
