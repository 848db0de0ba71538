#include "web/template.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "util/paths.h"
#include "web/http_response.h"

namespace {

// Stand-in provider: knows SYS_NAME and DEV_VALUE, echoes DEV_PAIRS as the
// pairs it was handed, and records every name it was asked for.
std::vector<std::string> g_asked;

void stand_in_provider(std::FILE* out, const char* name, int pair_count, const char* const* pairs) {
  g_asked.emplace_back(name);
  WebReply_Clear();
  const std::string n = name;
  if (n == "SYS_NAME") {
    WebReply_Emit(out, "agent");
  } else if (n == "LOG_3") {
    WebReply_Emit(out, "[page three]");
  } else if (n == "DEV_PAIRS") {
    std::string text;
    for (int k = 0; k < pair_count; ++k) text += std::string(pairs[2 * k]) + ":" + pairs[2 * k + 1] + ";";
    WebReply_Emit(out, text);
  }
}

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked.clear();
    Template_SetValueProvider(stand_in_provider);
    Template_SetAnswerOwner(nullptr, nullptr);
    Template_SetMessages("", "", "");
  }
  void TearDown() override { Template_SetValueProvider(nullptr); }

  static std::string expand(std::string_view page, const char* query = nullptr, int message_page = 0) {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    Template_ExpandText(page, query, message_page, out);
    std::fclose(out);
    std::string result(data, size);
    std::free(data);
    return result;
  }
};

TEST_F(TemplateTest, VariablesNeedOneSpaceInsideEachBracket) {
  struct Case {
    const char* page;
    const char* expanded;
  };
  const Case cases[] = {
      {"<p><% SYS_NAME %></p>", "<p>agent</p>"},
      {"<%SYS_NAME %>", "<%SYS_NAME %>"},
      {"<% SYS_NAME%>", "<% SYS_NAME%>"},
      {"a<% SYS_NAME %>b<% SYS_NAME %>c", "aagentbagentc"},
      {"<% UNKNOWN %>|", "|"},                       // unknown names write nothing
      {"x <% unterminated", "x <% unterminated"},   // no closing bracket
      {"<% <% SYS_NAME %>", ""},                     // the name runs to the first " %>"
      {"<% %>", "<% %>"},
      {"", ""},
      {"no variables at all\n", "no variables at all\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.page), c.expanded) << c.page;
}

TEST_F(TemplateTest, OverlongNamesAreCopiedAndPagesEndAtNul) {
  const std::string name512(512, 'N');
  const std::string name513(513, 'N');
  EXPECT_EQ(expand("<% " + name513 + " %>!"), "<% " + name513 + " %>!");
  expand("<% " + name512 + " %>");
  ASSERT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(g_asked[0], name512);
  EXPECT_EQ(expand(std::string("before<% SYS_NAME %>\0<% SYS_NAME %>after", 40)), "beforeagent");
}

TEST_F(TemplateTest, QueryPairsStandOnlyForQueryVariablesAndAreHtmlEscaped) {
  EXPECT_EQ(expand("<% account %>", "account=x"), "x");
  // The agent's own values (names in capitals) never come from the query.
  EXPECT_EQ(expand("<% SYS_NAME %>", "SYS_NAME=fromquery"), "agent");
  EXPECT_EQ(expand("<a href=\"<% LIN_INDEX_ASP %>\">", "LIN_INDEX_ASP=javascript:alert(1)"), "<a href=\"\">");
  // A reflected script stays text; the value is otherwise not decoded.
  EXPECT_EQ(expand("<input value=\"<% account %>\">", "account=<script>alert('x')</script>&a=%3C"),
            "<input value=\"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\">");
  EXPECT_EQ(expand("<% a %>", "a=%3Cb%3E"), "%3Cb%3E");
  EXPECT_EQ(expand("<% a %>", "a=\"q\"&amp"), "&quot;q&quot;");
}

TEST_F(TemplateTest, ValuesLandOnlyInTextAndQuotedAttributes) {
  struct Case {
    const char* page;
    const char* expanded;
  };
  const Case cases[] = {
      {"<p><% SYS_NAME %></p>", "<p>agent</p>"},
      {"<input value=\"<% SYS_NAME %>\" title='<% SYS_NAME %>'>", "<input value=\"agent\" title='agent'>"},
      {"<p data-x=\"a\"><% SYS_NAME %></p>", "<p data-x=\"a\">agent</p>"},
      {"<title>A · <% SYS_NAME %></title>", "<title>A · agent</title>"},
      // Script and style bodies, whatever their type, and comments.
      {"<SCRIPT type=\"text/javascript\">var v = <% SYS_NAME %>;</script><% SYS_NAME %>",
       "<SCRIPT type=\"text/javascript\">var v = ;</script>agent"},
      {"<script type=\"text/plain\"><% SYS_NAME %></script >", "<script type=\"text/plain\"></script >"},
      {"<style>p{}<% SYS_NAME %></style>", "<style>p{}</style>"},
      {"<!-- <% SYS_NAME %> --><% SYS_NAME %>", "<!--  -->agent"},
      {"<scripts><% SYS_NAME %>", "<scripts>agent"},  // no script element
      // Event handlers, styles, unquoted values, tag and attribute names.
      {"<button onclick=\"<% SYS_NAME %>\" ONload='<% SYS_NAME %>'>", "<button onclick=\"\" ONload=''>"},
      {"<p style=\"<% SYS_NAME %>\">", "<p style=\"\">"},
      {"<input value=<% SYS_NAME %>>", "<input value=>"},
      {"<input type=\"radio\" <% SYS_NAME %>>", "<input type=\"radio\" >"},
      {"<<% SYS_NAME %>>", "<>"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.page), c.expanded) << c.page;
  // A value that may not be written is not even asked for.
  g_asked.clear();
  expand("<script><% SYS_NAME %></script><a onclick=\"<% SYS_NAME %>\">");
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(TemplateTest, UrlAttributesTakeOnlyPathsOnThisServer) {
  struct Case {
    const char* query;
    const char* expanded;
  };
  const Case cases[] = {
      {"u=/en/sys_web.asp", "<a href=\"/en/sys_web.asp\">"},
      {"u=/", "<a href=\"/\">"},
      {"u=#back", "<a href=\"#back\">"},
      {"u=javascript:alert(1)", "<a href=\"\">"},
      {"u=//elsewhere.example/x", "<a href=\"\">"},
      {"u=/\\elsewhere.example", "<a href=\"\">"},
      {"u=http://elsewhere.example/", "<a href=\"\">"},
      {"u=data:text/html,x", "<a href=\"\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand("<a href=\"<% u %>\">", c.query), c.expanded) << c.query;
  // After a fixed start the rest of the URL is the page's own.
  EXPECT_EQ(expand("<form action=\"/x?p=<% u %>\">", "u=javascript:1"), "<form action=\"/x?p=javascript:1\">");
  EXPECT_EQ(expand("<img src='<% u %>'>", "u=/a.png"), "<img src='/a.png'>");
}

TEST_F(TemplateTest, QuerySplitsIntoAtMostSixteenPairs) {
  struct Case {
    const char* query;
    const char* pairs;  // as the provider sees them
  };
  const Case cases[] = {
      {"a=1&b=2", "a:1;b:2;"},
      {"&&a=1&&&b=2&", "a:1;b:2;"},          // runs of '&' count as one
      {"a==1&b=2=3", "a:1;b:2=3;"},          // runs of '=' too; the value keeps further '='
      {"a&=1&b=&c=3", "c:3;"},               // name and value are both needed
      {"", ""},
      {"a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10&k=11&l=12&m=13&n=14&o=15&p=16&q=17",
       "a:1;b:2;c:3;d:4;e:5;f:6;g:7;h:8;i:9;j:10;k:11;l:12;m:13;n:14;o:15;p:16&q=17;"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand("<% DEV_PAIRS %>", c.query), c.pairs) << c.query;
}

TEST_F(TemplateTest, HashPiecesNamingQueryPairsAreSubstituted) {
  EXPECT_EQ(expand("<% LOG_#page# %>", "page=3"), "[page three]");
  EXPECT_EQ(g_asked.back(), "LOG_3");
  // A substituted name that is itself a query pair takes that pair's value.
  EXPECT_EQ(expand("<% v#n# %>", "n=1&v1=one"), "one");
  struct Case {
    const char* name;
    const char* query;
    const char* asked;
  };
  const Case cases[] = {
      {"LOG_#page#", "other=1", "LOG_#page#"},        // nothing replaced: the name stays
      {"A#page #B", "page=3", "A#page #B"},           // a piece ending in a space is kept
      {"#page##page#", "page=2", "22"},
      {"LOG_#page#", nullptr, "LOG_#page#"},          // no query: no substitution
      {"LOG_#page#", "page=PAGE", "LOG_#page#"},      // only numbers are substituted
      {"#v#", "v=SYS_NAME", "#v#"},
  };
  for (const Case& c : cases) {
    expand(std::string("<% ") + c.name + " %>", c.query);
    EXPECT_EQ(g_asked.back(), c.asked) << c.name;
  }
  // A result longer than 512 characters is not used.
  const std::string query = "p=" + std::string(600, 'z');
  expand("<% X#p# %>", query.c_str());
  EXPECT_EQ(g_asked.back(), "X#p#");
}

TEST_F(TemplateTest, MessageNamesResolveOnlyOnTheMessagePage) {
  Template_SetMessages("/en/sys_web.asp", "Saved", "<b>Done</b>");
  const std::string page = "<% ERR_TITLE %>|<% ERR_MSG %>|<% ERR_PATH %>|<% SYS_NAME %>";
  EXPECT_EQ(expand(page, nullptr, 1), "Saved|<b>Done</b>|/en/sys_web.asp|agent");
  EXPECT_EQ(expand(page, nullptr, 0), "|||agent");
  // A system variable on the message page is written once.
  EXPECT_EQ(g_asked, (std::vector<std::string>{"SYS_NAME", "ERR_TITLE", "ERR_MSG", "ERR_PATH", "SYS_NAME"}));
}

TEST_F(TemplateTest, MessageTextsAreCutToTheirCapacity) {
  const std::string long_text(400, 'm');
  Template_SetMessages(long_text.c_str(), long_text.c_str(), long_text.c_str());
  EXPECT_EQ(std::string(Template_Messages().path), long_text.substr(0, 127));
  EXPECT_EQ(std::string(Template_Messages().title), long_text.substr(0, 127));
  EXPECT_EQ(std::string(Template_Messages().body), long_text.substr(0, 255));
}

TEST_F(TemplateTest, ExpandFillsMemoryAndLeavesNoFile) {
  const std::string dir = Test_ScratchDir("template_expand");
  const std::string page = dir + "/page.asp";
  ASSERT_TRUE(Test_WriteFile(page, "<h1><% SYS_NAME %></h1>"));
  const auto tmp_entries = [] {
    std::vector<std::string> names;
    if (DIR* d = opendir(Path_Tmp("").c_str())) {
      while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = tmp_entries();
  std::string out = "stale";
  ASSERT_EQ(Template_Expand(page.c_str(), nullptr, 0, out), 1);
  EXPECT_EQ(out, "<h1>agent</h1>");
  std::string backslashed = page;
  backslashed[backslashed.rfind('/')] = '\\';
  ASSERT_EQ(Template_Expand(backslashed.c_str(), nullptr, 0, out), 1);
  EXPECT_EQ(out, "<h1>agent</h1>");
  EXPECT_EQ(tmp_entries(), before);
  out = "x";
  EXPECT_EQ(Template_Expand((dir + "/missing.asp").c_str(), nullptr, 0, out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Template_Expand(dir.c_str(), nullptr, 0, out), 0);  // a directory
}

// A page is parsed once and kept with its file: the kept pieces expand as
// the page does, and a page written again (the same size and modification
// time, or replaced) is expanded changed on the next request.
TEST_F(TemplateTest, AKeptPageExpandsChangedOnceItsFileChanged) {
  const std::string dir = Test_ScratchDir("template_kept");
  const std::string page = dir + "/kept.asp";
  const std::time_t settled = std::time(nullptr) - 100;
  const auto write = [&](const std::string& path, const std::string& text) {
    ASSERT_TRUE(Test_WriteFile(path, text));
    const timespec times[2] = {{settled, 0}, {settled, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::string text = "<a href=\"<% SYS_NAME %>\"><% SYS_NAME %></a><!-- <% SYS_NAME %> --><% SYS_NAME";
  write(page, text);
  std::string out;
  for (int request = 0; request < 2; ++request) {
    ASSERT_EQ(Template_Expand(page.c_str(), nullptr, 0, out), 1);
    EXPECT_EQ(out, expand(text));
    EXPECT_EQ(out, "<a href=\"\">agent</a><!--  --><% SYS_NAME");
  }
  write(page, "<b>" + text.substr(3));
  ASSERT_EQ(Template_Expand(page.c_str(), nullptr, 0, out), 1);
  EXPECT_EQ(out, "<b>href=\"agent\">agent</a><!--  --><% SYS_NAME") << "written in place";
  write(dir + "/new.asp", "<i><% SYS_NAME %></i>");
  ASSERT_EQ(std::rename((dir + "/new.asp").c_str(), page.c_str()), 0);
  ASSERT_EQ(Template_Expand(page.c_str(), nullptr, 0, out), 1);
  EXPECT_EQ(out, "<i>agent</i>") << "replaced";
}

// The server's base is empty: every Location is a path on the server asked,
// and a Referer lends only its path.
TEST_F(TemplateTest, AnswersMapToTheirRedirects) {
  const std::string base;
  struct Case {
    const char* answer;
    const char* referer;
    std::string response;
  };
  const Case cases[] = {
      {"OK: Redirect=/en/device/dev_config.asp\nrest", nullptr, Http_FormRedirect(base, "/en/device/dev_config.asp")},
      {"OK: Redirect=/dev_config.asp", nullptr, ""},  // not one of the agent's pages
      {"OK: Redirect=//elsewhere.example/", nullptr, ""},
      {"OK", nullptr, ""},
      {"OK: saved", "http://h/a.asp", ""},
      {"Set Cookie: Corvane=0123456789ABCDEF01234567", nullptr,
       Http_CookieRedirect(base, "/home.asp", "Corvane=0123456789ABCDEF01234567", 1)},
      {"Resp: Redirect=/en/hist_log.asp?x=1\n", nullptr, Http_FormRedirect(base, "/en/hist_log.asp?x=1\n")},
      {"Resp: Redirect=/a.asp?x=1\n", nullptr, ""},
      {"Resp: err=2", "http://h/en/hist_log.asp?p=1",
       Http_RefererRedirect("/en/hist_log.asp?p=1", "Resp: err=2", "err=2")},
      {"Resp: err=2", "http://h/a.asp?p=1", ""},
      {"Resp: err=2", "http://elsewhere.example/en/hist_log.asp#x",
       Http_RefererRedirect("/en/hist_log.asp", "Resp: err=2", "err=2")},
      {"Resp: err=2", "http://elsewhere.example", ""},
      {"Resp: err=2", nullptr, ""},
      {"Message: Title=T\nBody=B\n", nullptr, Http_FormRedirect(base, "/message.asp")},
      {"", nullptr, Http_FormRedirect(base, "/message.asp")},
      {"ok lower case", nullptr, Http_FormRedirect(base, "/message.asp")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Template_AnswerResponse(c.answer, base, c.referer, 1), c.response) << c.answer;
  }
  EXPECT_EQ(Template_AnswerResponse(nullptr, base, nullptr, 0), Http_FormRedirect(base, "/message.asp"));
}

TEST_F(TemplateTest, MessageAnswersFillTheMessageTexts) {
  const std::string base = "http://h";
  Template_AnswerResponse("Message: Redirect=/en/sys_user.asp\nTitle=Account\nBody=<b>Saved</b>\n", base, nullptr,
                          0);
  EXPECT_STREQ(Template_Messages().path, "/en/sys_user.asp");
  EXPECT_STREQ(Template_Messages().title, "Account");
  EXPECT_STREQ(Template_Messages().body, "<b>Saved</b>");
  // Without a Redirect line the button goes back; missing lines keep the old text.
  Template_AnswerResponse("Message: Title=Only title\n", base, nullptr, 0);
  EXPECT_STREQ(Template_Messages().path, kMessageBack);
  EXPECT_STREQ(Template_Messages().title, "Only title");
  EXPECT_STREQ(Template_Messages().body, "<b>Saved</b>");
  // Lines are searched in order, each after the one found before it.
  Template_AnswerResponse("Message: Body=first\nTitle=late\n", base, nullptr, 0);
  EXPECT_STREQ(Template_Messages().title, "late");
  EXPECT_STREQ(Template_Messages().body, "<b>Saved</b>");
  // A path that is not one of the agent's own pages is none: the button goes back.
  for (const char* answer : {"Message: Redirect=/a.asp';alert(1);'\n", "Message: Redirect=javascript:alert(1)\n",
                             "Message: Redirect=//elsewhere.example/\n"}) {
    Template_SetMessages("/en/sys_user.asp", nullptr, nullptr);
    Template_AnswerResponse(answer, base, nullptr, 0);
    EXPECT_STREQ(Template_Messages().path, kMessageBack) << answer;
  }
  // No answer at all: the generic error page.
  Template_AnswerResponse("", base, nullptr, 0);
  EXPECT_STREQ(Template_Messages().title, "Error Message");
  EXPECT_STREQ(Template_Messages().body, "upsd reply: Not defined.");
  EXPECT_STREQ(Template_Messages().path, kMessageBack);
}

// A message answer is shown to the session that caused it, or without a
// session to its address, and to no one else; clients without a session
// cannot push a session's answer out.
TEST_F(TemplateTest, MessageAnswersAreShownOnlyToTheirOwner) {
  const std::uint8_t a[16] = {192, 0, 2, 7};
  const std::uint8_t b[16] = {192, 0, 2, 8};
  const std::uint8_t c[16] = {192, 0, 2, 9};
  const auto answer = [](const char* session, const std::uint8_t* address, const std::string& title) {
    Template_SetAnswerOwner(session, address);
    Template_AnswerResponse(("Message: Title=" + title + "\n").c_str(), "http://h", nullptr, 0);
  };
  const auto title_for = [](const char* session, const std::uint8_t* address) {
    Template_SetAnswerOwner(session, address);
    return std::string(Template_Messages().title);
  };
  answer("session-one", a, "one");
  answer(nullptr, b, "before login");
  struct Case {
    const char* session;
    const std::uint8_t* address;
    const char* title;
  };
  const Case cases[] = {
      {"session-one", a, "one"},  {"session-one", c, "one"},         {"session-two", a, ""},
      {nullptr, a, ""},           {nullptr, b, "before login"},      {nullptr, c, ""},
      {"", c, ""},                {"session-two", b, "before login"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(title_for(k.session, k.address), k.title) << (k.session ? k.session : "-") << " " << int(k.address[3]);
  Template_SetAnswerOwner(nullptr, c);
  EXPECT_EQ(expand("<% ERR_TITLE %>|<% ERR_PATH %>", nullptr, 1), std::string("|") + kMessageBack);
  // The owner's newer answer replaces its own; a flood of answers to
  // clients without a session leaves the session's.
  answer("session-one", a, "two");
  for (int i = 0; i < 10 * kAddressAnswerSlots; ++i) {
    std::uint8_t other[16] = {198, 51, 100, static_cast<std::uint8_t>(i)};
    answer(nullptr, other, "flood");
  }
  EXPECT_EQ(title_for("session-one", a), "two");
  EXPECT_EQ(title_for(nullptr, b), "");
}

}  // namespace
