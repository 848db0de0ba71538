// Engine boots state file: the strict reader, the count of the next start,
// the atomic file, and the agent keeping boots across starts and wraps.
#include "snmp/engine_boots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "config/settings.h"
#include "snmp/snmp_agent.h"
#include "tests/support/scratch.h"

namespace {

// Parse yields the count, or -1 for refused text. The line may end in nothing, "\n" or "\r\n", and
// leading zeros pass, but the number must lie in 1 to 65535. The row with a NUL gives its length,
// 9, because a plain literal would end at the NUL and read as a good "Boots=3".
TEST(EngineBootsTest, ReadsOnlyTheLineItWrites) {
  struct Case {
    std::string text;
    int boots;
  } cases[] = {
      {"Boots=1\n", 1},
      {"Boots=65535\n", 65535},
      {"Boots=42", 42},
      {"Boots=42\r\n", 42},
      {"Boots=00007\n", 7},
      {"", -1},
      {"Boots=\n", -1},
      {"Boots=0\n", -1},
      {"Boots=65536\n", -1},
      {"Boots=999999\n", -1},
      {"Boots=-3\n", -1},
      {"Boots= 3\n", -1},
      {"boots=3\n", -1},
      {"Boots=3\n\n", -1},
      {"Boots=3\nBoots=4\n", -1},
      {"Boots=3x\n", -1},
      {std::string("Boots=3\0\n", 9), -1},
      {"3\n", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineBoots_Parse(c.text), c.boots) << "'" << c.text << "'";
  // The round trip covers both limits and the step from one digit to two.
  for (std::uint16_t boots : {1, 9, 10, 65535})
    EXPECT_EQ(EngineBoots_Parse(EngineBoots_Format(boots)), boots) << boots;
  EXPECT_EQ(EngineBoots_Format(12), "Boots=12\n");
}

// The -1 that Load returns for a missing file counts on to 1. At 65535 the count stays put instead
// of wrapping to 0, which the reader would refuse.
TEST(EngineBootsTest, NextStartCountsOnAndHoldsAtTheLimit) {
  EXPECT_EQ(EngineBoots_Next(-1), 1) << "no file";
  EXPECT_EQ(EngineBoots_Next(1), 2);
  EXPECT_EQ(EngineBoots_Next(65534), 65535);
  EXPECT_EQ(EngineBoots_Next(65535), 65535);
}

TEST(EngineBootsTest, FileIsReplacedWholeAndPrivate) {
  std::string dir = Test_ScratchDir("boots");
  std::string path = dir + "/" + kEngineBootsFile;
  EXPECT_EQ(EngineBoots_Load(path.c_str()), -1);
  ASSERT_EQ(EngineBoots_Save(path.c_str(), 7), 1);
  EXPECT_EQ(Test_ReadFile(path), "Boots=7\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0) << "no temporary file is left";
  EXPECT_EQ(EngineBoots_Load(path.c_str()), 7);
  // The directory does not exist, so the save fails with 0, and the file saved earlier still reads
  // 7.
  EXPECT_EQ(EngineBoots_Save((dir + "/missing/agent.boots").c_str(), 8), 0);
  EXPECT_EQ(EngineBoots_Load(path.c_str()), 7);
}

TEST(EngineBootsTest, AgentCountsStartsAndWrapsInTheFile) {
  Settings_Defaults(g_settings, std::time(nullptr));
  g_settings.usm_count = 0;
  std::string path = Test_ScratchDir("boots-agent") + "/" + kEngineBootsFile;
  // Plays one agent start. KeepBoots follows Init and takes the count on from the file, so the
  // file carries it between starts.
  auto start = [&] {
    SnmpAgent_Init(nullptr);
    SnmpAgent_KeepBoots(path.c_str());
    return SnmpAgent_Engine().boots();
  };
  EXPECT_EQ(start(), 1) << "no file: the first boot";
  EXPECT_EQ(Test_ReadFile(path), "Boots=1\n");
  EXPECT_EQ(start(), 2);
  EXPECT_EQ(start(), 3);
  EXPECT_EQ(Test_ReadFile(path), "Boots=3\n");

  // 32767 is the last engine time before the wrap, so the next tick gives time 0 and boots 4,
  // written to the file at once.
  SnmpAgent_AdvanceTime(32767);
  EXPECT_EQ(SnmpAgent_Engine().boots(), 3);
  SnmpAgent_SecondTick();
  EXPECT_EQ(SnmpAgent_Engine().time(), 0);
  EXPECT_EQ(SnmpAgent_Engine().boots(), 4) << "the engine time wrapped";
  EXPECT_EQ(Test_ReadFile(path), "Boots=4\n");
  EXPECT_EQ(start(), 5);

  // Without SnmpAgent_KeepBoots nothing is written.
  SnmpAgent_Init(nullptr);
  // 32768 seconds are a full cycle and wrap the time, yet the file keeps the 5 of the last
  // start().
  SnmpAgent_AdvanceTime(32768);
  EXPECT_EQ(Test_ReadFile(path), "Boots=5\n");
}

}  // namespace
