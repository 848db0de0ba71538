#include "eventlog/event_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "eventlog/event_catalogue.h"
#include "tests/support/scratch.h"

namespace {

class EventLogTest : public testing::Test {
 protected:
  // The log is global and outlives the fixture, so each test points it at its scratch directory
  // and lets it count again.
  void SetUp() override {
    base_ = Test_ScratchDir("eventlog");
    EventLog_Init(base_.c_str(), "English");
  }
  std::string Log() const { return Test_ReadFile(base_ + "/_FILE_LOG.TXT"); }
  std::string Entry(int index) const {
    char out[kEventLineBuffer];
    return g_eventlog.ReadEntry(index, out, sizeof out) ? out : "<none>";
  }
  // A log of `count` old lines "... old N" (N from 1) and a fresh count.
  void WriteOldLog(int count) {
    std::string content;
    for (int n = 1; n <= count; ++n) content += "10.0.0.1 1 01/02/2024 03:04:05 old " + std::to_string(n) + "\n";
    ASSERT_TRUE(Test_WriteFile(base_ + "/_FILE_LOG.TXT", content));
    // The file was written without the log's knowledge. Only another Init makes the count match
    // it.
    EventLog_Init(base_.c_str(), "English");
    ASSERT_EQ(EventLog_Count, count);
  }
  std::string base_;
};

TEST_F(EventLogTest, InitFillsEveryOperationAndCountsNothingWithoutALog) {
  EXPECT_EQ(EventLog_Count, 0);
  EXPECT_EQ(std::string(EventLog_BaseDir()), base_);
  void* slots[sizeof(EventLogOps) / sizeof(void*)];
  // Copies the table of operations into plain pointers, so an entry left null is found without
  // naming it. The 11 below has to follow when an operation is added or removed.
  std::memcpy(slots, &g_eventlog, sizeof slots);
  EXPECT_EQ(sizeof slots / sizeof slots[0], 11u);
  for (void* slot : slots) EXPECT_NE(slot, nullptr);
}

TEST_F(EventLogTest, AnEntryIsOneLineReadBackAsEntryZero) {
  // The closing nullptr ends the variable argument list and must be there even when the message
  // takes no arguments.
  g_eventlog.Add("0.0.0.0", 3, "Can't run the OS shutdown command file!", nullptr);
  EXPECT_EQ(EventLog_Count, 1);
  std::string log = Log();
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(0\.0\.0\.0 3 \d\d/\d\d/\d{4} \d\d:\d\d:\d\d Can't run the OS shutdown command file!\n)")))
      << log;
  // The line in the file ends in a newline, which ReadEntry leaves out.
  EXPECT_EQ(Entry(0) + "\n", log);
  EXPECT_EQ(Entry(1), "<none>");
  EXPECT_EQ(Entry(-1), "<none>");
}

TEST_F(EventLogTest, ComposesOnlyWithArguments) {
  // Without arguments the message is copied as it stands, so a percent sign in plain text does no
  // harm. With arguments, %s takes the next one and %% becomes one percent sign, while %d stays as
  // written. A missing argument gives nothing, and a surplus one is ignored.
  struct Case {
    const char* message;
    std::vector<const char*> args;
    const char* text;
  } cases[] = {
      {"100% sure %s %d", {}, "100% sure %s %d"},
      {"User %s logged in from %s.", {"admin", "10.1.2.3"}, "User admin logged in from 10.1.2.3."},
      {"%s at 100%%, %d left", {"x"}, "x at 100%, %d left"},
      {"only %s", {"one", "two"}, "only one"},
      {"%s and %s", {"one"}, "one and "},
      {nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    char out[kEventLineBuffer];
    EventLog_Compose(out, sizeof out, c.message, c.args.data(), static_cast<int>(c.args.size()));
    EXPECT_STREQ(out, c.text) << (c.message ? c.message : "null");
  }
  g_eventlog.Add("0.0.0.0", 1, "50% done", nullptr);
  EXPECT_EQ(Entry(0).substr(Entry(0).size() - 9), " 50% done");
}

TEST_F(EventLogTest, ReadsNewestFirstAndSplitsIntoFiveFields) {
  for (const char* text : {"first entry", "second entry", "third entry has words"})
    g_eventlog.Add("192.168.1.9", 2, "%s", text, nullptr);
  EXPECT_EQ(EventLog_Count, 3);
  EXPECT_NE(Entry(0).find("third entry has words"), std::string::npos);
  EXPECT_NE(Entry(2).find("first entry"), std::string::npos);
  EXPECT_EQ(Entry(3), "<none>");

  // Splitting writes string ends into the buffer it is given, so it needs a copy of its own, and
  // the five pointers are valid only as long as this string. The message keeps its spaces because
  // the split stops at the fourth one.
  std::string line = Entry(0);
  char *source, *level, *date, *time, *message;
  ASSERT_EQ(g_eventlog.SplitEntry(line.data(), &source, &level, &date, &time, &message), 1);
  EXPECT_STREQ(source, "192.168.1.9");
  EXPECT_STREQ(level, "2");
  EXPECT_EQ(std::strlen(date), 10u);
  EXPECT_EQ(std::strlen(time), 8u);
  EXPECT_STREQ(message, "third entry has words");
}

TEST_F(EventLogTest, TheNewestEntriesComeFromTheEndOfTheLogAsReadEntryGivesThem) {
  static char lines[5][kEventLineBuffer];
  EXPECT_EQ(EventLog_ReadNewest(lines, 5), 0) << "no log";
  // Fewer entries than asked for, exactly as many, and a file far longer than the five lines
  // wanted. In the last case the entry added below is cut to the greatest length, so the newest
  // line is also the longest.
  for (int count : {1, 4, 5, 9000}) {
    SCOPED_TRACE(count);
    WriteOldLog(count);
    if (count == 9000) g_eventlog.Add("0.0.0.0", 2, std::string(600, 'x').c_str(), nullptr);  // a longest line
    const int n = std::min(EventLog_Count, 5);
    EXPECT_EQ(EventLog_ReadNewest(lines, 5), n);
    // Lines beyond the entries found must come back as empty strings.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(lines[i], i < n ? Entry(i) : std::string()) << i;
  }
}

// The newest entries kept in memory are those a read of the file gives,
// after every change the agent makes and after one made behind its back.
TEST_F(EventLogTest, TheNewestEntriesInMemoryAreTheFilesAfterEveryChange) {
  const auto add = [](int n) {
    for (int i = 0; i < n; ++i) g_eventlog.Add("10.0.0.2", 2, "entry %s", std::to_string(i).c_str(), nullptr);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"no log", [] {}},
      {"a few entries", [&] { add(3); }},
      {"more than are kept, a longest line among them",
       [&] {
         add(20);
         g_eventlog.Add("0.0.0.0", 1, std::string(600, 'y').c_str(), nullptr);
         add(20);
       }},
      {"the oldest trimmed down to fewer than are kept", [] { g_eventlog.TrimOldest(EventLog_Count - 4); }},
      {"cleared", [] { g_eventlog.Clear(); }},
      {"an entry into the cleared log", [&] { add(1); }},
      {"replaced behind the agent's back, then an entry",
       [&] {
         ASSERT_TRUE(Test_WriteFile(base_ + "/_FILE_LOG.TXT", "10.0.0.1 1 01/02/2024 03:04:05 other\n"));
         add(1);
       }},
      {"removed behind the agent's back, then an entry",
       [&] {
         ASSERT_EQ(std::remove((base_ + "/_FILE_LOG.TXT").c_str()), 0);
         add(2);
       }},
      {"read again at the start", [&] { EventLog_Init(base_.c_str(), "English"); }},
  };
  static char kept[kEventLogNewestKept][kEventLineBuffer];
  static char read[kEventLogNewestKept][kEventLineBuffer];
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int n : {5, kEventLogNewestKept}) {
      const int found = EventLog_ReadNewestFromFile(read, n);
      ASSERT_EQ(EventLog_ReadNewest(kept, n), found) << n;
      EXPECT_EQ(found, std::min(EventLog_Count, n)) << n;
      for (int i = 0; i < found; ++i) EXPECT_STREQ(kept[i], read[i]) << i;
    }
  }
}

TEST_F(EventLogTest, SplitNeedsFourSpaces) {
  // The second text has just three spaces, and in the last one the leading space counts as one of
  // three. A refused line must come back unchanged, so nothing may be written before the fourth
  // space is found.
  for (const char* text : {"10.0.0.1 1 03/01/2024", "10.0.0.1 1 03/01/2024 10:00:00", "", " 1 03/01/2024 x"}) {
    std::string line = text;
    char *s, *l, *d, *t, *m;
    EXPECT_EQ(EventLog_SplitEntry(line.data(), &s, &l, &d, &t, &m), 0) << text;
    EXPECT_EQ(line, text);
  }
  // The fourth space is the last character, which makes an empty message and not an error.
  std::string empty_message = "a 1 03/01/2024 10:00:00 ";
  char *s, *l, *d, *t, *m;
  EXPECT_EQ(EventLog_SplitEntry(empty_message.data(), &s, &l, &d, &t, &m), 1);
  EXPECT_STREQ(m, "");
}

TEST_F(EventLogTest, TheEntryPast10000LeavesTheNewest7501InOrder) {
  WriteOldLog(10000);
  g_eventlog.Add("0.0.0.0", 1, "newest", nullptr);
  // The log drops its oldest 2500 of 10001 entries in one go: 7500 old ones, numbers 2501 to
  // 10000, and the new one remain. Later entries then fit without rewriting the file each time.
  EXPECT_EQ(EventLog_Count, 7501);
  std::vector<std::string> lines = Test_Lines(Log());
  ASSERT_EQ(lines.size(), 7501u);
  EXPECT_EQ(lines.front(), "10.0.0.1 1 01/02/2024 03:04:05 old 2501");
  EXPECT_EQ(lines[7499], "10.0.0.1 1 01/02/2024 03:04:05 old 10000");
  EXPECT_NE(lines.back().find(" newest"), std::string::npos);
  EXPECT_NE(Entry(0).find(" newest"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(base_ + "/Temp.Log"));
}

TEST_F(EventLogTest, AFailedTrimKeepsEveryLineAndCountsThemAgain) {
  WriteOldLog(10000);
  std::filesystem::create_directory(base_ + "/Temp.Log");  // the new file cannot be created
  g_eventlog.Add("0.0.0.0", 1, "newest", nullptr);
  EXPECT_EQ(EventLog_Count, 10001);
  EXPECT_EQ(Test_Lines(Log()).size(), 10001u);
  EXPECT_NE(Entry(0).find(" newest"), std::string::npos);
  // The untrimmed log holds 10001 entries, so index 10000 is the oldest, "old 1".
  EXPECT_EQ(Entry(10000), "10.0.0.1 1 01/02/2024 03:04:05 old 1");
}

TEST_F(EventLogTest, ClearDeletesTheLogAndTheNextEntryStartsAgain) {
  g_eventlog.Add("0.0.0.0", 1, "one", nullptr);
  g_eventlog.Clear();
  EXPECT_FALSE(std::filesystem::exists(base_ + "/_FILE_LOG.TXT"));
  EXPECT_EQ(EventLog_Count, 0);
  EXPECT_EQ(Entry(0), "<none>");
  g_eventlog.Add("0.0.0.0", 1, "two", nullptr);
  EXPECT_EQ(Test_Lines(Log()).size(), 1u);
  EXPECT_EQ(EventLog_Count, 1);
}

TEST_F(EventLogTest, ControlCharactersAndLongTextsStayOneLine) {
  // The text tries to start a second entry. Carriage return, newline, tab and 0x7f each become one
  // space, so it stays within its own line.
  g_eventlog.Add("0.0.0.0", 2, "Login failed for %s", "bob\r\n0.0.0.0 3 01/01/2024 00:00:00 forged\tentry\x7f",
                 nullptr);
  std::string long_text(2000, 'x');
  g_eventlog.Add("0.0.0.0", 1, long_text.c_str(), nullptr);
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xe4\xba\x8b";  // a three-byte character, 1200 bytes
  // Spaces separate the fields, so in the source the space and the newline each become an
  // underscore, giving "fe80::1__x".
  g_eventlog.Add("fe80::1 \nx", 1, wide.c_str(), nullptr);

  std::vector<std::string> lines = Test_Lines(Log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(EventLog_Count, 3);
  EXPECT_EQ(lines[0].substr(lines[0].find("Login")),
            "Login failed for bob  0.0.0.0 3 01/01/2024 00:00:00 forged entry ");
  // The limit of 511 bytes includes the newline.
  EXPECT_EQ(lines[1].size() + 1, 511u);
  EXPECT_LE(lines[2].size() + 1, 511u);
  EXPECT_EQ(lines[2].rfind("fe80::1__x ", 0), 0u);
  // Position 30 lies within the time field: source, level and date with their spaces take 24
  // characters. The next space found is the one before the message.
  std::string tail = lines[2].substr(lines[2].find(' ', 30) + 1);
  EXPECT_EQ(tail.size() % 3, 0u) << "no character is cut in half";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Entry(2 - i), lines[i]);
}

TEST_F(EventLogTest, CommonEventsTakeTheirCatalogueTextAndLevel) {
  std::filesystem::create_directories(base_ + "/language/Test");
  ASSERT_TRUE(Test_WriteFile(base_ + "/language/Test/event-common.ini", "name11=Signal %s caught.\nlevel11=2\n"));
  EventLog_Init(base_.c_str(), "Test");
  EventLog_AddCommon(11, "SIGINT");
  EXPECT_NE(Entry(0).find("0.0.0.0 2 "), std::string::npos) << Entry(0);
  EXPECT_NE(Entry(0).find(" Signal SIGINT caught."), std::string::npos) << Entry(0);
  EventLog_AddCommon(static_cast<int>(g_catalogue.common.size()) + 1);
  EXPECT_EQ(EventLog_Count, 1) << "an event beyond the table is not recorded";
}

// The observer sees each entry as its line holds it; what it records
// itself is not observed again.
std::vector<std::string> g_observed;
void observe_entry(const EventLogRecord& r) {
  g_observed.push_back(std::string(r.source) + "|" + std::to_string(r.level) + "|" + r.text);
  EventLog_Add("0.0.0.0", 3, "recorded by the observer", nullptr);
}

TEST_F(EventLogTest, TheObserverSeesEachEntryAsItsLineHoldsIt) {
  EventLog_Init(base_.c_str(), "English");
  g_observed.clear();
  EventLog_SetObserver(observe_entry);
  EventLog_Add("fe80::1 x", 2, "Card %s: line\nbreak", "a", nullptr);
  EventLog_Add("0.0.0.0", 1, std::string(600, 'y').c_str(), nullptr);
  EventLog_SetObserver(nullptr);
  EventLog_Add("0.0.0.0", 1, "not observed", nullptr);
  ASSERT_EQ(g_observed.size(), 2u);
  EXPECT_EQ(g_observed[0], "fe80::1_x|2|Card a: line break");
  EXPECT_EQ(Entry(4).substr(Entry(4).size() - std::strlen("Card a: line break")), "Card a: line break");
  const std::string& cut = g_observed[1];
  EXPECT_EQ(cut.substr(cut.rfind('|') + 1), Entry(2).substr(Entry(2).find('y'))) << "the text as cut in the line";
  EXPECT_EQ(EventLog_Count, 5);
}

TEST_F(EventLogTest, AnEntryThatDoesNotFitOnDiskLeavesNoBrokenLine) {
  WriteOldLog(3);
  std::string before = Log();
  // A file size limit stands in for a full disk: the write stops part way.
  pid_t child = ::fork();
  // The limit is set in a child process because it would otherwise hold for the tests that follow.
  // With SIGXFSZ ignored, a write past the limit fails instead of ending the process.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Leaves room for 20 bytes after the old lines, so the new entry can start but not finish.
    struct rlimit limit {static_cast<rlim_t>(before.size() + 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    g_eventlog.Add("0.0.0.0", 1, "an entry far longer than the twenty bytes left", nullptr);
    ::_exit(EventLog_Count == 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the count must not rise";
  // The part that did fit must be gone again, or the next entry would be joined to a broken line.
  EXPECT_EQ(Log(), before);
}

TEST_F(EventLogTest, EchoRepeatsEveryLineWithTheSyslogPriorityOfItsLevel) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four levels without the prefix and then four with it. The entry after the echo is switched off
  // reaches the file alone, hence 9 lines there and 8 in the pipe.
  for (bool priority : {false, true}) {
    EventLog_SetEcho(fds[1], priority);
    for (int level = 0; level <= 3; ++level) g_eventlog.Add("10.0.0.9", level, "echo %s", "test", nullptr);
  }
  EventLog_SetEcho(-1, false);
  g_eventlog.Add("10.0.0.9", 1, "not echoed", nullptr);
  ::close(fds[1]);
  std::string echoed;
  char buffer[4096];
  // The loop ends when read returns 0, which needs the write end closed first. The eight short
  // lines fit into the pipe, so writing them did not block without a reader.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) echoed.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);

  std::vector<std::string> logged = Test_Lines(Log());
  std::vector<std::string> lines = Test_Lines(echoed);
  ASSERT_EQ(logged.size(), 9u);
  ASSERT_EQ(lines.size(), 8u) << echoed;
  // Syslog numbers by level 0 to 3: notice, informational, warning and error.
  const char* priorities[] = {"<5>", "<6>", "<4>", "<3>"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], logged[i]) << i;
    EXPECT_EQ(lines[4 + i], priorities[i] + logged[4 + i]) << i;
  }
  EXPECT_NE(logged[0].find(" echo test"), std::string::npos) << logged[0];
}

// A directory in the log file's place stands for a log that cannot be
// written (no descriptor left, a read-only or full disk).
TEST_F(EventLogTest, EntriesTheFileDoesNotTakeWaitInMemoryAndAreWrittenInOrder) {
  const std::string path = base_ + "/_FILE_LOG.TXT";
  struct Case {
    const char* label;
    bool by_next_entry;  // written before the next entry, or by the loop's retry
  } cases[] = {{"retry", false}, {"next entry", true}};
  for (const Case& c : cases) {
    // The round before left a regular file here, which would keep the directory from being
    // created.
    std::filesystem::remove(path);
    EventLog_Init(base_.c_str(), "English");
    ASSERT_TRUE(std::filesystem::create_directory(path)) << c.label;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EventLog_SetEcho(fds[1], false);
    for (const char* text : {"one", "two", "three"}) g_eventlog.Add("10.0.0.9", 2, text, nullptr);
    EventLog_SetEcho(-1, false);
    ::close(fds[1]);
    char buffer[4096];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    EXPECT_EQ(Test_Lines(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0)).size(), 3u)
        << c.label << ": the journal has them at once";
    // Waiting entries show up in the pending count and not in EventLog_Count, which follows the
    // file.
    EXPECT_EQ(EventLog_PendingCount(), 3u) << c.label;
    EXPECT_EQ(EventLog_Count, 0) << c.label;
    // The return value is the number of entries still waiting, so 0 means that everything was
    // written.
    EXPECT_EQ(EventLog_WritePending(), 3u) << c.label << ": still blocked";

    std::filesystem::remove(path);
    if (c.by_next_entry)
      g_eventlog.Add("10.0.0.9", 1, "four", nullptr);
    else
      EXPECT_EQ(EventLog_WritePending(), 0u) << c.label;
    std::vector<std::string> lines = Test_Lines(Log());
    std::vector<std::string> texts;
    // The part after the last space is the whole message, as these texts are single words.
    for (const std::string& line : lines) texts.push_back(line.substr(line.rfind(' ') + 1));
    std::vector<std::string> expected = {"one", "two", "three"};
    if (c.by_next_entry) expected.push_back("four");
    EXPECT_EQ(texts, expected) << c.label;
    EXPECT_EQ(lines[0].rfind("10.0.0.9 2 ", 0), 0u) << c.label;
    EXPECT_EQ(EventLog_Count, static_cast<int>(expected.size())) << c.label;
    EXPECT_EQ(EventLog_PendingCount(), 0u) << c.label;
  }
}

TEST_F(EventLogTest, PendingEntriesAreBoundedAndTheLostOnesAreCountedInTheLog) {
  const std::string path = base_ + "/_FILE_LOG.TXT";
  ASSERT_TRUE(std::filesystem::create_directory(path));
  // Seven more than the limit. The first entries are kept and the later ones dropped, and the note
  // that counts them takes one place beyond the limit.
  const int added = static_cast<int>(kEventLogPendingLimit) + 7;
  for (int i = 1; i <= added; ++i) g_eventlog.Add("0.0.0.0", 1, "entry %s", std::to_string(i).c_str(), nullptr);
  EXPECT_EQ(EventLog_PendingCount(), kEventLogPendingLimit + 1) << "the kept entries and the note";

  std::filesystem::remove(path);
  g_eventlog.Add("0.0.0.0", 1, "after", nullptr);
  std::vector<std::string> lines = Test_Lines(Log());
  // The kept entries, the note and "after". The note comes before "after", at the point in the
  // order where entries are absent.
  ASSERT_EQ(lines.size(), kEventLogPendingLimit + 2);
  for (std::size_t i = 0; i < kEventLogPendingLimit; ++i)
    ASSERT_EQ(lines[i].substr(lines[i].find(" entry ") + 1), "entry " + std::to_string(i + 1)) << i;
  const std::string& note = lines[kEventLogPendingLimit];
  EXPECT_EQ(note.rfind("0.0.0.0 3 ", 0), 0u) << note;
  EXPECT_TRUE(note.ends_with(" 7 event log entries could not be written and are lost.")) << note;
  EXPECT_EQ(lines.back().substr(lines.back().rfind(' ') + 1), "after");
  EXPECT_EQ(EventLog_Count, static_cast<int>(lines.size()));
  EXPECT_EQ(EventLog_PendingCount(), 0u);
}

}  // namespace
