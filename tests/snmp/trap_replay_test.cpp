// The replay table of authenticated SNMPv3 traps: sequences of messages
// (source, engine ID, boots, time, local second) and whether each is timely;
// and the table of accepted informs: what is new, repeated or refused.
#include "snmp/trap_replay.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The two IDs differ only in their last octet, so a table that compared just a prefix or the
// length would mix them up in "engines are kept apart".
const Bytes kCard = {0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
const Bytes kOtherCard = {0x80, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x05};

// The first five fields stand in the order of Accept's arguments and the expected answer comes
// last; the cases below fill them by position, so the order must not change.
struct Message {
  int source;
  Bytes engine;
  std::int32_t boots;
  std::int32_t time;
  std::int64_t now;
  bool timely;
};

// A message is judged against an estimate: the engine's time at its last advance plus the local
// seconds since then, and it may be at most 150 s behind. In "a captured message replayed later",
// 1500 taken at second 600 makes the estimate 1600 at second 700, so time 1000 is 600 s behind and
// refused. In the case where the local clock goes back from 500 to 100, the elapsed time counts as
// 0, not -400: the estimate stays 1000, 850 passes and 849 does not.
TEST(TrapReplayTest, SequencesOfMessages) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    std::vector<Message> messages;
  } cases[] = {
      {"first message of an engine", {{0, kCard, 5, 1000, 0, true}}},
      {"the same message again at once", {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 1000, 0, true}}},
      {"300 s older", {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 700, 0, false}}},
      {"exactly 150 s behind", {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 850, 0, true}}},
      {"151 s behind", {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 849, 0, false}}},
      {"the estimate runs on with the local clock",
       {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 1000, 150, true}, {0, kCard, 5, 1000, 151, false}}},
      {"a captured message replayed later",
       {{0, kCard, 5, 1000, 100, true}, {0, kCard, 5, 1500, 600, true}, {0, kCard, 5, 1000, 700, false}}},
      {"a later message moves the estimate",
       {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 1200, 0, true}, {0, kCard, 5, 1049, 0, false},
        {0, kCard, 5, 1050, 0, true}}},
      {"an older message does not move it back",
       {{0, kCard, 5, 1000, 0, true}, {0, kCard, 5, 900, 0, true}, {0, kCard, 5, 851, 0, true},
        {0, kCard, 5, 849, 0, false}}},
      {"an earlier boot", {{0, kCard, 5, 1000, 0, true}, {0, kCard, 4, 5000, 0, false}}},
      {"a restarted card",
       {{0, kCard, 5, 1000, 0, true}, {0, kCard, 6, 3, 1, true}, {0, kCard, 5, 1001, 1, false},
        {0, kCard, 6, 3, 2, true}}},
      {"a local clock that goes back counts nothing",
       {{0, kCard, 5, 1000, 500, true}, {0, kCard, 5, 850, 100, true}, {0, kCard, 5, 849, 100, false}}},
      {"engines are kept apart", {{0, kCard, 5, 1000, 0, true}, {0, kOtherCard, 5, 700, 0, true}}},
      {"sources are kept apart", {{0, kCard, 5, 1000, 0, true}, {1, kCard, 5, 700, 0, true}}},
      {"the highest boots value", {{0, kCard, kMax, 1, 0, false}}},
      {"negative boots", {{0, kCard, -1, 1, 0, false}}},
      {"negative time", {{0, kCard, 1, -1, 0, false}}},
      {"source out of range", {{-1, kCard, 1, 1, 0, false}, {32, kCard, 1, 1, 0, false}}},
      {"engine ID over 32 octets", {{0, Bytes(33, 1), 1, 1, 0, false}, {0, Bytes(32, 1), 1, 1, 0, true}}},
      {"an empty engine ID is an engine ID of its own",
       {{0, Bytes{}, 5, 1000, 0, true}, {0, Bytes{}, 5, 700, 0, false}, {0, kCard, 5, 700, 0, true}}},
      {"a refused message changes nothing",
       {{0, kCard, 5, 1000, 0, true}, {0, kCard, 4, 9000, 0, false}, {0, kCard, 5, 850, 0, true}}},
  };
  // A fresh table for each case keeps one sequence's engines out of the next. Within a case the
  // order matters, since an accepted message can move the estimate for those after it.
  for (const Case& c : cases) {
    TrapReplayTable table;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const Message& m = c.messages[i];
      EXPECT_EQ(table.Accept(m.source, m.engine, m.boots, m.time, m.now), m.timely)
          << c.what << ", message " << i + 1;
    }
  }
}

TEST(TrapReplayTest, AFullSourceGivesUpTheEngineItUsedLeastRecently) {
  TrapReplayTable table;
  auto engine = [](std::uint8_t n) { return Bytes{0x80, 0, 0, 0, 1, n}; };
  // Engines 1 to 4 fill source 3's records; engine 1 is used again last.
  for (std::uint8_t n = 1; n <= 4; ++n) ASSERT_TRUE(table.Accept(3, engine(n), 5, 1000, n));
  // Without this second use, engine 1 (second 1) would be the oldest record and would be the one
  // given up.
  ASSERT_TRUE(table.Accept(3, engine(1), 5, 1000, 10));
  // Another source's records are its own.
  ASSERT_TRUE(table.Accept(4, engine(9), 5, 1000, 10));
  EXPECT_EQ(table.size(), 5u);

  // A fifth engine of source 3 takes engine 2's record.
  ASSERT_TRUE(table.Accept(3, engine(5), 5, 1000, 11));
  EXPECT_EQ(table.size(), 5u);
  // Time 700 tells known engines from forgotten ones: against a remembered 1000 it is about 300 s
  // behind and refused, while a forgotten engine counts as new and is accepted.
  EXPECT_TRUE(table.Accept(3, engine(2), 5, 700, 12)) << "engine 2 was forgotten";
  EXPECT_FALSE(table.Accept(3, engine(1), 5, 700, 12)) << "engine 1 is still known";
  EXPECT_FALSE(table.Accept(4, engine(9), 5, 700, 12)) << "source 4 lost nothing";

  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  // The same message was refused just before Clear.
  EXPECT_TRUE(table.Accept(4, engine(9), 5, 700, 12));
}

TEST(InformReplayTest, SequencesOfInforms) {
  const InformKey power_fail{3, 41, 6, 0, 3, {4, 0}};
  InformKey restored = power_fail;
  restored.request_id = 42;
  restored.event = 4;
  InformKey same_id_other_event = restored;
  same_id_other_event.event = 3;
  InformKey v2c = power_fail;
  v2c.version = 1;
  struct Step {
    const char* what;
    int source;
    InformKey key;
    std::int64_t now, until;
    InformSeen seen;
  } steps[] = {
      {"a new inform", 0, power_fail, 100, 251, InformSeen::kNew},
      {"its retry", 0, power_fail, 102, 253, InformSeen::kRepeated},
      {"the next inform", 0, restored, 103, 254, InformSeen::kNew},
      {"the first sent again after it", 0, power_fail, 110, 261, InformSeen::kRepeated},
      {"its request-id for another event", 0, same_id_other_event, 111, 262, InformSeen::kNew},
      {"the same ids in another version", 0, v2c, 112, 172, InformSeen::kNew},
      {"the same inform from another source", 1, power_fail, 112, 263, InformSeen::kNew},
      {"the last second of its window", 0, power_fail, 251, 400, InformSeen::kRepeated},
      {"past its window", 0, power_fail, 252, 400, InformSeen::kNew},
      {"a source out of bounds", 32, power_fail, 300, 400, InformSeen::kFull},
      {"a negative source", -1, power_fail, 300, 400, InformSeen::kFull},
  };
  InformReplayTable table;
  for (const Step& s : steps) EXPECT_EQ(table.Check(s.source, s.key, s.now, s.until), s.seen) << s.what;
}

TEST(InformReplayTest, AFullSourceRefusesNewInformsUntilOneLeavesItsWindow) {
  InformReplayTable table;
  InformKey key{3, 0, 6, 0, 3, {4, 0}};
  for (std::size_t i = 0; i < kInformRecordsPerSource; ++i) {
    key.request_id = static_cast<std::int32_t>(i);
    // The first one leaves its window first.
    ASSERT_EQ(table.Check(5, key, 10, i == 0 ? 20 : 100), InformSeen::kNew) << i;
  }
  EXPECT_EQ(table.Live(5, 10), kInformRecordsPerSource);
  key.request_id = 999;
  EXPECT_EQ(table.Check(5, key, 20, 200), InformSeen::kFull);
  EXPECT_EQ(table.Check(6, key, 20, 200), InformSeen::kNew) << "another source has records of its own";
  key.request_id = 3;
  EXPECT_EQ(table.Check(5, key, 20, 200), InformSeen::kRepeated) << "a full source still knows its informs";
  key.request_id = 999;
  EXPECT_EQ(table.Check(5, key, 21, 200), InformSeen::kNew) << "the first one's record is free again";
  EXPECT_EQ(table.Live(5, 21), kInformRecordsPerSource);
  EXPECT_EQ(table.Live(5, 101), 1u);
  table.Clear();
  EXPECT_EQ(table.Live(5, 21), 0u);
}

}  // namespace
