/*
 * Checks the text form of saved alarm conditions and the rules for taking them back. The two
 * helpers build files in memory; these are formatted, compared with exact text and parsed back,
 * while hand-written broken texts must be refused and leave an empty result. The last two tests
 * work on the structures directly and judge times against a given boot clock, first for one
 * source, then for a whole file.
 */
#include "core/alarm_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char kBoot[] = "79b8a1f9-f3dc-4bae-9d7c-06345bce0b21";

// Fills only the first of the five condition slots, the one that goes with flag 0x2. The wall time
// and the boot time of a condition share the same slot.
AlarmFileSource power_failure(int index, const char* address, std::int64_t since, std::int64_t since_boot) {
  AlarmFileSource s;
  s.index = index;
  s.address = address;
  s.flags = {0x2, 0, 0};  // MIBv4 power-fail bit
  s.since = {since, 0, 0, 0, 0};
  s.since_boot = {since_boot, 0, 0, 0, 0};
  return s;
}

AlarmFile file_of(std::vector<AlarmFileSource> sources, int version = kAlarmFileVersion) {
  AlarmFile file;
  file.version = version;
  if (version >= 2) file.boot_id = kBoot;
  file.sources = std::move(sources);
  // Version 1 text has no boot times and no boot line. Left in place, a boot time of 7 would be
  // lost in formatting and come back as 0, so the round trip would not compare equal.
  if (version < 2)
    for (AlarmFileSource& s : file.sources) s.since_boot = {};
  return file;
}

TEST(AlarmFileTest, FormatsTheExactText) {
  AlarmFileSource both = power_failure(3, "fe80::1", 1765729000, 500);
  // Flag words are written as eight hex digits with leading zeros, so 0x2 | 0x4 becomes 00000006.
  // The five wall times follow, then the five boot times, with 0 for an unused slot.
  both.flags = {0x2 | 0x4, 0x800, 0};
  both.since = {1765729000, 1765729010, 0, 0, 1765729020};
  both.since_boot = {500, 510, 0, 0, 520};
  EXPECT_EQ(AlarmFile_Format(file_of({power_failure(0, "127.0.0.1", 1765728000, 1), both})),
            "Version=2\n"
            "Boot=79b8a1f9-f3dc-4bae-9d7c-06345bce0b21\n"
            "Source=0 127.0.0.1 00000002 00000000 00000000 1765728000 0 0 0 0 1 0 0 0 0\n"
            "Source=3 fe80::1 00000006 00000800 00000000 1765729000 1765729010 0 0 1765729020 500 510 0 0 520\n"
            "End\n");
  // A file without sources still gets its header and the End line, which is how the parser tells a
  // complete file from one cut short.
  EXPECT_EQ(AlarmFile_Format(file_of({})), "Version=2\nBoot=79b8a1f9-f3dc-4bae-9d7c-06345bce0b21\nEnd\n");
  // An older agent's file, as tests of it need one.
  EXPECT_EQ(AlarmFile_Format(file_of({power_failure(0, "127.0.0.1", 1765728000, 0)}, 1)),
            "Version=1\nSource=0 127.0.0.1 00000002 00000000 00000000 1765728000 0 0 0 0\nEnd\n");
}

TEST(AlarmFileTest, RoundTrips) {
  // Index 31 is the highest one accepted, and it stands before index 0 to show that the order of
  // the sources survives.
  const std::vector<AlarmFile> kCases = {
      file_of({}),
      file_of({power_failure(0, "127.0.0.1", 1, 1)}),
      file_of({power_failure(31, "192.168.100.200", 1765728000, 86400), power_failure(0, "::1", 1765728001, 2)}),
      [] {
        // file_of always sets an identity for version 2, so it is emptied afterwards. The text
        // then holds a bare "Boot=" line, which must be accepted, unlike a missing one.
        AlarmFile unknown = file_of({power_failure(0, "127.0.0.1", 1765728000, 7)});
        unknown.boot_id = "";  // the host had none to read
        return unknown;
      }(),
      file_of({power_failure(2, "10.0.0.1", 1765728000, 0)}, 1),
  };
  for (const AlarmFile& file : kCases) {
    AlarmFile parsed;
    ASSERT_TRUE(AlarmFile_Parse(AlarmFile_Format(file), parsed)) << AlarmFile_Format(file);
    EXPECT_EQ(parsed, file) << AlarmFile_Format(file);
  }
}

TEST(AlarmFileTest, RefusesMalformedText) {
  // Joined with "End\n" these two make a well-formed version 2 text, so a case built from them
  // differs from good input by the flaw it names.
  const std::string kHead = std::string("Version=2\nBoot=") + kBoot + "\n";
  const std::string kGood = "Source=0 127.0.0.1 00000002 00000000 00000000 1765728000 0 0 0 0 5 0 0 0 0\n";
  const struct {
    const char* name;
    // This is a std::string and not a char pointer because one case holds a NUL. Its length is
    // given as 10 + 6 + 1 + 4 = 21 bytes; otherwise the text would end at the NUL.
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no version", kGood + "End\n"},
      {"another version", "Version=3\nBoot=\n" + kGood + "End\n"},
      {"no boot line", "Version=2\n" + kGood + "End\n"},
      {"boot line later", "Version=2\n" + kGood + "Boot=" + kBoot + "\nEnd\n"},
      {"boot line twice", kHead + "Boot=" + kBoot + "\nEnd\n"},
      {"boot line in version 1", "Version=1\nBoot=" + std::string(kBoot) + "\nEnd\n"},
      {"boot identity of other characters", "Version=2\nBoot=79B8A1F9 f3dc\nEnd\n"},
      {"boot identity too long", "Version=2\nBoot=" + std::string(65, 'a') + "\nEnd\n"},
      {"no end: cut short", kHead + kGood},
      {"cut inside a line", kHead + "Source=0 127.0.0.1 000"},
      {"last line without its line end", kHead + kGood + "End"},
      {"text after the end", kHead + "End\n" + kGood},
      {"unknown line", kHead + "Power=1\nEnd\n"},
      {"index past the sources", kHead + "Source=32 127.0.0.1 2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"negative index", kHead + "Source=-1 127.0.0.1 2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"repeated index", kHead + kGood + kGood + "End\n"},
      {"address with a space", kHead + "Source=0 127.0.0.1  2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"address of other characters", kHead + "Source=0 host;rm 2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"address too long", kHead + "Source=0 " + std::string(46, '1') + " 2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"flag word too wide", kHead + "Source=0 127.0.0.1 100000000 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"flag word not hex", kHead + "Source=0 127.0.0.1 0x2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"a boot time missing", kHead + "Source=0 127.0.0.1 2 0 0 1 0 0 0 0 1 0 0 0\nEnd\n"},
      {"version 1 line in version 2", kHead + "Source=0 127.0.0.1 2 0 0 1 0 0 0 0\nEnd\n"},
      {"version 2 line in version 1", "Version=1\nSource=0 127.0.0.1 2 0 0 1 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"a field too many", kHead + "Source=0 127.0.0.1 2 0 0 1 0 0 0 0 1 0 0 0 0 0\nEnd\n"},
      {"wall time without boot time", kHead + "Source=0 127.0.0.1 2 0 0 1 0 0 0 0 0 0 0 0 0\nEnd\n"},
      {"boot time without wall time", kHead + "Source=0 127.0.0.1 2 0 0 0 0 0 0 0 1 0 0 0 0\nEnd\n"},
      {"negative time", kHead + "Source=0 127.0.0.1 2 0 0 1 0 0 0 0 -1 0 0 0 0\nEnd\n"},
      {"time beyond range", kHead + "Source=0 127.0.0.1 2 0 0 1 0 0 0 0 99999999999999999999 0 0 0 0\nEnd\n"},
      {"carriage returns", "Version=2\r\nBoot=\r\nEnd\r\n"},
      {"NUL bytes", std::string("Version=2\nBoot=\n\0End\n", 21)},
      {"33 sources", [&] {
         std::string t = kHead;
         // Valid indexes run from 0 to 31, so a 33rd line has to repeat one: 32 % 32 gives 0
         // again.
         for (int i = 0; i < 33; ++i) t += "Source=" + std::to_string(i % 32) + " 10.0.0.1 2 0 0 1 0 0 0 0 1 0 0 0 0\n";
         return t + "End\n";
       }()},
  };
  for (const auto& c : kCases) {
    // The result starts out filled, so a parser that fails without resetting it is caught by the
    // second check.
    AlarmFile parsed = file_of({power_failure(0, "x", 1, 1)});
    EXPECT_FALSE(AlarmFile_Parse(c.text, parsed)) << c.name;
    EXPECT_EQ(parsed, AlarmFile{}) << c.name;
  }
}

TEST(AlarmFileTest, RestoresOnlyYoungConditionsByTheBootClock) {
  // The age is now_boot minus since_boot, and a condition is kept when that is at least 0 and
  // below 3600. A start at 16401 gives 3599 and is kept, 16400 gives 3600 and is dropped, and
  // 20001 lies ahead of now and is dropped.
  const std::int64_t now_boot = 20000, wall = 1765730000;
  const struct {
    const char* name;
    std::int64_t since_boot;
    std::int64_t since;  // the wall clock plays no part
    bool kept;
  } kCases[] = {
      {"ten seconds old", now_boot - 10, wall - 10, true},
      {"ten seconds old, the wall clock since stepped 2 hours ahead", now_boot - 10, wall - 7210, true},
      {"ten seconds old, the wall clock since stepped back", now_boot - 10, wall + 3590, true},
      {"begun this second", now_boot, wall, true},
      {"just under an hour", now_boot - 3599, wall - 3599, true},
      {"an hour old", now_boot - 3600, wall - 10, false},
      {"ahead of now", now_boot + 1, wall - 10, false},
      {"not set", 0, 0, false},
  };
  for (const auto& c : kCases) {
    AlarmFileSource saved = power_failure(0, "127.0.0.1", c.since, c.since_boot);
    saved.flags[0] |= 0x4 | 0x1;  // battery-low bit (no condition saved) and a bit of no condition
    AlarmFileSource kept = AlarmFile_Restorable(saved, now_boot);
    // All three words are compared, so the two extra bits must be gone even when the power failure
    // is kept: 0x7 goes in and 0x2 comes out.
    EXPECT_EQ(kept.flags, (std::array<std::uint32_t, 3>{c.kept ? 0x2u : 0u, 0, 0})) << c.name;
    EXPECT_EQ(kept.since_boot[0], c.kept ? c.since_boot : 0) << c.name;
    EXPECT_EQ(kept.since[0], c.kept ? c.since : 0) << c.name;
    EXPECT_EQ(AlarmFile_Any(kept), c.kept) << c.name;
  }
}

TEST(AlarmFileTest, AConditionBegunAfterNowMakesTheFileDamaged) {
  const std::int64_t now_boot = 20000;
  AlarmFileSource later = power_failure(1, "127.0.0.2", 1765730000, 100);
  // The times move to the fourth slot of the second source, so a check that looks only at the
  // first source or the first slot would miss the one that is ahead.
  later.since = {0, 0, 0, 1765730000, 0};
  later.since_boot = {0, 0, 0, now_boot + 1, 0};
  EXPECT_TRUE(AlarmFile_AheadOf(file_of({power_failure(0, "127.0.0.1", 1, 10), later}), now_boot));
  // A start equal to now is not ahead; the limit is the same as in AlarmFile_Restorable, which
  // keeps a condition begun this second.
  EXPECT_FALSE(AlarmFile_AheadOf(file_of({power_failure(0, "127.0.0.1", 1, now_boot)}), now_boot));
  EXPECT_FALSE(AlarmFile_AheadOf(file_of({}), now_boot));
}

}  // namespace
