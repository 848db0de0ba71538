#include "core/alarm_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

AlarmFileSource power_failure(int index, const char* address, std::int64_t since) {
  AlarmFileSource s;
  s.index = index;
  s.address = address;
  s.flags = {0x2, 0, 0};  // MIBv4 power-fail bit
  s.since = {since, 0, 0, 0, 0};
  return s;
}

TEST(AlarmFileTest, FormatsTheExactText) {
  AlarmFileSource both = power_failure(3, "fe80::1", 1765729000);
  both.flags = {0x2 | 0x4, 0x800, 0};
  both.since = {1765729000, 1765729010, 0, 0, 1765729020};
  EXPECT_EQ(AlarmFile_Format({power_failure(0, "127.0.0.1", 1765728000), both}),
            "Version=1\n"
            "Source=0 127.0.0.1 00000002 00000000 00000000 1765728000 0 0 0 0\n"
            "Source=3 fe80::1 00000006 00000800 00000000 1765729000 1765729010 0 0 1765729020\n"
            "End\n");
  EXPECT_EQ(AlarmFile_Format({}), "Version=1\nEnd\n");
}

TEST(AlarmFileTest, RoundTrips) {
  const std::vector<std::vector<AlarmFileSource>> kCases = {
      {},
      {power_failure(0, "127.0.0.1", 1)},
      {power_failure(31, "192.168.100.200", 1765728000), power_failure(0, "::1", 1765728001)},
  };
  for (const auto& sources : kCases) {
    std::vector<AlarmFileSource> parsed;
    ASSERT_TRUE(AlarmFile_Parse(AlarmFile_Format(sources), parsed)) << AlarmFile_Format(sources);
    EXPECT_EQ(parsed, sources);
  }
}

TEST(AlarmFileTest, RefusesMalformedText) {
  const std::string kGood = "Source=0 127.0.0.1 00000002 00000000 00000000 1765728000 0 0 0 0\n";
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no version", kGood + "End\n"},
      {"another version", "Version=2\n" + kGood + "End\n"},
      {"no end: cut short", "Version=1\n" + kGood},
      {"cut inside a line", "Version=1\nSource=0 127.0.0.1 000"},
      {"last line without its line end", "Version=1\n" + kGood + "End"},
      {"text after the end", "Version=1\nEnd\nSource=0 127.0.0.1 2 0 0 1 0 0 0 0\n"},
      {"unknown line", "Version=1\nPower=1\nEnd\n"},
      {"index past the sources", "Version=1\nSource=32 127.0.0.1 2 0 0 1 0 0 0 0\nEnd\n"},
      {"negative index", "Version=1\nSource=-1 127.0.0.1 2 0 0 1 0 0 0 0\nEnd\n"},
      {"repeated index", "Version=1\n" + kGood + kGood + "End\n"},
      {"address with a space", "Version=1\nSource=0 127.0.0.1  2 0 0 1 0 0 0 0\nEnd\n"},
      {"address of other characters", "Version=1\nSource=0 host;rm 2 0 0 1 0 0 0 0\nEnd\n"},
      {"address too long", "Version=1\nSource=0 " + std::string(46, '1') + " 2 0 0 1 0 0 0 0\nEnd\n"},
      {"flag word too wide", "Version=1\nSource=0 127.0.0.1 100000000 0 0 1 0 0 0 0\nEnd\n"},
      {"flag word not hex", "Version=1\nSource=0 127.0.0.1 0x2 0 0 1 0 0 0 0\nEnd\n"},
      {"a time missing", "Version=1\nSource=0 127.0.0.1 2 0 0 1 0 0 0\nEnd\n"},
      {"a field too many", "Version=1\nSource=0 127.0.0.1 2 0 0 1 0 0 0 0 0\nEnd\n"},
      {"negative time", "Version=1\nSource=0 127.0.0.1 2 0 0 -1 0 0 0 0\nEnd\n"},
      {"time beyond range", "Version=1\nSource=0 127.0.0.1 2 0 0 99999999999999999999 0 0 0 0\nEnd\n"},
      {"carriage returns", "Version=1\r\nEnd\r\n"},
      {"NUL bytes", std::string("Version=1\n\0End\n", 15)},
      {"33 sources", [] {
         std::string t = "Version=1\n";
         for (int i = 0; i < 33; ++i) t += "Source=" + std::to_string(i % 32) + " 10.0.0.1 2 0 0 1 0 0 0 0\n";
         return t + "End\n";
       }()},
  };
  for (const auto& c : kCases) {
    std::vector<AlarmFileSource> parsed = {power_failure(0, "x", 1)};
    EXPECT_FALSE(AlarmFile_Parse(c.text, parsed)) << c.name;
    EXPECT_TRUE(parsed.empty()) << c.name;
  }
}

TEST(AlarmFileTest, RestoresOnlyYoungConditionsFromSinceTheBoot) {
  const std::int64_t now = 1765730000, boot = now - 7200;
  const struct {
    const char* name;
    std::int64_t since;
    bool kept;
  } kCases[] = {
      {"ten seconds old", now - 10, true},
      {"just under an hour", now - 3599, true},
      {"an hour old", now - 3600, false},
      {"from before the boot", boot - 1, false},
      {"dated after now: the clock went back", now + 50, true},
      {"not set", 0, false},
  };
  for (const auto& c : kCases) {
    AlarmFileSource saved = power_failure(0, "127.0.0.1", c.since);
    saved.flags[0] |= 0x4 | 0x1;  // battery-low bit (no condition saved) and a bit of no condition
    AlarmFileSource kept = AlarmFile_Restorable(saved, now, boot);
    EXPECT_EQ(kept.flags, (std::array<std::uint32_t, 3>{c.kept ? 0x2u : 0u, 0, 0})) << c.name;
    EXPECT_EQ(kept.since[0], c.kept ? std::min(c.since, now) : 0) << c.name;
    EXPECT_EQ(AlarmFile_Any(kept), c.kept) << c.name;
  }
}

}  // namespace
