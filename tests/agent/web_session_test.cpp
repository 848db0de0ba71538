// Logging in to the real agent with curl the way the login page does (MD5 of
// account name, password and challenge), over HTTP and HTTPS, logging out,
// and the account levels: every system form posted with a valid token by
// each of the three accounts, where only the allowed posts change agent.ini.
// Form tokens that belong to their session and address, posts refused from
// another origin, and clients (bound from 127.0.0.0/8) that never shut out
// another: locks, challenges, replayed answers, sessions of one account,
// form answers and the event log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/background_process.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "web/session.h"

namespace {

const TestPorts kPorts{24900};

// Minimal pages with the variables the forms and the logout need.
const char kMessagePage[] = "<html><body>title=<% ERR_TITLE %>;</body></html>\n";
const char kLogoutPage[] = "<html><body>logout level=<% LIN_LOGIN_LEVEL %>;</body></html>\n";

// A self-signed certificate and its key in one PEM text, made now.
std::string make_certificate(const std::string& name) {
  std::string dir = Test_ScratchDir("web-session-" + name);
  CommandResult r = Test_Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-subj", "/CN=" + name,
                              "-days", "2"},
                             60000);
  EXPECT_EQ(r.status, 0) << r.output;
  return Test_ReadFile(dir + "/cert.pem") + Test_ReadFile(dir + "/key.pem");
}

class WebSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    Test_ClearRunFiles();
    ASSERT_TRUE(Test_WriteLoginPages());
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("message.asp"), kMessagePage));
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("logout.asp"), kLogoutPage));
    ASSERT_TRUE(Test_WriteFile(Test_Htdocs("probe"), "level=<% LIN_LOGIN_LEVEL %>;\n"));
  }
  void TearDown() override {
    for (const char* page : {"logout.asp", "probe"}) ::unlink(Test_Htdocs(page).c_str());
  }
  void StartAgent() {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  std::string Url(const std::string& path) const {
    return (https_ ? "https://127.0.0.1:" + std::to_string(kPorts.https())
                   : "http://127.0.0.1:" + std::to_string(kPorts.http())) +
           path;
  }
  // curl with the given extra arguments; the response with its head.
  std::string Curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-k", "--max-time", "10"};
    if (!source_.empty()) argv.insert(argv.end(), {"--interface", source_});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(path));
    return Test_Run(argv).output;
  }
  std::string Get(const std::string& path, const std::string& id = "") {
    return id.empty() ? Curl(path) : Curl(path, {"-H", "Cookie: Corvane=" + id});
  }
  std::string Post(const std::string& path, const std::string& body, const std::string& id = "") {
    std::vector<std::string> extra = {"--data", body};
    if (!id.empty()) extra.insert(extra.end(), {"-H", "Cookie: Corvane=" + id});
    return Curl(path, extra);
  }
  // Logs in as the page's script would; returns the Set-Cookie line.
  std::string LoginLine(const std::string& user) {
    const std::string challenge = Test_FieldAfter(Get("/login.asp"), "challenge=");
    EXPECT_EQ(challenge.size(), kChallengeLength);
    return Test_HeaderLine(Post("/tarvo/login", Test_LoginFields(user, challenge)), "Set-Cookie");
  }
  std::string Login(const std::string& user) { return Test_FieldAfter(LoginLine(user), "Corvane="); }
  // The form token of the session, as its pages carry it.
  std::string Token(const std::string& id) { return Test_FieldAfter(Get("/home.asp", id), "token="); }
  // The level a page shows for the session ("" when it gets the login page).
  std::string Level(const std::string& id) { return Test_FieldAfter(Get("/home.asp", id), "level="); }
  // The title of the message page the session (or without one, the
  // address) sees.
  std::string MessageTitle(const std::string& id = "") { return Test_FieldAfter(Get("/message.asp", id), "title="); }

  AgentProcess agent_;
  bool https_ = false;
  std::string source_;  // client address curl binds; empty: the default
};

TEST_F(WebSessionTest, LoginReachesHomeAndLogoutReturnsToTheLoginPage) {
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("httpd/cert_web.pem"), make_certificate("localhost")));
  StartAgent();
  for (bool tls : {false, true}) {
    https_ = tls;
    const std::string line = LoginLine("admin");
    const std::string id = Test_FieldAfter(line, "Corvane=");
    ASSERT_EQ(id.size(), 24u) << line;
    EXPECT_EQ(line, "Set-Cookie: Corvane=" + id + ";path=/;SameSite=Strict; " + (tls ? "Secure; " : "") + "HttpOnly");
    EXPECT_NE(Get("/home.asp", id).find("level=0;token="), std::string::npos);
    // A page that needs no session, asked for without a cookie right after,
    // does not see the administrator's level.
    EXPECT_NE(Get("/probe").find("level=-1;"), std::string::npos);
    // A wrong response is answered with the message page.
    const std::string challenge = Test_FieldAfter(Get("/login.asp"), "challenge=");
    const std::string wrong =
        Post("/tarvo/login", "Username=admin&Response=" + Test_Md5Hex("admin" + challenge) + "&Challenge=" + challenge);
    EXPECT_NE(Test_HeaderLine(wrong, "Location").find("/message.asp"), std::string::npos) << wrong;
    EXPECT_EQ(Test_HeaderLine(wrong, "Set-Cookie"), "");
    EXPECT_NE(Get("/message.asp").find("title=Login Error;"), std::string::npos);

    // A visit of the logout page ends nothing, nor does a post without the
    // session's token; the post with it does, and the token ends too.
    EXPECT_NE(Get("/logout.asp", id).find("logout level=0;"), std::string::npos);
    const std::string token = Token(id);
    ASSERT_EQ(token.size(), 24u);
    Post("/logout.asp", "", id);
    Post("/logout.asp", "SYS_UCTOKEN=" + std::string(24, 'A'), id);
    EXPECT_EQ(Level(id), "0");
    const std::string logout = Post("/logout.asp", "SYS_UCTOKEN=" + token, id);
    EXPECT_NE(Test_HeaderLine(logout, "Location").find("/login.asp"), std::string::npos) << logout;
    const std::string refused = Post("/en/sys_info", "INF_NAME=after-logout&SYS_UCTOKEN=" + token, id);
    EXPECT_NE(Test_HeaderLine(refused, "Location").find("/login.asp"), std::string::npos) << refused;
    EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.ini")).find("after-logout"), std::string::npos);
    const std::string after = Get("/home.asp", id);
    EXPECT_EQ(after.find("level="), std::string::npos) << after;
    EXPECT_NE(after.find("challenge="), std::string::npos) << after;
  }
  EXPECT_EQ(Test_CountInLog("User admin logged in from 127.0.0.1."), 2) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("The user at 127.0.0.1 logged out."), 2) << Test_EventLog();
  // The second failure of the address within a minute only counts toward
  // that minute's summary.
  EXPECT_EQ(Test_CountInLog("Login failed for user admin from 127.0.0.1: wrong password."), 1) << Test_EventLog();
}

TEST_F(WebSessionTest, EachAccountChangesOnlyWhatItsLevelAllows) {
  StartAgent();
  struct Form {
    const char* page;
    std::string body;     // posted with the token appended; %d is the level
    std::string changed;  // agent.ini line the post writes; %d is the level
    bool allowed[3];
  };
  const Form forms[] = {
      {"sys_user", "USR_ACCOUNT1=admin&USR_ACCOUNT2=device&USR_ACCOUNT3=user&USR_LOCK=on&USR_RETRY=1%d&USR_LTIME=10",
       "Login Retry=1%d", {true, false, false}},
      {"sys_info", "INF_NAME=level%d", "Name=level%d", {true, true, false}},
      {"sys_web", "WEB_REFRESH=4%d", "Web Refresh=4%d", {true, false, false}},
      {"language", "LANG=%d", "Language=%d", {true, true, true}},
  };
  const auto with_level = [](std::string text, int level) {
    std::size_t at = text.find("%d");
    return at == std::string::npos ? text : text.replace(at, 2, std::to_string(level));
  };
  const char* names[] = {"admin", "device", "user"};
  // From the last level to the first, so every allowed post changes the file.
  for (int level = 2; level >= 0; --level) {
    const std::string id = Login(names[level]);
    ASSERT_EQ(id.size(), 24u) << names[level];
    const std::string home = Get("/home.asp", id);
    EXPECT_NE(home.find("level=" + std::to_string(level) + ";"), std::string::npos) << home;
    const std::string token = Test_FieldAfter(home, "token=");
    ASSERT_EQ(token.size(), 24u) << home;
    for (const Form& form : forms) {
      const std::string label = std::string(names[level]) + " " + form.page;
      const std::string before = Test_ReadFile(Test_InstallPath("agent.ini"));
      const std::string answer =
          Post(std::string("/en/") + form.page, with_level(form.body, level) + "&SYS_UCTOKEN=" + token, id);
      const std::string after = Test_ReadFile(Test_InstallPath("agent.ini"));
      if (form.allowed[level]) {
        EXPECT_NE(after.find("\n" + with_level(form.changed, level) + "\n"), std::string::npos) << label;
        EXPECT_NE(after, before) << label;
      } else {
        EXPECT_EQ(after, before) << label;
        EXPECT_NE(Test_HeaderLine(answer, "Location").find("/message.asp"), std::string::npos) << label << answer;
        EXPECT_NE(Get("/message.asp", id).find("title=Access Denied;"), std::string::npos) << label;
      }
    }
    // The batch download and upload are the administrator's.
    if (level > 0) {
      const std::string answer = Post("/en/sys_batch", "DL_SYSTEM=1&SYS_UCTOKEN=" + token, id);
      EXPECT_NE(Get("/message.asp", id).find("title=Access Denied;"), std::string::npos) << names[level] << answer;
    }
  }
}

// A form token works only with the session it came from, from the address
// it was made for, and a post only from the agent's own pages: a token of
// the read-only account is refused with the administrator's cookie, and a
// form of another site is answered 403.
TEST_F(WebSessionTest, TokensBelongToTheirSessionAndPostsToTheirOrigin) {
  StartAgent();
  const std::string reader = Login("user");
  const std::string reader_token = Token(reader);
  const std::string admin = Login("admin");
  const std::string admin_token = Token(admin);
  ASSERT_EQ(reader_token.size(), 24u);
  ASSERT_EQ(admin_token.size(), 24u);
  ASSERT_NE(reader_token, admin_token);
  const std::string own_origin = "http://127.0.0.1:" + std::to_string(kPorts.http());
  struct Case {
    const char* label;
    const std::string& token;
    const char* source;         // client address; "" the default
    std::vector<std::string> headers;
    bool changes;
    bool forbidden;             // answered 403
  };
  const Case cases[] = {
      {"another session's token", reader_token, "", {}, false, false},
      {"the token from another address", admin_token, "127.0.0.2", {}, false, false},
      {"a form of another site", admin_token, "", {"-H", "Origin: http://evil.example"}, false, true},
      {"a form of another port", admin_token, "", {"-H", "Origin: http://127.0.0.1:1"}, false, true},
      {"a page of another site (Referer)", admin_token, "", {"-H", "Referer: http://evil.example/x.html"}, false,
       true},
      {"its own page", admin_token, "", {"-H", "Origin: " + own_origin}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    source_ = c.source;
    const std::string name = "case" + std::to_string(++n);
    const std::string before = Test_ReadFile(Test_InstallPath("agent.ini"));
    std::vector<std::string> extra = {"--data", "INF_NAME=" + name + "&SYS_UCTOKEN=" + c.token, "-H",
                                      "Cookie: Corvane=" + admin};
    extra.insert(extra.end(), c.headers.begin(), c.headers.end());
    const std::string answer = Curl("/en/sys_info", extra);
    const std::string after = Test_ReadFile(Test_InstallPath("agent.ini"));
    EXPECT_EQ(after.find("\nName=" + name + "\n") != std::string::npos, c.changes) << c.label;
    if (!c.changes) {
      EXPECT_EQ(after, before) << c.label;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0) == 0, c.forbidden) << c.label << answer;
  }
  source_.clear();
  // The language post takes the token too.
  const std::string before = Test_ReadFile(Test_InstallPath("agent.ini"));
  Post("/en/language", "LANG=2", admin);
  Post("/en/language", "LANG=2&SYS_UCTOKEN=" + reader_token, admin);
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.ini")), before);
  Post("/en/language", "LANG=2&SYS_UCTOKEN=" + admin_token, admin);
  EXPECT_NE(Test_ReadFile(Test_InstallPath("agent.ini")).find("\nLanguage=2\n"), std::string::npos);
  // Only a cookie of exactly the session cookie's name counts.
  const auto level_with = [&](const std::string& cookie) {
    return Test_FieldAfter(Curl("/home.asp", {"-H", "Cookie: " + cookie}), "level=");
  };
  EXPECT_EQ(level_with("XCorvane=" + admin), "");
  EXPECT_EQ(level_with("x=1; Corvane=" + admin), "0");
}

// Logins from one address never shut out another: its wrong answers lock
// the account for that address only, and a flood of failed logins leaves
// one entry and one summary in the event log.
TEST_F(WebSessionTest, LoginsFromOneAddressNeverShutOutAnother) {
  StartAgent();
  const int log_lines = static_cast<int>(Test_Lines(Test_EventLog()).size());

  // The flood: 300 logins with an unknown name in one curl run.
  source_ = "127.0.0.4";
  const std::string flood_challenge = Test_FieldAfter(Get("/login.asp"), "challenge=");
  ASSERT_EQ(flood_challenge.size(), kChallengeLength);
  std::vector<std::string> flood = {"curl", "-s", "--interface", "127.0.0.4", "--max-time", "120", "-o",
                                    "/dev/null", "-w", "%{http_code} ", "--data",
                                    "Username=nobody&Response=" + Test_Md5Hex("nobody" + flood_challenge) +
                                        "&Challenge=" + flood_challenge};
  for (int i = 0; i < 300; ++i) flood.push_back(Url("/tarvo/login"));
  const CommandResult flooded = Test_Run(flood, 120000);
  int answered = 0;
  for (std::size_t at = flooded.output.find("302 "); at != std::string::npos;
       at = flooded.output.find("302 ", at + 1))
    ++answered;
  EXPECT_EQ(answered, 300) << flooded.output.substr(0, 200);
  EXPECT_EQ(Test_CountInLog("Login failed from 127.0.0.4: unknown user name."), 1) << Test_EventLog();

  // Five wrong answers from 127.0.0.2 lock the administrator there only.
  source_ = "127.0.0.2";
  const std::string challenge = Test_FieldAfter(Get("/login.asp"), "challenge=");
  for (int i = 0; i < 5; ++i)
    Post("/tarvo/login",
         "Username=admin&Response=" + Test_Md5Hex("admin" + challenge + "wrong") + "&Challenge=" + challenge);
  EXPECT_EQ(MessageTitle(), "Login Lock");
  EXPECT_EQ(LoginLine("admin"), "");
  EXPECT_EQ(MessageTitle(), "Login Lock");
  EXPECT_EQ(Test_CountInLog("Account admin is locked for logins from 127.0.0.2 after too many failed logins."), 1)
      << Test_EventLog();
  source_.clear();
  EXPECT_EQ(Login("admin").size(), 24u) << "locked out by another address";

  // Once the flood's minute is over its summary is written, and the flood
  // has added nothing else.
  EXPECT_TRUE(Test_WaitForLog("299 more failed logins from 127.0.0.4 within one minute.", 1, 90000))
      << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("127.0.0.4"), 2) << Test_EventLog();
  EXPECT_LT(static_cast<int>(Test_Lines(Test_EventLog()).size()) - log_lines, 40) << Test_EventLog();
}

// Challenges are kept nowhere that others could fill: while 70 addresses
// fetch the login page over and over, a challenge fetched before them
// still logs in. A login answer seen on the wire is refused from another
// address, and from its own a second time.
TEST_F(WebSessionTest, NoOtherAddressEndsAChallengeAndAnAnswerLogsInOnce) {
  StartAgent();
  source_ = "127.0.0.2";
  const std::string challenge = Test_FieldAfter(Get("/login.asp"), "challenge=");
  ASSERT_EQ(challenge.size(), kChallengeLength);
  const std::string answer = Test_LoginFields("admin", challenge);
  const std::string dir = Test_ScratchDir("web-session-fetchers");
  std::vector<std::unique_ptr<BackgroundProcess>> fetchers;
  for (int host = 1; host <= 70; ++host) {
    std::vector<std::string> argv = {"curl", "-s", "--interface", "127.0.1." + std::to_string(host), "--max-time",
                                     "60"};
    for (int i = 0; i < 20; ++i) argv.push_back(Url("/login.asp"));
    fetchers.push_back(std::make_unique<BackgroundProcess>());
    ASSERT_TRUE(fetchers.back()->Start(argv, dir + "/" + std::to_string(host) + ".out"));
  }
  // Once the others have fetched 350 challenges, more than any table of
  // challenges would hold, the fresh address logs in with its own.
  const auto fetched = [&] {
    int n = 0;
    for (int host = 1; host <= 70; ++host) {
      const std::string out = Test_ReadFile(dir + "/" + std::to_string(host) + ".out");
      for (std::size_t at = out.find("challenge="); at != std::string::npos; at = out.find("challenge=", at + 1)) ++n;
    }
    return n;
  };
  ASSERT_TRUE(Test_WaitFor([&] { return fetched() >= 350; }, 60000)) << fetched();
  source_ = "127.0.0.3";
  EXPECT_EQ(Test_HeaderLine(Post("/tarvo/login", answer), "Set-Cookie"), "") << "an answer from another address";
  EXPECT_EQ(MessageTitle(), "Challenge Not Found");
  source_ = "127.0.0.2";
  const std::string id = Test_FieldAfter(Test_HeaderLine(Post("/tarvo/login", answer), "Set-Cookie"), "Corvane=");
  EXPECT_EQ(id.size(), 24u) << "the challenge was lost among the others'";
  EXPECT_EQ(Level(id), "0");
  EXPECT_EQ(Test_HeaderLine(Post("/tarvo/login", answer), "Set-Cookie"), "") << "the same answer twice";
  EXPECT_EQ(MessageTitle(), "Challenge Not Found");
  for (auto& fetcher : fetchers) ASSERT_TRUE(Test_WaitFor([&] { return !fetcher->Running(); }, 60000));
  EXPECT_EQ(fetched(), 70 * 20);
  source_.clear();
  EXPECT_EQ(Test_CountInLog("User admin logged in from 127.0.0.2."), 1) << Test_EventLog();
}

// One account holds four sessions: sixteen read-only logins leave the
// administrator room, and the fifth read-only login ends the least
// recently used read-only session, never another account's.
TEST_F(WebSessionTest, OneAccountCannotTakeTheSessionsOfAnother) {
  StartAgent();
  const std::string admin = Login("admin");
  const std::string device = Login("device");
  ASSERT_EQ(admin.size() + device.size(), 2 * kSessionIdLength);
  std::vector<std::string> readers;
  for (int i = 0; i < kSessionsPerAccount; ++i) readers.push_back(Login("user"));
  // The first reader's session is used again: the second is now the least
  // recently used.
  ASSERT_EQ(Level(readers[0]), "2");
  readers.push_back(Login("user"));
  const char* const levels_after[] = {"2", "", "2", "2", "2"};
  for (std::size_t i = 0; i < readers.size(); ++i) EXPECT_EQ(Level(readers[i]), levels_after[i]) << i;
  EXPECT_EQ(Level(admin), "0");
  EXPECT_EQ(Level(device), "1");
  while (readers.size() < static_cast<std::size_t>(kSessionSlots)) {
    readers.push_back(Login("user"));
    ASSERT_EQ(readers.back().size(), 24u) << readers.size();
  }
  int live = 0;
  for (const std::string& id : readers) live += Level(id) == "2";
  EXPECT_EQ(live, kSessionsPerAccount);
  source_ = "127.0.0.9";
  EXPECT_EQ(Level(Login("admin")), "0");
  EXPECT_EQ(Level(admin), "0");
  EXPECT_EQ(Level(device), "1");
}

// A form's answer is shown only to the session that caused it, or before
// login to its address: another address, the same address without the
// session, and another session get the message page without it.
TEST_F(WebSessionTest, AnAnswerIsShownOnlyToWhoCausedIt) {
  StartAgent();
  const std::string admin = Login("admin");
  const std::string device = Login("device");
  ASSERT_EQ(admin.size() + device.size(), 2 * kSessionIdLength);
  Post("/en/sys_web", "WEB_REFRESH=9&SYS_UCTOKEN=" + Token(device), device);
  source_ = "127.0.0.3";
  Post("/tarvo/login", "Username=admin&Response=" + std::string(32, '0'));
  struct Case {
    const char* source;
    const std::string& id;
    const char* title;
  };
  const std::string none;
  const Case cases[] = {
      {"", device, "Access Denied"}, {"127.0.0.2", device, "Access Denied"}, {"", none, ""},
      {"127.0.0.2", none, ""},       {"", admin, ""},                        {"127.0.0.3", none, "Challenge Not Found"},
      {"127.0.0.4", none, ""},
  };
  for (const Case& c : cases) {
    source_ = c.source;
    const std::string page = Get("/message.asp", c.id);
    EXPECT_NE(page.find(std::string("title=") + c.title + ";"), std::string::npos)
        << c.source << " " << (c.id.empty() ? "no session" : c.id == device ? "device" : "admin") << "\n"
        << page;
  }
}

TEST_F(WebSessionTest, CertificateUploadIsCheckedBeforeItReplacesTheFile) {
  const std::string pem_path = Test_InstallPath("httpd/cert_web.pem");
  const std::string old_pem = make_certificate("localhost");
  ASSERT_TRUE(Test_WriteFile(pem_path, old_pem));
  const std::string uploaded = make_certificate("uploaded");
  const std::string other = make_certificate("other");
  const std::string dir = Test_ScratchDir("web-session-upload");
  // A certificate with another certificate's key, and the right pair.
  const std::string mismatched = uploaded.substr(0, uploaded.find("-----BEGIN PRIVATE KEY")) +
                                 other.substr(other.find("-----BEGIN PRIVATE KEY"));
  ASSERT_TRUE(Test_WriteFile(dir + "/mismatched.pem", mismatched));
  ASSERT_TRUE(Test_WriteFile(dir + "/text.pem", "not a certificate\n"));
  ASSERT_TRUE(Test_WriteFile(dir + "/good.pem", uploaded));
  StartAgent();
  const std::string id = Login("admin");
  ASSERT_EQ(id.size(), 24u);
  const auto upload = [&](const std::string& file) {
    const std::string token = Test_FieldAfter(Get("/home.asp", id), "token=");
    return Curl("/en/sys_web", {"-H", "Cookie: Corvane=" + id, "-F", "SYS_UCTOKEN=" + token, "-F",
                                "WEB_SSLCERT=@" + dir + "/" + file + ";filename=cert.pem"});
  };
  for (const char* file : {"text.pem", "mismatched.pem"}) {
    const std::string answer = upload(file);
    EXPECT_NE(Test_HeaderLine(answer, "Location").find("/message.asp"), std::string::npos) << file << answer;
    EXPECT_NE(Get("/message.asp", id).find("title=Certificate Error;"), std::string::npos) << file;
    EXPECT_EQ(Test_ReadFile(pem_path), old_pem) << file;
  }
  // The right pair replaces the file and the listeners restart with it (the
  // post's own connection is closed by the restart).
  upload("good.pem");
  EXPECT_EQ(Test_ReadFile(pem_path), uploaded);
  struct stat st {};
  ASSERT_EQ(::stat(pem_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string subject;
  ASSERT_TRUE(Test_WaitFor(
      [&] {
        CommandResult r = Test_Run(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kPorts.https())}, 20000);
        subject = r.output;
        return r.output.find("CN = uploaded") != std::string::npos || r.output.find("CN=uploaded") != std::string::npos;
      },
      15000))
      << subject;
}

}  // namespace
