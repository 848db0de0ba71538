/*
 * Sends real signals to the test process and checks how they are recorded. The record is shared by
 * the whole process, so each test first takes whatever is pending. Taking clears it.
 */
#include "util/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace {

TEST(SignalsTest, EverySigintIsCountedAndStopsAreFlagged) {
  Signal_Init();
  Signal_TakePending();
  Signal_TakeInterrupts();
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGINT);
  EXPECT_FALSE(Signal_StopPending());
  std::uint64_t pending = Signal_TakePending();
  EXPECT_NE(pending & (1u << SIGINT), 0u);
  // Pending signals are one bit per number, so two SIGINTs merge there; the separate counter keeps
  // both.
  EXPECT_EQ(Signal_TakeInterrupts(), 2u);
  EXPECT_EQ(Signal_TakeInterrupts(), 0u);

  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(Signal_StopPending());
  EXPECT_NE(Signal_TakePending() & (1u << SIGTERM), 0u);
  EXPECT_FALSE(Signal_StopPending());
}

TEST(SignalsTest, HabitualSignalsAreNotedAndStopNothing) {
  Signal_Init();
  Signal_TakePending();
  for (int signal_number : Signal_Habitual()) {
    SCOPED_TRACE(Signal_Name(signal_number));
    ::kill(::getpid(), signal_number);
    EXPECT_FALSE(Signal_StopPending());
    // A command run that empties the wake pipe leaves the signal to take.
    Signal_DrainWake();
    EXPECT_TRUE(Signal_AnyPending());
    // Equality, not a bit test: no other signal may be pending.
    EXPECT_EQ(Signal_TakePending(), std::uint64_t{1} << signal_number);
    EXPECT_FALSE(Signal_AnyPending());
  }
  EXPECT_EQ(Signal_TakeInterrupts(), 0u);
}

}  // namespace
