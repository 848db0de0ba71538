#include "core/timer_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Takes every due code until the queue reports none.
std::vector<int> take_all(TimerQueue& q) {
  std::vector<int> codes;
  for (std::uint8_t code; (code = q.TakeDue()) != kTimerNoEvent;) codes.push_back(code);
  return codes;
}

TEST(TimerQueueTest, CapacitiesRefuseTheExtraEntryAndChangeNothing) {
  TimerQueue q;
  for (std::size_t i = 0; i < kOnceCapacity; ++i) ASSERT_GE(q.StartOnce(5, 10), 0);
  EXPECT_EQ(q.StartOnce(5, 10), -1);
  EXPECT_EQ(q.OnceCount(), kOnceCapacity);
  for (std::size_t i = 0; i < kPeriodicCapacity; ++i) ASSERT_GE(q.StartPeriodic(6, 10, kTimerForever), 0);
  EXPECT_EQ(q.StartPeriodic(6, 10, kTimerForever), -1);
  EXPECT_EQ(q.StartPeriodicFront(6, 10, kTimerForever), -1);
  EXPECT_EQ(q.PeriodicCount(), kPeriodicCapacity);
}

TEST(TimerQueueTest, HandlesRunOneTo250ThenWrapToZeroSkippingLiveOnes) {
  TimerQueue q;
  std::vector<int> handles;
  for (int i = 0; i < 250; ++i) {
    int h = q.StartOnce(1, 0);
    ASSERT_EQ(h, i + 1);
    q.TakeDue();  // frees it again
  }
  int keep = q.StartOnce(1, 100);  // takes 0
  EXPECT_EQ(keep, 0);
  EXPECT_EQ(q.StartOnce(1, 100), 1);
  // 0 and 1 are live: after another full round the allocator skips them.
  TimerQueue r;
  ASSERT_EQ(r.StartPeriodic(2, 5, kTimerForever), 1);
  for (int i = 2; i <= 250; ++i) {
    ASSERT_EQ(r.StartOnce(1, 0), i);
    r.TakeDue();
  }
  EXPECT_EQ(r.StartOnce(1, 0), 0);
  EXPECT_EQ(r.StartOnce(1, 0), 2);  // 1 is still the periodic entry's
}

TEST(TimerQueueTest, DueEntriesComeOneAPassOldestFirstOneShotBeforePeriodic) {
  TimerQueue q;
  q.StartPeriodic(7, 3, kTimerForever);
  q.StartOnce(8, 3);
  q.StartOnce(9, 2);
  q.Advance(5);  // more than remains: clamps at 0
  EXPECT_EQ(q.TakeDue(), 8);
  EXPECT_EQ(q.TakeDue(), 9);
  EXPECT_EQ(q.TakeDue(), 7);
  EXPECT_EQ(q.TakeDue(), kTimerNoEvent);
  q.Advance(2);
  EXPECT_EQ(q.TakeDue(), kTimerNoEvent);
  q.Advance(1);
  EXPECT_EQ(q.TakeDue(), 7);
}

TEST(TimerQueueTest, RepeatCountsDecideHowOftenAPeriodicEntryFires) {
  struct Case {
    std::uint8_t repeat;
    int fires;  // within 10 periods
  } cases[] = {{3, 3}, {1, 1}, {0, 1}, {254, 10}, {kTimerForever, 10}};
  for (const Case& c : cases) {
    TimerQueue q;
    int handle = q.StartPeriodic(4, 2, c.repeat);
    int fired = 0;
    for (int period = 0; period < 10; ++period) {
      q.Advance(2);
      std::vector<int> due = take_all(q);
      fired += static_cast<int>(due.size());
      if (!due.empty()) {
        EXPECT_EQ(q.current_handle, handle) << "repeat " << int(c.repeat);
      }
    }
    EXPECT_EQ(fired, c.fires) << "repeat " << int(c.repeat);
    EXPECT_EQ(q.FindHandle(static_cast<std::uint8_t>(handle)), c.fires == 10 ? 1 : 0) << "repeat " << int(c.repeat);
  }
}

TEST(TimerQueueTest, DuePeriodicEntriesTakeTurns) {
  // Period 0: every entry is due on every call. Each one taken goes behind
  // the others, so none is taken twice before the others had their turn.
  TimerQueue q;
  q.StartPeriodic(1, 0, kTimerForever);
  q.StartPeriodic(2, 0, kTimerForever);
  q.StartPeriodic(3, 0, 2);
  std::vector<int> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(q.TakeDue());
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2}));
}

TEST(TimerQueueTest, AnOverrunningPeriodicEntryDoesNotStarveTheOthers) {
  // The main loop's four timers, where every trap poll pass (code 1) takes a
  // whole tick and so is due again right after it ran.
  TimerQueue q;
  q.StartPeriodic(0, 10, kTimerForever);
  q.StartPeriodic(1, 1, kTimerForever);
  q.StartPeriodic(2, 10, kTimerForever);
  q.StartPeriodic(3, 50, kTimerForever);
  int ticks = 0;
  int taken[4] = {};
  while (ticks < 600) {
    std::uint8_t code = q.TakeDue();
    if (code < 4) ++taken[code];
    if (code == 1 || code == kTimerNoEvent) {
      q.Advance(1);
      ++ticks;
    }
  }
  EXPECT_GE(taken[0], 55);
  EXPECT_GE(taken[1], 500);
  EXPECT_GE(taken[2], 55) << "the second tick keeps its turn";
  EXPECT_GE(taken[3], 11);
}

TEST(TimerQueueTest, SequentialCodesCountDownOneAtATimePerRing) {
  TimerQueue q;
  q.StartOnce(200, 2);
  q.StartOnce(201, 2);
  q.StartOnce(10, 2);
  q.Advance(2);
  EXPECT_EQ(take_all(q), (std::vector<int>{200, 10}));  // 201 has not counted yet
  q.Advance(1);
  EXPECT_EQ(q.TakeDue(), kTimerNoEvent);
  q.Advance(1);
  EXPECT_EQ(q.TakeDue(), 201);
}

TEST(TimerQueueTest, ContextsTravelFromPendingToCurrent) {
  TimerQueue q;
  q.pending_context = {1, 2, 3, 4};
  int h = q.StartOnce(4, 0);
  q.pending_context = {9, 9, 9, 9};
  q.StartOnce(4, 5);
  EXPECT_EQ(q.TakeDue(), 4);
  EXPECT_EQ(q.current_context, (TimerContext{1, 2, 3, 4}));
  EXPECT_EQ(q.current_handle, h);
  EXPECT_EQ(q.FindCode(4), 1);
  EXPECT_EQ(q.current_context, (TimerContext{9, 9, 9, 9}));
  EXPECT_EQ(q.FindCode(77), 0);
  EXPECT_EQ(q.current_context[0], 0);
  EXPECT_EQ(q.FindHandle(200), 0);
}

TEST(TimerQueueTest, FrontInsertionIsExaminedFirst) {
  TimerQueue q;
  q.StartOnce(1, 0);
  q.StartOnceFront(2, 0);
  q.StartPeriodic(3, 0, 0);
  q.StartPeriodicFront(4, 0, 0);
  EXPECT_EQ(take_all(q), (std::vector<int>{2, 1, 4, 3}));
}

TEST(TimerQueueTest, CancelInAWrappedRingKeepsTheOrder) {
  // Cancel entries at the head, in the middle on either side and at the tail
  // of a ring whose live entries wrap around the end of the array.
  for (int victim = 0; victim < 6; ++victim) {
    TimerQueue q;
    for (std::size_t i = 0; i < kOnceCapacity - 3; ++i) q.StartOnce(99, 0);
    ASSERT_EQ(take_all(q).size(), kOnceCapacity - 3);  // each take advances the head
    // The head now lies 3 slots before the end: six entries wrap.
    std::vector<int> handles;
    for (int i = 0; i < 6; ++i) handles.push_back(q.StartOnce(static_cast<std::uint8_t>(10 + i), 0));
    q.Cancel(static_cast<std::uint8_t>(handles[victim]));
    std::vector<int> expected;
    for (int i = 0; i < 6; ++i)
      if (i != victim) expected.push_back(10 + i);
    EXPECT_EQ(take_all(q), expected) << "victim " << victim;
  }
}

TEST(TimerQueueTest, CancelCodeRemovesEveryMatchAndClearEmptiesARing) {
  TimerQueue q;
  for (int i = 0; i < 5; ++i) q.StartOnce(static_cast<std::uint8_t>(i % 2 ? 4 : 5), 0);
  q.StartPeriodic(4, 0, kTimerForever);
  q.CancelCode(4);
  EXPECT_EQ(take_all(q), (std::vector<int>{5, 5, 5}));
  q.Cancel(123);  // unknown handle: nothing happens
  q.StartOnce(1, 0);
  q.StartPeriodic(2, 0, kTimerForever);
  q.ClearOnce();
  q.ClearPeriodic();
  EXPECT_EQ(q.TakeDue(), kTimerNoEvent);
}

TEST(TimerQueueTest, TheAgentTableDrivesTheSharedQueue) {
  Timer_Init();
  int h = g_timer.StartOnce(21, 1);
  ASSERT_GE(h, 0);
  g_timer.Advance(1);
  EXPECT_EQ(Timer_Queue().HasDue(), 1);
  EXPECT_EQ(g_timer.TakeDue(), 21);
  EXPECT_EQ(Timer_Queue().current_handle, h);
}

}  // namespace
