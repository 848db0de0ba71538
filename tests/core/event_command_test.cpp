#include "core/event_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

EventNotice notice(std::uint64_t id, int level = 3) {
  return EventNotice{id, level, "192.0.2.7", "event " + std::to_string(id), 0};
}

// The ids the queue hands out, one run after another.
std::vector<std::uint64_t> drain(EventQueue& queue) {
  std::vector<std::uint64_t> ids;
  EventNotice next;
  while (queue.Start(next)) {
    ids.push_back(next.id);
    queue.Finished();
  }
  return ids;
}

TEST(EventQueueTest, HandsOutInOrderOneAtATime) {
  EventQueue queue;
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(queue.Offer(notice(id), 0));
  EventNotice first, second;
  ASSERT_TRUE(queue.Start(first));
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.text, "event 1");
  // Nothing more while the first one runs.
  EXPECT_FALSE(queue.Start(second));
  EXPECT_TRUE(queue.Running());
  EXPECT_EQ(queue.Size(), 2u);
  queue.Finished();
  EXPECT_EQ(drain(queue), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(queue.Start(second));
}

TEST(EventQueueTest, AFullQueueDropsItsOldestAndCountsThem) {
  EventQueue queue;
  const std::uint64_t offered = kEventQueueCapacity + 5;
  for (std::uint64_t id = 1; id <= offered; ++id) queue.Offer(notice(id), 0);
  EXPECT_EQ(queue.Size(), kEventQueueCapacity);
  EXPECT_EQ(queue.Dropped(), 5u);
  std::vector<std::uint64_t> expected(kEventQueueCapacity);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = 6 + i;
  EXPECT_EQ(drain(queue), expected);
}

TEST(EventQueueTest, TheRunningEntryIsNotDroppedByAFullQueue) {
  EventQueue queue;
  queue.Offer(notice(1), 0);
  EventNotice running;
  ASSERT_TRUE(queue.Start(running));
  for (std::uint64_t id = 2; id <= kEventQueueCapacity + 2; ++id) queue.Offer(notice(id), 0);
  EXPECT_EQ(queue.Dropped(), 1u);  // entry 2, the oldest waiting
  queue.Finished();
  const std::vector<std::uint64_t> ids = drain(queue);
  ASSERT_EQ(ids.size(), kEventQueueCapacity);
  EXPECT_EQ(ids.front(), 3u);
  EXPECT_EQ(ids.back(), kEventQueueCapacity + 2);
}

TEST(EventQueueTest, TakesOnlyEntriesAtOrAboveTheLevel) {
  struct Case {
    int min_level;
    std::vector<std::uint64_t> taken;  // the levels 0..3 offered as ids 1..4
  } cases[] = {{0, {1, 2, 3, 4}}, {1, {2, 3, 4}}, {2, {3, 4}}, {3, {4}}};
  for (const Case& c : cases) {
    EventQueue queue;
    for (int level = 0; level <= 3; ++level)
      EXPECT_EQ(queue.Offer(notice(static_cast<std::uint64_t>(level) + 1, level), c.min_level), level >= c.min_level)
          << "level " << level << " at " << c.min_level;
    EXPECT_EQ(drain(queue), c.taken) << "level " << c.min_level;
  }
}

TEST(EventQueueTest, DropsAreReportedAtMostOnceAMinute) {
  EventQueue queue;
  EXPECT_EQ(queue.TakeDropReport(0), 0u);  // nothing dropped
  for (std::uint64_t id = 1; id <= kEventQueueCapacity + 3; ++id) queue.Offer(notice(id), 0);
  EXPECT_EQ(queue.TakeDropReport(1000), 3u);
  EXPECT_EQ(queue.Dropped(), 0u);
  queue.Offer(notice(100), 0);
  queue.Offer(notice(101), 0);
  EXPECT_EQ(queue.TakeDropReport(1000 + kEventDropReportMs - 1), 0u);
  EXPECT_EQ(queue.Dropped(), 2u);  // kept for the next report
  EXPECT_EQ(queue.TakeDropReport(1000 + kEventDropReportMs), 2u);
  EXPECT_EQ(queue.TakeDropReport(1000 + 3 * kEventDropReportMs), 0u);
}

TEST(EventCommandTest, TheEnvironmentCarriesTheEntryAndReplacesInheritedValues) {
  const char* inherited[] = {"PATH=/usr/bin:/bin", "HALVEX_EVENT_TEXT=planted", "HALVEX_HOST=planted",
                             "HALVEX_HOSTNAME_OTHER=kept", "LANG=C.UTF-8"};
  EventNotice n{42, 3, "192.0.2.7", "Power failed; $(reboot) `x` \"quoted\" 'single'", 1'800'000'000};
  const std::vector<std::string> env = EventCommand_Environment(n, "rack-07", inherited);
  const std::vector<std::string> expected = {
      "PATH=/usr/bin:/bin",
      "HALVEX_HOSTNAME_OTHER=kept",
      "LANG=C.UTF-8",
      "HALVEX_EVENT_ID=42",
      "HALVEX_EVENT_LEVEL=3",
      "HALVEX_EVENT_SOURCE=192.0.2.7",
      "HALVEX_EVENT_TEXT=Power failed; $(reboot) `x` \"quoted\" 'single'",
      "HALVEX_EVENT_TIME=" + EventCommand_TimeText(n.time),
      "HALVEX_HOST=rack-07",
  };
  EXPECT_EQ(env, expected);
}

TEST(EventCommandTest, TheTimeIsIsoWithTheOffsetOfRfc3339) {
  const std::string text = EventCommand_TimeText(1'800'000'000);
  ASSERT_EQ(text.size(), 25u) << text;  // 2027-01-15T08:00:00+00:00
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], 'T');
  EXPECT_TRUE(text[19] == '+' || text[19] == '-') << text;
  EXPECT_EQ(text[22], ':') << text;
}

}  // namespace
