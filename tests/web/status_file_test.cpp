#include "web/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch.h"
#include "util/file_util.h"
#include "util/process_stat.h"
#include "web/status_render.h"

namespace {

StatusFileContent sample() {
  StatusFileContent c;
  c.pid = 4242;
  c.start_ticks = 987654;
  c.exit_status = 1;
  c.text = "Countdown: 287 seconds left\n";
  c.json = "{\"countdown\": {}}\n";
  return c;
}

TEST(StatusFileTest, ComposedBytesAreExactAndComeBack) {
  const std::string bytes = StatusFile_Compose(sample());
  EXPECT_EQ(bytes,
            "halvex-status 1\npid 4242\nstart 987654\nexit 1\ntext 28\nCountdown: 287 seconds left\n"
            "json 18\n{\"countdown\": {}}\n");
  StatusFileContent back;
  ASSERT_TRUE(StatusFile_Parse(bytes, back));
  EXPECT_EQ(back.pid, 4242);
  EXPECT_EQ(back.start_ticks, 987654);
  EXPECT_EQ(back.exit_status, 1);
  EXPECT_EQ(back.text, sample().text);
  EXPECT_EQ(back.json, sample().json);

  StatusFileContent empty = sample();
  empty.text.clear();
  empty.json = std::string("a\0b", 3);  // blocks are bytes
  ASSERT_TRUE(StatusFile_Parse(StatusFile_Compose(empty), back));
  EXPECT_EQ(back.text, "");
  EXPECT_EQ(back.json, std::string("a\0b", 3));
}

TEST(StatusFileTest, AnythingElseIsRefusedAndLeavesTheContentAlone) {
  const std::string good = StatusFile_Compose(sample());
  const char* bad[] = {
      "",
      "halvex-status 2\npid 4242\nstart 1\nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid 0\nstart 1\nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid -1\nstart 1\nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid 2147483648\nstart 1\nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid 4242\nstart 1\nexit 3\ntext 0\njson 0\n",
      "halvex-status 1\npid 4242\nstart 1234567890123456789\nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid 4242\nstart \nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid 4242\nstart 1\nexit 0\ntext 5\nabc",
      "halvex-status 1\npid 4242\nstart 1\nexit 0\ntext 0\njson 1\n",
      "halvex-status 1\npid 4242\nstart 1\nexit 0\ntext 0\njson 0\nmore",
      "halvex-status 1\npid 4242\nstart 1\nexit 0\njson 0\ntext 0\n",
      "halvex-status 1\npid  4242\nstart 1\nexit 0\ntext 0\njson 0\n",
      "halvex-status 1\npid 4242",
  };
  for (const char* text : bad) {
    StatusFileContent out = sample();
    EXPECT_FALSE(StatusFile_Parse(text, out)) << text;
    EXPECT_EQ(out.text, sample().text) << text;
  }
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    StatusFileContent out;
    EXPECT_FALSE(StatusFile_Parse(std::string_view(good).substr(0, cut), out)) << cut;
  }
}

// The agent's writer: the file is private, names this process, and is
// rewritten only when the status changes.
TEST(StatusFileTest, TheWriterKeepsAPrivateFileNamingThisProcess) {
  const std::string path = Test_ScratchDir("status-file") + "/agent.status";
  ASSERT_TRUE(StatusFile_Update(path.c_str(), nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes;
  ASSERT_EQ(UF_FileLoadLimited(path.c_str(), kStatusFileLimit, bytes), kFileLoaded);
  StatusFileContent content;
  ASSERT_TRUE(StatusFile_Parse(bytes, content)) << bytes;
  EXPECT_EQ(content.pid, static_cast<int>(::getpid()));
  ProcessStat self;
  ASSERT_TRUE(Process_ReadStat(content.pid, self));
  EXPECT_EQ(content.start_ticks, self.start_ticks);
  EXPECT_NE(content.text.find("Countdown: "), std::string::npos) << content.text;
  EXPECT_EQ(content.json.rfind("{\"agent\": {", 0), 0u) << content.json;

  // Unchanged: not written again (a file put in its place stays).
  ASSERT_TRUE(UF_FileReplace(path.c_str(), "other", 5));
  ASSERT_TRUE(StatusFile_Update(path.c_str(), nullptr));
  ASSERT_EQ(UF_FileLoadLimited(path.c_str(), kStatusFileLimit, bytes), kFileLoaded);
  EXPECT_EQ(bytes, "other");

  // Removed, it is written again at the next update.
  StatusFile_Remove(path.c_str());
  EXPECT_FALSE(UF_FileExists(path.c_str()));
  ASSERT_TRUE(StatusFile_Update(path.c_str(), nullptr));
  EXPECT_TRUE(UF_FileExists(path.c_str()));

  // A directory that cannot be written: recorded once, tried each time.
  static int records = 0;
  StatusFile_Remove(path.c_str());
  const std::string missing = Test_ScratchDir("status-file") + "/no-such-dir/agent.status";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(StatusFile_Update(missing.c_str(), [](const char*) { ++records; }));
  EXPECT_EQ(records, 1);
  EXPECT_TRUE(StatusFile_Update(path.c_str(), nullptr));
  StatusFile_Remove(path.c_str());
}

}  // namespace
