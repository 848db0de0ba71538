#include "eventlog/event_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "tests/support/scratch.h"

namespace {

class EventViewTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = Test_ScratchDir("eventview");
    std::filesystem::create_directories(base_ + "/httpd/htdocs/tempage");
    EventLog_Init(base_.c_str(), "English");
  }
  void WriteLog(const std::string& content) {
    // A failed assertion returns from this helper only. The calling test is marked as failed but
    // runs on with whatever log there was before.
    ASSERT_TRUE(Test_WriteFile(base_ + "/_FILE_LOG.TXT", content));
    EventLog_Init(base_.c_str(), "English");
  }
  // The log "entry 1" .. "entry count", one per line.
  void WriteNumberedLog(int count) {
    std::string content;
    for (int n = 1; n <= count; ++n) content += "10.0.0.7 1 03/01/2024 10:00:00 entry " + std::to_string(n) + "\n";
    WriteLog(content);
  }
  std::string Table() const { return Test_ReadFile(EventView_TablePath()); }
  // The message cells of the table, top to bottom.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::string table = Table();
    // The message is the last cell of its row, hence the closing row tag. The text may hold no
    // "<", so a message written without escaping drops out of the result. What is captured is
    // still in its escaped form.
    std::regex cell("<td data-label=\"Event\" class=\"event [a-z]+\">([^<]*)</td></tr>");
    // The iterators refer to both the string and the regex, so both must be named locals that
    // outlive the loop.
    for (auto it = std::sregex_iterator(table.begin(), table.end(), cell); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  std::string base_;
};

// Both ends are included: numbered(45, 16) has 30 elements.
std::vector<std::string> numbered(int from, int down_to) {
  std::vector<std::string> out;
  for (int n = from; n >= down_to; --n) out.push_back("entry " + std::to_string(n));
  return out;
}

TEST_F(EventViewTest, PagesOf30NewestFirst) {
  WriteNumberedLog(45);
  g_eventlog.BuildPageView(0);
  EXPECT_EQ(Messages(), numbered(45, 16));
  std::vector<std::string> selection = Test_Lines(Test_ReadFile(EventView_SelectionPath()));
  ASSERT_EQ(selection.size(), 30u);
  // The selection keeps the order of the log. Its first line is therefore entry 16, the oldest on
  // the page, while the table starts with entry 45.
  EXPECT_EQ(selection.front(), "10.0.0.7 1 03/01/2024 10:00:00 entry 16");
  g_eventlog.BuildPageView(1);
  EXPECT_EQ(Messages(), numbered(15, 1));
  // With 45 entries, pages 0 and 1 hold 30 and 15. Page 2 lies past the end and gives an empty but
  // complete table.
  g_eventlog.BuildPageView(2);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(Test_ReadFile(EventView_SelectionPath()).empty());
  EXPECT_NE(Table().find("<th>Event</th></tr></thead>\n<tbody>\n</tbody></table></body></html>\n"), std::string::npos);
}

TEST_F(EventViewTest, TableRowsAlternateAndShowLevelsAndTheAgentAsLocal) {
  WriteLog(
      "0.0.0.0 1 03/01/2024 10:00:00 started\n"
      "10.0.0.7 2 03/01/2024 10:00:01 power failure\n"
      "10.0.0.7 3 03/01/2024 10:00:02 battery low\n"
      "10.0.0.7 9 03/01/2024 10:00:03 odd level\n");
  g_eventlog.BuildPageView(0);
  std::string table = Table();
  EXPECT_EQ(table.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(table.find("<table class=\"stack log\">\n<thead><tr><th>Source</th><th>Date</th><th>Time</th><th>Level</th>"
                       "<th>Event</th></tr></thead>\n"),
            std::string::npos);
  const auto row = [](bool odd, const char* source, const char* time, const char* css, const char* level,
                      const char* event) {
    return std::string(odd ? "<tr class=\"odd\">" : "<tr>") + "<td data-label=\"Source\" class=\"bold\">" + source +
           "</td><td data-label=\"Date\">03/01/2024</td><td data-label=\"Time\">" + time +
           "</td><td data-label=\"Level\" class=\"" + css + "\">" + level + "</td><td data-label=\"Event\" class=\"event " +
           css + "\">" + event + "</td></tr>\n";
  };
  const std::string rows[] = {
      row(false, "10.0.0.7", "10:00:03", "bold", "System", "odd level"),
      row(true, "10.0.0.7", "10:00:02", "critical", "Severity", "battery low"),
      row(false, "10.0.0.7", "10:00:01", "warning", "Warning", "power failure"),
      row(true, "Local", "10:00:00", "normal", "Information", "started"),
  };
  std::size_t at = 0;
  for (const std::string& expected : rows) {
    std::size_t found = table.find(expected, at);
    ASSERT_NE(found, std::string::npos) << expected << "\nin\n" << table;
    at = found;
  }
}

// Pages count from 0 and labels from 1. 400 entries at 30 a page make 14 pages; page 7 has label 8
// and shows 6 to 10, while page 13 shows the last five, 10 to 14. Pages out of range still give
// buttons, and an empty log gives one.
TEST_F(EventViewTest, PageButtons) {
  struct Case {
    int count;
    int page;
    int first, last;  // page labels shown
  } cases[] = {{0, 0, 1, 1}, {400, 0, 1, 5}, {400, 7, 6, 10}, {400, 13, 10, 14}, {45, 5, 1, 2}, {400, -3, 1, 5}};
  for (const Case& c : cases) {
    EventLog_Count = c.count;
    char out[512];
    int n = g_eventlog.PageButtons(out, sizeof out, c.page);
    std::string expected;
    // The number in the button's name is its place in the row, not its label: label 6 on page 7 is
    // LOG_BUT1.
    for (int label = c.first; label <= c.last; ++label)
      expected += "<input type=submit value=\" " + std::to_string(label) + " \" name=LOG_BUT" +
                  std::to_string(label - c.first + 1) + "> ";
    EXPECT_EQ(std::string(out), expected) << c.count << " entries, page " << c.page;
    EXPECT_EQ(n, static_cast<int>(expected.size()));
  }
  char small[10];
  // The result is the number of characters stored, not the length the full text would need.
  EXPECT_EQ(g_eventlog.PageButtons(small, sizeof small, 0), 9);
  EXPECT_EQ(std::string(small), "<input ty");
}

// The line without a date is skipped. "out of order" has a date inside the range but stands behind
// an entry of the next day, and is not selected.
TEST_F(EventViewTest, DateRangeSelectsWholeDaysNewestFirst) {
  WriteLog(
      "10.0.0.7 1 02/29/2024 23:59:59 before\n"
      "10.0.0.7 1 03/01/2024 00:00:00 first of day\n"
      "broken\n"
      "10.0.0.7 1 03/01/2024 23:59:59 last of day\n"
      "10.0.0.7 1 03/02/2024 00:00:00 after\n"
      "10.0.0.7 1 03/01/2024 12:00:00 out of order\n");
  EventDate day{3, 1, 24};
  g_eventlog.BuildDateView(day, day);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"last of day", "first of day"}));
  EXPECT_EQ(Test_ReadFile(EventView_SelectionPath()),
            "10.0.0.7 1 03/01/2024 00:00:00 first of day\n10.0.0.7 1 03/01/2024 23:59:59 last of day\n");
  // A range whose start lies after its end selects nothing.
  g_eventlog.BuildDateView(EventDate{3, 2, 24}, day);
  EXPECT_TRUE(Messages().empty());
}

// Order 0 reads year/month/day, order 1 month/day/year. The year is stored less 2000 in one byte,
// so 2300 becomes 44. With three fields the date is written even when the result is -1; with fewer
// it keeps its 9s. Days are not checked against the month, so February 30 passes.
TEST_F(EventViewTest, ParseEventDate) {
  struct Case {
    const char* text;
    int order;
    int result;
    EventDate date;
  } cases[] = {
      {"2024/02/30", 0, 3, {2, 30, 24}},
      {"03/01/2024", 1, 3, {3, 1, 24}},
      {"13/01/2024", 1, -1, {13, 1, 24}},
      {"03/01/2024", 0, -1, {1, 2024 & 0xFF, static_cast<std::uint8_t>(3 - 2000)}},
      {"2024", 0, 0, {9, 9, 9}},
      {"2024/03", 0, 1, {9, 9, 9}},
      {"1/32/2024", 1, -1, {1, 32, 24}},
      {"12/31/1999", 1, -1, {12, 31, static_cast<std::uint8_t>(-1)}},
      {"12/31/2300", 1, 3, {12, 31, 300 & 0xFF}},
      {"x/y/z", 1, -1, {0, 0, static_cast<std::uint8_t>(-2000)}},
      {"", 1, 0, {9, 9, 9}},
  };
  for (const Case& c : cases) {
    EventDate date{9, 9, 9};
    EXPECT_EQ(ParseEventDate(c.text, &date, c.order), c.result) << c.text;
    EXPECT_EQ(date.month, c.date.month) << c.text;
    EXPECT_EQ(date.day, c.date.day) << c.text;
    EXPECT_EQ(date.year, c.date.year) << c.text;
  }
  EventDate huge;
  EXPECT_EQ(ParseEventDate("99999999999999999999/1/1", &huge, 0), 3) << "saturates instead of overflowing";
}

TEST_F(EventViewTest, CsvHasTheMarkHeaderAndQuotedFields) {
  WriteLog(
      "0.0.0.0 1 03/01/2024 10:00:00 Agent started.\n"
      "10.0.0.7 3 03/01/2024 10:00:01 Battery low, \"replace\" now\n"
      "short line\n");
  g_eventlog.BuildCsv();
  std::string csv = Test_ReadFile(EventView_CsvPath());
  ASSERT_GE(csv.size(), 3u);
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  // The time is that of the run, so only its form can be compared.
  EXPECT_TRUE(std::regex_search(csv, std::regex(R"(^\xEF\xBB\xBFDownload Time: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\n\n)")))
      << csv;
  // Rows follow the log, oldest first, unlike the table. A field with a comma or quotes is quoted
  // and its quotes doubled.
  EXPECT_NE(csv.find("\n\nIP Address,Date,Time,Level,Event\n"
                     ",03/01/2024,10:00:00,Information,Agent started.\n"
                     "10.0.0.7,03/01/2024,10:00:01,Severity,\"Battery low, \"\"replace\"\" now\"\n"),
            std::string::npos)
      << csv;
  EXPECT_EQ(csv.find("short"), std::string::npos);
}

TEST_F(EventViewTest, WithoutALogTheViewsHaveOnlyTheirHeaders) {
  // A selection left from an earlier view must be removed, not kept, when there is no log.
  ASSERT_TRUE(Test_WriteFile(EventView_SelectionPath(), "stale\n"));
  g_eventlog.BuildPageView(0);
  EXPECT_FALSE(std::filesystem::exists(EventView_SelectionPath()));
  EXPECT_TRUE(Messages().empty());
  EXPECT_NE(Table().find("</table></body></html>\n"), std::string::npos);
  g_eventlog.BuildCsv();
  std::string csv = Test_ReadFile(EventView_CsvPath());
  EXPECT_EQ(csv.substr(csv.size() - 35), "\n\nIP Address,Date,Time,Level,Event\n");
}

TEST_F(EventViewTest, TypedNewlinesAndMarkupStayOneEscapedEntry) {
  // The text after the newline has the form of a log line and would count as a second entry if the
  // newline were stored. It becomes a space instead.
  const char* typed = "<script>alert('x')</script>\n0.0.0.0 3 03/01/2024 10:00:00 forged & \"quoted\"";
  g_eventlog.Add("0.0.0.0", 2, "Login failed for %s from %s.", typed, "10.0.0.9", nullptr);
  EXPECT_EQ(Test_Lines(Test_ReadFile(base_ + "/_FILE_LOG.TXT")).size(), 1u);
  g_eventlog.BuildPageView(0);
  std::string table = Table();
  EXPECT_EQ(table.find("<script>"), std::string::npos);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Login failed for &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; 0.0.0.0 3 03/01/2024 "
                            "10:00:00 forged &amp; &quot;quoted&quot; from 10.0.0.9."}));
}

}  // namespace
