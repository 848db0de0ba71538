#include "util/process_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(ProcessStatTest, StateAndStartTimeFollowTheLastParenthesis) {
  const std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";
  struct Case {
    std::string line;
    bool ok;
    char state;
    std::int64_t start;
  } cases[] = {
      {"4242 (halvex-agent) S" + tail + "987654 12345 678\n", true, 'S', 987654},
      {"4242 (a) b) (c) Z" + tail + "5 1 2", true, 'Z', 5},  // a name with ') ' in it
      {"4242 (x) R" + tail + "12", true, 'R', 12},          // the start time last
      {"4242 (x) R" + tail, false, 0, 0},                    // no start time
      {"4242 (x) R" + tail + "12x 3", false, 0, 0},          // not a number
      {"4242 (x) R" + tail + "99999999999999999999 3", false, 0, 0},  // too large
      {"4242 (x) RS" + tail + "12", false, 0, 0},            // a state of two letters
      {"4242 (x)  R" + tail + "12", false, 0, 0},            // an empty field
      {"4242 (x) R 1\n 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12", false, 0, 0},  // a line end inside
      {"4242 x R" + tail + "12", false, 0, 0},               // no name
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    ProcessStat stat;
    ASSERT_EQ(Process_ParseStat(c.line, stat), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(stat.state, c.state) << c.line;
    EXPECT_EQ(stat.start_ticks, c.start) << c.line;
  }
}

TEST(ProcessStatTest, ThisProcessIsFoundAndAnUnusedIdIsNot) {
  ProcessStat self;
  ASSERT_TRUE(Process_ReadStat(static_cast<int>(::getpid()), self));
  EXPECT_NE(self.state, 'Z');
  EXPECT_GT(self.start_ticks, 0);
  ProcessStat again;
  ASSERT_TRUE(Process_ReadStat(static_cast<int>(::getpid()), again));
  EXPECT_EQ(again.start_ticks, self.start_ticks);
  ProcessStat none;
  EXPECT_FALSE(Process_ReadStat(0, none));
  EXPECT_FALSE(Process_ReadStat(-1, none));
  EXPECT_FALSE(Process_ReadStat(0x7ffffff0, none));  // above any pid_max
}

}  // namespace
