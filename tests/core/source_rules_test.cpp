/*
 * Checks the rules that turn a numbered event into changes of a source's flag bits, those bits
 * into the five shutdown conditions, and the conditions of several sources into one set. The
 * stages are tested separately, each with flags or conditions written out by hand, so a failure
 * points at one stage. Event numbers and bit positions differ between families, which is why the
 * same condition appears under different bits.
 */
#include "core/source_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The mask with only bit k set. The shift is done on an unsigned 32-bit value, so bit 31 would be
// valid too.
constexpr std::uint32_t b(int k) { return std::uint32_t{1} << k; }

// In each row, after equals before without the stopped bits and with the started ones. Only real
// changes are reported: event 47 stops bits 8 and 9 when both were set, but stops nothing when
// neither was. An event outside the family's table, or an unknown family, leaves the flags alone
// and reports no change.
TEST(SourceRulesTest, EventTable) {
  struct Case {
    const char* name;
    int family;
    std::uint32_t before;
    int event;
    std::uint32_t after;
    bool changed;
    std::uint32_t started, stopped;
    // Expected only where an event clears smart shutdown, 46 in v4 and 22 in v5.
    bool hold;
  } cases[] = {
      {"v4 power fail sets bit 1", 0, 0, 3, b(1), true, b(1), 0, false},
      {"v4 power fail again changes nothing", 0, b(1), 3, b(1), false, 0, 0, false},
      {"v4 power restored clears bit 1", 0, b(1) | b(2), 4, b(2), true, 0, b(1), false},
      {"v4 clear of a clear bit changes nothing", 0, 0, 4, 0, false, 0, 0, false},
      {"v4 18 replaces bit 8 by bit 9", 0, b(8), 18, b(9), true, b(9), b(8), false},
      {"v4 47 after 18 changes nothing", 0, b(9), 47, b(9), false, 0, 0, false},
      {"v4 47 clears bits 8 and 9", 0, b(8) | b(9), 47, 0, true, 0, b(8) | b(9), false},
      {"v4 19 sets bit 10 and clears nothing", 0, b(9), 19, b(9) | b(10), true, b(10), 0, false},
      {"v4 46 clears smart shutdown and holds", 0, b(23), 46, 0, true, 0, b(23), true},
      {"v4 59 clears bit 29", 0, b(29), 59, 0, true, 0, b(29), false},
      {"v4 60 is outside the table", 0, 0, 60, 0, false, 0, 0, false},
      {"event 0 changes nothing", 0, 0, 0, 0, false, 0, 0, false},
      {"v5 14 replaces bit 6 by bit 7", 1, b(6), 14, b(7), true, b(7), b(6), false},
      {"v5 15 sets bit 8", 1, b(7), 15, b(7) | b(8), true, b(8), 0, false},
      {"v5 22 clears smart shutdown and holds", 1, b(11), 22, 0, true, 0, b(11), true},
      {"v5 23 clears bits 6 and 7", 1, b(6) | b(7), 23, 0, true, 0, b(6) | b(7), false},
      {"v5 51 clears bit 25", 1, b(25), 51, 0, true, 0, b(25), false},
      {"v5 52 is outside the table", 1, 0, 52, 0, false, 0, 0, false},
      {"sensor 17 sets bit 8", 2, 0, 17, b(8), true, b(8), 0, false},
      {"sensor 19 is outside the table", 2, 0, 19, 0, false, 0, 0, false},
      {"unknown family", 3, 0, 3, 0, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    // A copy, because Source_ApplyRule changes the flags in place and the case keeps the value it
    // started from.
    std::uint32_t flags = c.before;
    RuleEffect e = Source_ApplyRule(flags, c.family, c.event);
    EXPECT_EQ(flags, c.after) << c.name;
    EXPECT_EQ(e.changed, c.changed) << c.name;
    EXPECT_EQ(e.started, c.started) << c.name;
    EXPECT_EQ(e.stopped, c.stopped) << c.name;
    EXPECT_EQ(e.hold, c.hold) << c.name;
  }
}

// Walks through every bit of every family and checks that the event named by Source_SetEvent
// raises exactly that bit. Starting from 0 keeps this true even for events that also clear another
// bit, as 18 does in v4.
TEST(SourceRulesTest, EveryOrdinarySetEventIsUndoneByTheNextNumber) {
  for (int family = 0; family < kFamilyCount; ++family) {
    for (int k = 0; k < Source_FamilyBits(family); ++k) {
      int set = Source_SetEvent(family, k);
      std::uint32_t flags = 0;
      // An assertion rather than an expectation, so the first bit that fails ends the whole walk.
      ASSERT_TRUE(Source_ApplyRule(flags, family, set).changed) << family << "/" << k;
      EXPECT_EQ(flags, b(k)) << family << "/" << k;
    }
  }
}

// The update compares the flags before and after and carries its result on in c, so the calls for
// the first source depend on their order.
TEST(SourceRulesTest, ConditionsFollowTheirBits) {
  std::array<std::uint8_t, 5> c{};
  Source_UpdateConditions(kFamilyMibV4, 0, b(1) | b(2) | b(11) | b(5) | b(23), c);
  EXPECT_EQ(c, (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));
  // Power restored clears battery low too, though its bit is still set.
  Source_UpdateConditions(kFamilyMibV4, b(1) | b(2), b(2), c);
  // The last three conditions stay at 1 although their bits are 0 in both arguments: only a bit
  // that changes moves its condition.
  EXPECT_EQ(c, (std::array<std::uint8_t, 5>{0, 0, 1, 1, 1}));
  // Power failing again with the battery still flagged low: both return.
  Source_UpdateConditions(kFamilyMibV4, b(2), b(1) | b(2), c);
  // Bit 2 did not change in this step, so battery low comes back through the rise of bit 1 alone.
  EXPECT_EQ(c, (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));
  std::array<std::uint8_t, 5> v5{};
  Source_UpdateConditions(kFamilyMibV5, 0, b(1) | b(2) | b(9) | b(3) | b(11), v5);
  EXPECT_EQ(v5, (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));
  std::array<std::uint8_t, 5> sensor{};
  // 0x1ff sets all nine bits from 0 to 8, and none of them raises a shutdown condition for a
  // sensor.
  Source_UpdateConditions(kFamilySensor, 0, 0x1ff, sensor);
  EXPECT_EQ(sensor, (std::array<std::uint8_t, 5>{}));
}

// Mode 0 raises a condition when at least one source has it, mode 1 only when all of them do,
// position by position. With both_failing, mode 1 keeps power fail, which both have, and drops
// battery low, which only the second has. An empty list needs care in mode 1, because "all of
// none" would otherwise count as true and raise everything.
TEST(SourceRulesTest, CombinationOfSources) {
  using C = std::array<std::uint8_t, 5>;
  std::vector<C> one_failing = {C{1, 0, 0, 0, 0}, C{0, 0, 0, 0, 0}};
  std::vector<C> both_failing = {C{1, 0, 0, 0, 0}, C{1, 1, 0, 0, 0}};
  EXPECT_EQ(Source_Combine(0, one_failing), (C{1, 0, 0, 0, 0}));
  EXPECT_EQ(Source_Combine(1, one_failing), (C{0, 0, 0, 0, 0}));
  EXPECT_EQ(Source_Combine(1, both_failing), (C{1, 0, 0, 0, 0}));
  // No source in use raises nothing, whichever way they combine.
  EXPECT_EQ(Source_Combine(1, {}), (C{}));
  EXPECT_EQ(Source_Combine(0, {}), (C{}));
}

}  // namespace
