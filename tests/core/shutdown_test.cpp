#include "core/shutdown.h"

#include <gtest/gtest.h>

namespace {

// The retry of a failed host shutdown over a countdown driven as the agent
// drives it: conditions, then one tick, then a step of the retry.
class ShutdownRetryTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_.enable = {1, 1, 1, 0, 1};
    settings_.delay = {3, 30, 60, 300, 30};
  }
  void Conditions(std::array<std::uint8_t, 5> c) { Countdown_Update(state_, settings_, c); }
  // One second as the agent runs it; true when the command is tried again.
  bool Second(std::uint32_t seconds = 1) {
    std::array<std::uint32_t, 5> before = state_.countdown;
    Countdown_Tick(state_, settings_, seconds, kNoActions);
    ShutdownRetry_Note(retry_, before, state_);
    return ShutdownRetry_Step(retry_, seconds);
  }
  // Seconds until the command is tried again, up to `limit` (limit + 1 if never).
  int SecondsToRetry(int limit = 100) {
    for (int n = 1; n <= limit; ++n)
      if (Second()) return n;
    return limit + 1;
  }
  // Power fail counts down to zero: the shutdown is posted and fails.
  void ShutdownFails() {
    Conditions({1, 0, 0, 0, 0});
    for (int n = 0; n < 3; ++n) ASSERT_FALSE(Second());
    ASSERT_EQ(retry_.fired, 1u);
    ShutdownRetry_Arm(retry_, 1);
  }
  static constexpr CountdownActions kNoActions = {
      .record_common = [](int, const char*, const char*) {},
      .run_user_command = [] {},
      .post_shutdown = [] {},
  };
  CountdownSettings settings_;
  CountdownState state_;
  ShutdownRetry retry_;
};

TEST_F(ShutdownRetryTest, AFailedShutdownIsTriedEveryThirtySecondsWhileTheConditionLasts) {
  ShutdownFails();
  EXPECT_EQ(SecondsToRetry(), 30);
  EXPECT_EQ(retry_.type, 1);
  EXPECT_EQ(SecondsToRetry(), 101);  // a retry that succeeded is not armed again
  ShutdownRetry_Arm(retry_, 1);
  EXPECT_EQ(SecondsToRetry(), 30);
}

TEST_F(ShutdownRetryTest, SecondsPassedTogetherCountInFull) {
  ShutdownFails();
  EXPECT_FALSE(Second(20));
  EXPECT_TRUE(Second(12));
}

TEST_F(ShutdownRetryTest, NoRetryOnceTheConditionEnded) {
  ShutdownFails();
  EXPECT_EQ(SecondsToRetry(10), 11);
  Conditions({0, 0, 0, 0, 0});
  EXPECT_EQ(SecondsToRetry(), 101);
  EXPECT_EQ(retry_.wait, -1);
}

TEST_F(ShutdownRetryTest, ANewCountdownOfTheSameConditionReplacesTheRetry) {
  ShutdownFails();
  Conditions({0, 0, 0, 0, 0});
  Conditions({1, 0, 0, 0, 0});
  EXPECT_FALSE(Second());
  EXPECT_EQ(retry_.fired, 0u);
  EXPECT_EQ(retry_.wait, -1);
}

TEST_F(ShutdownRetryTest, CountdownsClearedByAHoldAreNotTakenForZeroReached) {
  Conditions({1, 0, 0, 0, 0});
  ASSERT_FALSE(Second());
  state_.hold = 1;
  Conditions({1, 0, 1, 0, 0});  // a new condition during the hold clears the countdowns
  EXPECT_FALSE(Second());
  EXPECT_EQ(retry_.fired, 0u);
  ShutdownRetry_Arm(retry_, 0);  // a failure of an earlier shutdown with nothing lasting
  EXPECT_EQ(SecondsToRetry(40), 41);
}

}  // namespace
