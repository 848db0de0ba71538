/*
 * Checks the conversion of wall-clock time into 100 ms ticks, the count of whole seconds drawn
 * from those ticks, and the waiting times derived from the same clock. A TickClock holds the time
 * of the last conversion, the milliseconds left over and the ticks not yet claimed as seconds, so
 * the order of calls on one clock matters. The current time is passed in as numbers, which keeps
 * the tests independent of the real clock. The last test covers the prefix length of network
 * masks.
 */
#include "daemon/tick_clock.h"

#include <gtest/gtest.h>

#include "util/host_info.h"

namespace {

TEST(TickClockTest, ConversionTable) {
  // The first row has 250 + 70 = 320 ms: 3 ticks and 20 ms left. The second converts nothing
  // although 99 + 30 exceeds 100, because the time since the last conversion alone must reach 100
  // ms.
  struct Case {
    const char* name;
    TickClock before;
    std::int64_t now_sec, now_usec;
    int ticks;
    std::uint32_t remainder;
    bool moves_last;
  } cases[] = {
      {"250 ms with 70 ms remainder", {10, 0, 70}, 10, 250000, 3, 20, true},
      {"99 ms converts nothing", {10, 0, 30}, 10, 99999, 0, 30, false},
      {"100 ms is one tick", {10, 0, 0}, 10, 100000, 1, 0, true},
      {"30 s pause: 300 ticks modulo 256", {10, 0, 0}, 40, 0, 44, 0, true},
      {"clock set back converts nothing", {100, 500000, 40}, 90, 0, 0, 40, false},
      {"microseconds borrow across seconds", {10, 900000, 0}, 11, 50000, 1, 50, true},
  };
  for (const Case& c : cases) {
    TickClock clock = c.before;
    EXPECT_EQ(Tick_Convert(clock, c.now_sec, c.now_usec), c.ticks) << c.name;
    EXPECT_EQ(clock.remainder_ms, c.remainder) << c.name;
    // The last time moves only when something was converted. Otherwise the short interval stays in
    // the next difference and is not lost.
    EXPECT_EQ(clock.last_sec == c.now_sec && clock.last_usec == c.now_usec, c.moves_last) << c.name;
  }
}

TEST(TickClockTest, AfterTheClockWentBackConversionResumesOncePastTheLastTime) {
  TickClock clock{100, 0, 0};
  EXPECT_EQ(Tick_Convert(clock, 50, 0), 0);
  EXPECT_EQ(Tick_Convert(clock, 100, 50000), 0);
  EXPECT_EQ(Tick_Convert(clock, 100, 200000), 2);
}

TEST(TickClockTest, SecondsFollowEveryConvertedTick) {
  TickClock clock{10, 0, 0};
  // 950 ms give 9 ticks and leave 50 ms. The next 100 ms make 150, the tenth tick, and so complete
  // the first second.
  EXPECT_EQ(Tick_Convert(clock, 10, 950000), 9);
  EXPECT_EQ(Tick_TakeSeconds(clock), 0u);
  EXPECT_EQ(Tick_Convert(clock, 11, 50000), 1);
  EXPECT_EQ(Tick_TakeSeconds(clock), 1u);
  EXPECT_EQ(Tick_TakeSeconds(clock), 0u);
  // A loop blocked for 30 s: the queue sees 44 ticks (modulo 256), the
  // seconds count all of them.
  EXPECT_EQ(Tick_Convert(clock, 41, 50000), 44);
  EXPECT_EQ(Tick_TakeSeconds(clock), 30u);
  EXPECT_EQ(Tick_Convert(clock, 41, 550000), 5);
  EXPECT_EQ(Tick_TakeSeconds(clock), 0u);
  // 500 ms plus the 50 ms left over give 5 ticks, which stay here until ten make a second.
  EXPECT_EQ(clock.unclaimed_ticks, 5u);
}

TEST(TickClockTest, WaitLastsUntilTheNextTickIsDue) {
  TickClock clock{10, 0, 0};
  EXPECT_EQ(Tick_MsUntilNext(clock, 10, 0), 100);
  EXPECT_EQ(Tick_MsUntilNext(clock, 10, 40000), 60);
  EXPECT_EQ(Tick_MsUntilNext(clock, 10, 100000), 0);
  EXPECT_EQ(Tick_MsUntilNext(clock, 9, 0), 100);
}

TEST(TickClockTest, WaitLastsUntilTheQueuesNextEntryIsDue) {
  // "The remainder counts" gives 1000 - 200 - 30 = 770 ms. With a remainder of 90 the wait is
  // still 100 ms, since waking after 10 ms would convert nothing. Overdue entries give 1 rather
  // than 0, and long waits stop at 20000.
  struct Case {
    const char* name;
    TickClock clock;
    std::int64_t now_sec, now_usec;
    std::uint32_t ticks;
    std::int64_t wait;
  } cases[] = {
      {"nothing to wait for", {10, 0, 0}, 10, 0, 0, 0},
      {"ten ticks from the last conversion", {10, 0, 0}, 10, 0, 10, 1000},
      {"the remainder counts", {10, 0, 30}, 10, 200000, 10, 770},
      {"one tick needs more than 99 ms", {10, 0, 90}, 10, 0, 1, 100},
      {"overdue wakes soon", {10, 0, 0}, 12, 0, 10, 1},
      {"far entries are waited for in steps", {10, 0, 0}, 10, 0, UINT32_MAX, 20000},
      {"clock set back", {10, 0, 0}, 9, 0, 10, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(Tick_MsUntilTicks(c.clock, c.now_sec, c.now_usec, c.ticks), c.wait) << c.name;
}

TEST(HostInfoTest, PrefixLengthCountsLeadingOnes) {
  const std::uint8_t m26[] = {255, 255, 255, 192};
  const std::uint8_t m24[] = {255, 255, 255, 0};
  // The ones after the first zero bit do not count, so this mask gives 8 and not 16.
  const std::uint8_t gap[] = {255, 0, 255, 0};
  std::uint8_t m64[16] = {};
  for (int i = 0; i < 8; ++i) m64[i] = 0xff;
  EXPECT_EQ(Agent_PrefixLength(m26), 26u);
  EXPECT_EQ(Agent_PrefixLength(m24), 24u);
  EXPECT_EQ(Agent_PrefixLength(gap), 8u);
  EXPECT_EQ(Agent_PrefixLength(m64), 64u);
}

}  // namespace
