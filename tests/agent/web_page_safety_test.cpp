// The shipped pages served by the real agent, browsed with curl and openssl:
// links whose query tries to replace the agent's own values or to put
// script into a page, the Content-Security-Policy on every response, "Force
// HTTPS" with its redirect host, and the suites TLS 1.2 accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "web/session.h"

namespace {

const TestPorts kPorts{26700};

const char kPolicy[] =
    "Content-Security-Policy: script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'self'";

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The value of the first `name="..."` attribute in the page, or "".
std::string attribute(const std::string& page, const std::string& name) {
  std::size_t at = page.find(name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return page.substr(at, page.find('"', at) - at);
}

// The host's own name as the redirect uses it when a Host header is no
// plain host: the name itself, "localhost" when it is no plain name either.
std::string own_host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  const std::regex plain("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$");
  return std::regex_match(name, plain) ? name : "localhost";
}

class WebPageSafetyTest : public testing::Test {
 protected:
  void SetUp() override {
    // Other agent tests lay minimal page files; lay the shipped ones again.
    CommandResult install = Test_Run({"cmake", "--install", HALVEX_BINARY_DIR}, 120000);
    ASSERT_EQ(install.status, 0) << install.output;
    Test_ClearRunFiles();
  }
  void TearDown() override { ::unlink(Test_Htdocs("probe_script.asp").c_str()); }

  void StartAgent(const std::function<void(AgentSettings&)>& change = {}) {
    ASSERT_TRUE(Test_WriteAgentSettings(kPorts, [&](AgentSettings& s) {
      Test_AddSource(s);
      if (change) change(s);
    }));
    ASSERT_TRUE(agent_.Start()) << agent_.last_error;
    ASSERT_TRUE(Test_WaitForLog("IPv4-HTTP: OK")) << Test_EventLog();
  }
  std::string Url(const std::string& path, bool tls = false) const {
    return (tls ? "https://127.0.0.1:" + std::to_string(kPorts.https())
                : "http://127.0.0.1:" + std::to_string(kPorts.http())) +
           path;
  }
  // The response with its head.
  std::string Curl(const std::string& path, std::vector<std::string> extra = {}, bool tls = false) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-k", "--path-as-is", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(path, tls));
    return Test_Run(argv).output;
  }
  std::string Get(const std::string& path, const std::string& id = "", bool tls = false) {
    return Curl(path, id.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-H", "Cookie: Corvane=" + id},
                tls);
  }
  // Logs in as the login page's script does; the Set-Cookie line.
  std::string LoginLine(const std::string& user, bool post_tls, bool page_tls) {
    const std::string challenge = attribute(Get("/login.asp", "", page_tls), "data-challenge");
    EXPECT_EQ(challenge.size(), kChallengeLength);
    return Test_HeaderLine(Curl("/tarvo/login", {"--data", Test_LoginFields(user, challenge)}, post_tls), "Set-Cookie");
  }
  std::string Login(const std::string& user, bool tls = false) {
    return Test_FieldAfter(LoginLine(user, tls, tls), "Corvane=");
  }

  AgentProcess agent_;
};

TEST_F(WebPageSafetyTest, LinksReplaceNoValueOfTheAgentAndPutNothingIntoScript) {
  StartAgent();
  ASSERT_TRUE(Test_WriteFile(Test_Htdocs("probe_script.asp"),
                             "<script>var t='<% SYS_UCTOKEN %>', q='<% q %>';</script><p><% q %></p>"
                             "<a onclick=\"<% q %>\" href=\"<% q %>\">x</a>\n"));
  const std::string ini_before = Test_ReadFile(Test_InstallPath("agent.ini"));
  // A failed login leaves a message whose button goes to the login page.
  Curl("/tarvo/login", {"--data", "Username=device&Response=" + std::string(32, '0')});
  const std::string id = Login("device");
  ASSERT_EQ(id.size(), 24u);

  struct Case {
    const char* target;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"/home.asp?LIN_INDEX_ASP=javascript:alert(1)&SYS_DFTPASSWRD=7",
       {"href=\"/en/device/index.asp\"", "data-default-passwords=\"0\""},
       {"javascript:", "alert(1)"}},
      {"/message.asp?ERR_PATH=javascript:alert(1)&ERR_MSG=%3Cscript%3Ealert(2)%3C/script%3E&ERR_TITLE=x",
       {"id=\"continue\" href=\"/login.asp\""},
       {"javascript:", "alert(", "onclick"}},
      {"/en/device/dev_config.asp?CFG_CMD_FILE=/tmp/evil&CFG_OSD_PF=3&LIN_LOGIN_LEVEL=0&SYS_UCTOKEN=x&"
       "CFG_FUNC_LOAD=alert(1)",
       {"data-level=\"1\""},
       {"/tmp/evil", "name=\"CFG_OSD_PF\" value=\"3\"", "data-level=\"0\"", "data-token=\"x\"", "alert(1)", "<script>"}},
      // Values that a page would place in a script body, an event handler
      // or at the start of a URL are not written there.
      {"/probe_script.asp?q=';alert(1);'",
       {"<script>var t='', q='';</script><p>&#39;;alert(1);&#39;</p><a onclick=\"\" href=\"\">"},
       {}},
      {"/probe_script.asp?q=javascript:alert(1)", {"<a onclick=\"\" href=\"\">"}, {"href=\"javascript"}},
  };
  // The fixture page is in no menu: only the administrator may get it.
  const std::string admin = Login("admin");
  ASSERT_EQ(admin.size(), 24u);
  for (const Case& c : cases) {
    const std::string page = Get(c.target, std::string_view(c.target).starts_with("/probe") ? admin : id);
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK") << c.target;
    for (const std::string& text : c.present) EXPECT_NE(page.find(text), std::string::npos) << c.target << ": " << text << "\n" << page;
    for (const std::string& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << c.target << ": " << text << "\n" << page;
  }
  EXPECT_EQ(Test_ReadFile(Test_InstallPath("agent.ini")), ini_before);
  EXPECT_TRUE(Test_StubCalls().empty());
}

TEST_F(WebPageSafetyTest, EveryResponseCarriesThePolicyAndNoPageAnInlineScript) {
  StartAgent();
  const std::string id = Login("admin");
  ASSERT_EQ(id.size(), 24u);
  std::vector<std::string> targets = {"/template.css", "/app.js", "/missing.png", "/tempage/iframe_log.htm"};
  const std::filesystem::path root = Test_Htdocs("");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".asp" && entry.path().filename() != "logout.asp")
      targets.push_back("/" + entry.path().lexically_relative(root).string());
  }
  ASSERT_GT(targets.size(), 15u);
  // Inline script: a script element without a source file, an event-handler
  // attribute or a javascript: URL in a tag.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>|<[a-zA-Z][^>]*\son[a-zA-Z]+\s*=|javascript:)",
                                 std::regex::icase);
  for (const std::string& target : targets) {
    const std::string response = Get(target, id);
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(Test_HeaderLine(response, "Content-Security-Policy"), kPolicy) << target;
    if (target.ends_with(".asp")) {
      EXPECT_FALSE(std::regex_search(response, inline_script)) << target << "\n" << response;
    }
  }
  // Redirects and error answers carry it too.
  const std::string responses[] = {
      Curl("/en/sys_info.asp", {"--data", "INF_NAME=x"}),  // a form without a session
      Curl("/tarvo/login", {"--data", "Username=nobody&Response=0"}),
      Curl("/", {"-X", "DELETE"}),
      Get("/logout.asp", id),
  };
  for (const std::string& response : responses)
    EXPECT_EQ(Test_HeaderLine(response, "Content-Security-Policy"), kPolicy) << response;
}

TEST_F(WebPageSafetyTest, ForceHttpsRedirectsEveryPlainRequestAndNoCookieTravelsOverHttp) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-page-safety-cert"));
  StartAgent([](AgentSettings& s) { s.force_https = 1; });
  const std::string https_base = "https://127.0.0.1:" + std::to_string(kPorts.https());
  const std::string id = Login("admin", true);
  ASSERT_EQ(id.size(), 24u);

  // The login form posted over HTTP with a live challenge is not handled.
  EXPECT_EQ(LoginLine("admin", false, true), "");
  struct Case {
    std::string target;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"/login.asp", {}},
      {"/en/device/index.asp?x=1", {"-H", "Cookie: Corvane=" + id}},
      {"/template.css", {}},
      {"/missing.asp", {}},
      {"/logout.asp", {"-H", "Cookie: Corvane=" + id}},
      {"/tarvo/login", {"--data", "Username=admin&Response=0"}},
      {"/en/sys_info.asp", {"-H", "Cookie: Corvane=" + id, "--data", "INF_NAME=plain"}},
  };
  for (const Case& c : cases) {
    const std::string response = Curl(c.target, c.extra);
    EXPECT_EQ(status_line(response), "HTTP/1.1 302 Redirect") << c.target;
    EXPECT_EQ(Test_HeaderLine(response, "Location"), "Location: " + https_base + c.target) << c.target;
    EXPECT_EQ(Test_HeaderLine(response, "Set-Cookie"), "") << c.target;
  }
  EXPECT_EQ(Test_CountInLog("User admin logged in"), 1) << Test_EventLog();
  EXPECT_EQ(Test_CountInLog("logged out"), 0) << Test_EventLog();
  // The session that HTTP could neither end nor use still works over HTTPS.
  EXPECT_NE(Get("/en/device/index.asp", id, true).find("data-level=\"0\""), std::string::npos);
  EXPECT_NE(LoginLine("device", true, true).find("; Secure"), std::string::npos);

  // The redirect names the request's host only when it names this host
  // (its name, an address of it, the one the client connected to).
  struct HostCase {
    std::string host;
    std::string expected;
  };
  const HostCase hosts[] = {
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:8080", "[::1]"},
      {"localhost", "localhost"},
      {own_host_name() + ":81", own_host_name()},
      {"evil.example", own_host_name()},
      {"ups.example.net:8080", own_host_name()},
      {"10.1.2.3:80", own_host_name()},
      {"evil.example/x", own_host_name()},
      {"evil.example@x", own_host_name()},
      {"evil.example:80@x", own_host_name()},
      {"a\"b", own_host_name()},
  };
  for (const HostCase& h : hosts) {
    const std::string response = Curl("/en/sys_web.asp", {"-H", std::string("Host: ") + h.host});
    EXPECT_EQ(Test_HeaderLine(response, "Location"),
              "Location: https://" + h.expected + ":" + std::to_string(kPorts.https()) + "/en/sys_web.asp")
        << h.host;
  }
}

TEST_F(WebPageSafetyTest, TlsTwelveAcceptsOnlyEphemeralEllipticCurveKeyExchangeWithAead) {
  ASSERT_TRUE(Test_WriteWebCertificate("web-page-safety-cert"));
  StartAgent();
  const std::string address = "127.0.0.1:" + std::to_string(kPorts.https());
  struct Case {
    std::vector<std::string> options;
    bool accepted;
  };
  const Case cases[] = {
      // The client offers each suite at the lowest security level: a refusal is the server's.
      {{"-tls1_2", "-cipher", "AES128-SHA:@SECLEVEL=0"}, false},
      {{"-tls1_2", "-cipher", "AES256-GCM-SHA384:@SECLEVEL=0"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384:@SECLEVEL=0"}, false},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", address};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    CommandResult r = Test_Run(argv, 20000);
    const std::string label = c.options.size() > 2 ? c.options[2] : c.options[0];
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << label << r.output;
      EXPECT_EQ(r.output.find("Cipher is (NONE)"), std::string::npos) << label << r.output;
    } else {
      EXPECT_NE(r.status, 0) << label << r.output;
      EXPECT_NE(r.output.find("Cipher is (NONE)"), std::string::npos) << label << r.output;
    }
  }
}

}  // namespace
