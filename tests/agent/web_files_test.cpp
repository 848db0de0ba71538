// The real agent serves its files and pages from memory and still shows
// every change at once: a page file or template changed on disk (in place
// or replaced, with the same size and modification time) is served changed
// on the next request, and the status page's newest log entries are the log
// file's after each new entry, a clear and a log removed behind the agent's
// back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "util/paths.h"

namespace {

const TestPorts kPorts{31100};

// Dates the file a while back, the same time whatever its content: a file
// that settled is kept in memory, and only its identity can tell a change.
constexpr std::time_t kSettledAge = 100;
bool write_settled(const std::string& path, const std::string& content, std::time_t when) {
  if (!Test_WriteFile(path, content)) return false;
  const timespec times[2] = {{when, 0}, {when, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The texts between each `open` and `close` of the page, in order.
std::vector<std::string> between_all(const std::string& page, const std::string& open, const std::string& close) {
  std::vector<std::string> found;
  for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    const std::size_t end = page.find(close, at);
    if (end == std::string::npos) break;
    found.push_back(page.substr(at, end - at));
  }
  return found;
}

std::string html_unescaped(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities)
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), plain);
  return text;
}

// The messages of the log file's newest `n` entries, newest first.
std::vector<std::string> newest_in_file(std::size_t n) {
  std::vector<std::string> lines = Test_Lines(Test_ReadFile(Test_InstallPath("_FILE_LOG.TXT")));
  std::vector<std::string> messages;
  for (auto it = lines.rbegin(); it != lines.rend() && messages.size() < n; ++it) {
    std::size_t at = 0;
    for (int space = 0; space < 4 && at != std::string::npos; ++space) at = it->find(' ', at + 1);
    messages.push_back(at == std::string::npos ? "" : it->substr(at + 1));
  }
  return messages;
}

class WebFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteLoginPages());
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  void TearDown() override {
    for (const char* name : {"wf_style.css", "wf_page.asp", "wf_log.asp", "wf_new"})
      ::unlink(Test_Htdocs(name).c_str());
  }
  std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Test_CurlHttp(kPorts.http(), path, extra);
  }
  std::string Get(const std::string& path) { return Curl(path, {"-H", "Cookie: Corvane=" + id_}); }
  // The login's answer, from `source` (an address of 127.0.0.0/8).
  std::string LoginAnswer(const std::string& password = "", const std::string& source = "127.0.0.1") {
    const std::string challenge = Test_FieldAfter(Curl("/login.asp", {"--interface", source}), "challenge=");
    return Curl("/tarvo/login", {"--interface", source, "--data", Test_LoginFields("admin", challenge, password)});
  }
  void Login() {
    id_ = Test_FieldAfter(LoginAnswer(), "Corvane=");
    ASSERT_EQ(id_.size(), 24u);
    token_ = Test_FieldAfter(Get("/home.asp"), "token=");
    ASSERT_EQ(token_.size(), 24u);
  }

  AgentProcess agent_;
  std::string id_, token_;
};

TEST_F(WebFilesTest, AFileOrPageChangedOnDiskIsServedChangedOnTheNextRequest) {
  Login();
  const std::time_t settled = std::time(nullptr) - kSettledAge;
  struct Case {
    const char* name;
    const char* before;
    const char* after;  // of the same size
    const char* shown_before;
    const char* shown_after;
  } cases[] = {
      {"wf_style.css", "p { color: #111111; }\n", "p { color: #222222; }\n", "#111111", "#222222"},
      {"wf_page.asp", "<p>one <% SUM_SOURCE_NUM %></p>\n", "<p>two <% SUM_SOURCE_NUM %></p>\n", "<p>one 0</p>",
       "<p>two 0</p>"},
  };
  for (const Case& c : cases) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (replaced ? " replaced by rename" : " written in place"));
      const std::string path = Test_Htdocs(c.name);
      ASSERT_TRUE(write_settled(path, c.before, settled));
      for (int request = 0; request < 2; ++request) {
        const std::string shown = Get(std::string("/") + c.name);
        EXPECT_NE(shown.find(c.shown_before), std::string::npos) << shown;
      }
      if (replaced) {
        ASSERT_TRUE(write_settled(Test_Htdocs("wf_new"), c.after, settled));
        ASSERT_EQ(std::rename(Test_Htdocs("wf_new").c_str(), path.c_str()), 0);
      } else {
        ASSERT_TRUE(write_settled(path, c.after, settled));
      }
      const std::string shown = Get(std::string("/") + c.name);
      EXPECT_NE(shown.find(c.shown_after), std::string::npos) << shown;
      EXPECT_EQ(shown.find(c.shown_before), std::string::npos) << shown;
    }
  }
}

TEST_F(WebFilesTest, TheStatusPageShowsTheLogFilesNewestEntriesAfterEveryChange) {
  ASSERT_TRUE(write_settled(Test_Htdocs("wf_log.asp"), "<ul><% SUM_SLOG_LIST %></ul>\n",
                            std::time(nullptr) - kSettledAge));
  Login();
  const auto shown = [&] {
    std::vector<std::string> messages;
    for (const std::string& m : between_all(Get("/wf_log.asp"), "<SUM_SLOG_EVENT>", "</SUM_SLOG_EVENT>"))
      messages.push_back(html_unescaped(m));
    return messages;
  };
  // A failed login is recorded once a while for each address: each comes
  // from an address of its own.
  int sources = 10;
  const auto wrong_login = [&] {
    const std::string source = "127.0.0." + std::to_string(++sources);
    EXPECT_EQ(Test_FieldAfter(LoginAnswer("not-the-password", source), "Corvane="), "");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int entries;  // in the file; -1: some
  } steps[] = {
      {"after the login", [] {}, -1},
      {"a new entry", wrong_login, -1},
      {"the log cleared on its page",
       [&] {
         Curl("/en/hist_config", {"--data", "CLEAR_LOG=1&SYS_UCTOKEN=" + token_, "-H", "Cookie: Corvane=" + id_});
       },
       0},
      {"an entry into the cleared log", wrong_login, 1},
      {"the log removed behind the agent's back, then an entry",
       [&] {
         ASSERT_EQ(::unlink(Test_InstallPath("_FILE_LOG.TXT").c_str()), 0);
         wrong_login();
       },
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::vector<std::string> in_file = newest_in_file(5);
    if (step.entries >= 0) {
      EXPECT_EQ(in_file.size(), static_cast<std::size_t>(step.entries)) << Test_EventLog();
    } else {
      EXPECT_FALSE(in_file.empty());
    }
    EXPECT_EQ(shown(), in_file);
  }
}

}  // namespace
