#include "web/system_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "core/timer_queue.h"
#include "tests/support/scratch.h"
#include "util/host_info.h"
#include "web/form.h"
#include "web/session.h"
#include "web/web_server.h"

namespace {

// Tail of the success answer that the account, information and web forms share. Each test puts its
// own "Message: Redirect=..." line in front.
constexpr char kUpdated[] = "Title=Information\nBody=<font color=#008000>Update successful.</font>\n";

// The recorders live at file scope because the callbacks below are plain functions with no context
// argument. SetUp empties them, so counts start from zero in each test.
std::vector<std::string> g_device_values;
int g_device_forms = 0;
std::vector<std::string> g_listener_calls;

// Writes a fixed "dev", so a test can tell a value that came through the device callback from one
// the system page made itself.
void device_value(std::FILE* out, const char* name, int, const char* const*) {
  g_device_values.push_back(name);
  std::fputs("dev", out);
}
void device_form(HttpConnection*) { ++g_device_forms; }
// Shares one list with fake_open, which lets a test check that closing comes before opening and
// not just that both happened.
void fake_close_all() { g_listener_calls.push_back("close"); }
// The two flags are joined without a space: ports 8081 and 8444 with HTTP on and HTTPS off are
// recorded as "open 8081 8444 10".
void fake_open(std::uint16_t http, std::uint16_t https, int http_on, int https_on) {
  g_listener_calls.push_back("open " + std::to_string(http) + " " + std::to_string(https) + " " +
                             std::to_string(http_on) + std::to_string(https_on));
}

// Owns what the page code holds by pointer during a test: the store, the connection and the body
// buffer. Tests work through Value for rendering and Post for forms, with Token supplying the
// field that a form needs.
class SystemPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent runs under a UTF-8 character type; so do these conversions.
    locale_ = std::setlocale(LC_CTYPE, nullptr);
    // The old locale name had to be copied into a string before this call, since a further
    // setlocale may overwrite the text it returned earlier. TearDown sets that name again.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    dir_ = Test_ScratchDir("system-page");
    store_ = SettingsStore{&g_settings, dir_ + "/agent.ini", dir_ + "/agent_tmp.ini", 0};
    SystemPage_UseStore(&store_);
    SystemPage_SetDeviceCallbacks(device_value, device_form);
    // Tests change g_settings directly and TearDown does not put it back, so this reset is what
    // keeps one test's accounts, ports and language out of the next.
    Settings_Defaults(g_settings, std::time(nullptr));
    Timer_Init();
    Timer_Queue() = TimerQueue{};
    g_host.seconds = 500;
    Session_Init();
    // Tokens and challenges are looked up by this address. A test that changes it therefore speaks
    // as another client until it is set back.
    web_reply.client_family = AF_INET;
    web_reply.client_addr = {192, 0, 2, 7};
    session_level = -1;
    g_device_values.clear();
    g_device_forms = 0;
    g_listener_calls.clear();
    // The table is copied before two of its entries are replaced. Taking the copy later would make
    // TearDown restore the fakes.
    saved_web_ = g_web;
    g_web.CloseAll = fake_close_all;
    g_web.OpenListeners = fake_open;
    connection_ = std::make_unique<HttpConnection>();
  }
  void TearDown() override {
    std::setlocale(LC_CTYPE, locale_.c_str());
    // store_ is a member of the fixture, so the page code must let go of its address before the
    // fixture is destroyed.
    SystemPage_UseStore(nullptr);
    SystemPage_SetDeviceCallbacks(nullptr, nullptr);
    g_web = saved_web_;
  }

  // Renders one value and returns its text. The pairs are a flat list of name, value, name, value,
  // so four entries are passed as a count of 2 and a lone last entry would not be counted.
  std::string Value(const char* name, std::vector<const char*> pairs = {}) {
    std::FILE* out = std::tmpfile();
    SystemPage_Value(out, name, static_cast<int>(pairs.size() / 2), pairs.data());
    // Moves back to the start and also makes the switch from writing to reading valid on the same
    // stream.
    std::rewind(out);
    std::string text;
    // The character is held as an int so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return text;
  }

  // The form token of the current session for the client (a session of
  // level 0 is made when there is none).
  std::string Token() {
    // A false result means the client has no session yet. The session made here lets the second
    // call succeed, and a session that already exists keeps its level.
    if (!Session_MakeToken(web_reply.client_addr.data())) Session_Create(0);
    return Session_MakeToken(web_reply.client_addr.data());
  }

  // Posts the body to the page as an account of the level (-1: none);
  // returns the answer ("<none>" when the handler left none).
  std::string Post(const char* page, const std::string& body, int level = 0, const char* boundary = nullptr) {
    // Drops the file of an earlier post, so Saved() reports on this post alone. A file that is not
    // there is no error.
    std::filesystem::remove(store_.ini_path);
    // The connection keeps a bare pointer into this buffer, so it is a member and not a local. The
    // NUL added next is left out of body_length.
    body_.assign(body.begin(), body.end());
    body_.push_back('\0');
    HttpConnection& c = *connection_;
    // The connection is reused between posts. Without this reset a multipart boundary or a level
    // from an earlier post would carry over.
    c.route = HttpRoute{};
    c.route.path = page;
    c.route.looked_up = level >= 0;
    c.route.session_level = level;
    if (boundary) {
      c.route.boundary = boundary;
      c.route.has_boundary = true;
    }
    c.body = body_.data();
    c.body_length = static_cast<long>(body.size());
    WebReply_Clear();
    SystemPage_Form(&c);
    return web_reply.length ? web_reply.text : "<none>";
  }
  bool Saved() const { return std::filesystem::exists(store_.ini_path); }

  std::string locale_;
  std::string dir_;
  SettingsStore store_{};
  WebServerOps saved_web_{};
  std::unique_ptr<HttpConnection> connection_;
  std::vector<char> body_;
};

TEST_F(SystemPageTest, FixedAndSettingValues) {
  g_settings.language = 3;
  g_settings.login_lock = 1;
  g_settings.login_retry = 4;
  g_settings.lock_time = 12;
  std::wcscpy(g_settings.install_date.data(), L"01/02/2026");
  std::wcscpy(g_settings.location.data(), L"Server room <2>");
  // The accented letter is one wide character but two bytes, C3 A9, in the expected output. This
  // relies on the UTF-8 character type set in SetUp.
  std::wcscpy(g_settings.description.data(), L"Rack \u00e9");
  std::wcscpy(g_settings.contactor.data(), L"Ops");
  std::wcscpy(g_settings.name.data(), L"ups-host");
  // The second account is read as USR_ACCOUNT2, since the names count from 1. Its text is expected
  // cut to 16 characters, "an-operator-name".
  std::wcscpy(g_settings.web_accounts[1].user.data(), L"an-operator-name-longer-than-16");
  g_settings.web_listeners = kWebListenHttps;
  g_settings.http_port = 8080;
  g_settings.https_port = 8443;
  g_settings.web_refresh = 15;
  g_settings.force_https = 1;
  g_host.address_count = 3;
  g_host.addresses[0] = HostAddress{10, "fe80::1", 64, {}};
  g_host.addresses[1] = HostAddress{2, "", 24, {}};
  g_host.addresses[2] = HostAddress{2, "192.0.2.1", 24, {}};
  session_level = 2;
  // Some rows are about what stays blank: the login fields without query pairs, the password
  // field, account names with no index or with index 4, and the token while no session exists.
  // LIN_REFRESH stays 30 although web_refresh is 15, so the two are separate values.
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"LIN_PRODUCT_NAME", "Corvane"}, {"LIN_DEVICE_IP", "192.0.2.1"}, {"LIN_DISABLE_RADIUS", "1"},
      {"LIN_LOGIN_LEVEL", "2"}, {"LIN_SENSOR_MENU", "0"}, {"LIN_REFRESH", "30"},
      {"LIN_INDEX_ASP", "/en/device/index.asp"}, {"LIN_MENU_ASP", "/en/device/menu.asp"}, {"LIN_LOGO_IDX", "1"},
      {"LIN_ACCOUNT", ""}, {"LIN_PASSWORD", ""}, {"LIN_SUBMIT", ""}, {"LIN_LANG", "3"}, {"LIN_SWVER", "03.00.26"},
      {"LIN_SUPPORT_LANG", "1111000000000000"}, {"LIN_ODM", "0"}, {"LIN_UNKNOWN", ""},
      {"USR_ACCOUNT1", "admin"}, {"USR_ACCOUNT2", "an-operator-name"}, {"USR_ACCOUNT3", "user"},
      {"USR_ACCOUNT4", ""}, {"USR_ACCOUNT", ""}, {"USR_PASSWD1", ""}, {"USR_LOCK", "Checked"}, {"USR_RETRY", "4"},
      {"USR_LTIME", "12"}, {"INF_INSTALL_DATE", "01/02/2026"}, {"INF_LOCATION", "Server room &lt;2&gt;"},
      {"INF_DESCRIPTION", "Rack \xc3\xa9"}, {"INF_CONTACTOR", "Ops"}, {"INF_NAME", "ups-host"},
      {"WEB_HTTP_EN", ""}, {"WEB_HTTP_DIS", "Checked"}, {"WEB_HTTPS_EN", "Checked"}, {"WEB_HTTPS_DIS", ""},
      {"WEB_HTTP_PORT", "8080"}, {"WEB_HTTPS_PORT", "8443"}, {"WEB_REFRESH", "15"},
      {"WEB_FORCEHTTPS_EN", "Checked"}, {"WEB_FORCEHTTPS_DIS", ""}, {"SYS_UCTOKEN", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.name), c.value) << c.name;
  g_settings.login_lock = 0;
  EXPECT_EQ(Value("USR_LOCK"), "");
  // Now the one remaining IPv4 entry is the blank one. Both other entries are IPv6, and the
  // earlier of them is taken.
  g_host.addresses[2].family = 10;
  EXPECT_EQ(Value("LIN_DEVICE_IP"), "fe80::1");  // no IPv4 text: the first IPv6 one
  // The names above, LIN_UNKNOWN included, were answered without the device callback. NOT_DELAY is
  // the first to reach it.
  EXPECT_TRUE(g_device_values.empty());
  EXPECT_EQ(Value("NOT_DELAY"), "dev");
  EXPECT_EQ(g_device_values, std::vector<std::string>{"NOT_DELAY"});
  // The clock moves, so just the shape is checked. The failure text renders the value again and
  // may show a later second.
  EXPECT_TRUE(std::regex_match(Value("SYS_TIME"),
                               std::regex(R"([A-Z][a-z]{2} \d\d/\d\d/\d{4} ([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")))
      << Value("SYS_TIME");
}

TEST_F(SystemPageTest, QueryPairsOfTheLoginPage) {
  EXPECT_EQ(Value("LIN_ACCOUNT", {"account", "a", "password", "b"}), "a");
  EXPECT_EQ(Value("LIN_PASSWORD", {"account", "a", "password", "b"}), "b");
  EXPECT_EQ(Value("LIN_SUBMIT", {"account", "a", "password", "b"}), "1");
  // Position matters: the same two pairs in the other order give no account, no password and a
  // submit value of 0.
  EXPECT_EQ(Value("LIN_ACCOUNT", {"password", "b", "account", "a"}), "");
  EXPECT_EQ(Value("LIN_PASSWORD", {"password", "b", "account", "a"}), "");
  EXPECT_EQ(Value("LIN_SUBMIT", {"password", "b", "account", "a"}), "0");
  EXPECT_EQ(Value("LIN_ACCOUNT", {"account", "a"}), "");
  // Needs a second pair to be present, but for the account that pair may have any name, as "p"
  // shows. Percent codes are not decoded here, while raw brackets in the next check are escaped.
  EXPECT_EQ(Value("LIN_ACCOUNT", {"account", "%3Cx%3E", "p", "q"}), "%3Cx%3E");  // as it came
  EXPECT_EQ(Value("LIN_ACCOUNT", {"account", "<x>", "p", "q"}), "&lt;x&gt;");
}

TEST_F(SystemPageTest, ChallengeTokenAndTheDefaultPasswordNotice) {
  const std::string challenge = Value("LIN_CHALLENGE_VALUE");
  EXPECT_EQ(challenge.size(), kChallengeLength);
  EXPECT_EQ(Session_CheckChallenge(challenge.c_str(), web_reply.client_addr.data()), 1);
  EXPECT_EQ(Value("SYS_UCTOKEN"), "");  // no session, no token
  Session_Create(0);
  const std::string token = Value("SYS_UCTOKEN");
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(Value("SYS_UCTOKEN"), token);  // the session keeps its token
  EXPECT_EQ(Session_CheckToken(web_reply.client_addr.data(), token.c_str()), 1);
  // Shown on every view while accounts keep their first password, to the
  // administrator only; gone once they are changed.
  session_level = 0;
  EXPECT_EQ(Value("SYS_DFTPASSWRD"), "7");
  EXPECT_EQ(Value("SYS_DFTPASSWRD"), "7");
  session_level = 1;
  EXPECT_EQ(Value("SYS_DFTPASSWRD"), "0");
  session_level = 0;
  g_settings.web_accounts[0].password[0] = L'#';
  g_settings.web_accounts[2].password[0] = L'#';
  EXPECT_EQ(Value("SYS_DFTPASSWRD"), "2");
}

TEST_F(SystemPageTest, AccountsForm) {
  struct Case {
    const char* label;
    std::string fields;
    const char* answer;
    bool saved;
    const wchar_t* admin_name;
    const wchar_t* admin_password;
  };
  const std::wstring default_password(build_config::kDefaultWebPassword,
                                      build_config::kDefaultWebPassword + std::strlen(build_config::kDefaultWebPassword));
  const std::string ok = std::string("Message: Redirect=/en/sys_user.asp\n") + kUpdated;
  const Case cases[] = {
      {"update", "USR_ACCOUNT1=root&USR_PASSWD1=long+enough&USR_RETRY=4&USR_LTIME=7", ok.c_str(), true, L"root",
       L"long enough"},
      {"empty password kept", "USR_ACCOUNT1=admin&USR_PASSWD1=", ok.c_str(), true, L"admin", nullptr},
      {"short password", "USR_ACCOUNT1=root&USR_PASSWD1=short",
       "Message: Title=Error\nBody=<font color=#F00000>Incorrect password length!</font>\n", false, L"admin",
       nullptr},
      {"empty account", "USR_ACCOUNT1=",
       "Message: Title=Error\nBody=<font color=#F00000>The account or password can't be empty!</font>\n", false,
       L"admin", nullptr},
      {"account index", "USR_ACCOUNT4=x&USR_ACCOUNT1=root",
       "Message: Title=Error\nBody=<font color=#F00000>Incorrect user index!</font>\n", false, L"admin", nullptr},
      {"password index", "USR_PASSWD0=long+enough",
       "Message: Title=Error\nBody=<font color=#F00000>Incorrect password index!</font>\n", false, L"admin", nullptr},
      {"markup", "USR_ACCOUNT1=%3Cb%3E&USR_PASSWD1=long+enough",
       "Message: Title=Error\nBody=<font color=#F00000>Incorrect input!</font>\n", false, L"admin", nullptr},
  };
  for (const Case& c : cases) {
    Settings_Defaults(g_settings, std::time(nullptr));
    EXPECT_EQ(Post("sys_user", c.fields + "&SYS_UCTOKEN=" + Token()), c.answer) << c.label;
    EXPECT_EQ(Saved(), c.saved) << c.label;
    EXPECT_EQ(std::wstring(g_settings.web_accounts[0].user.data()), c.admin_name) << c.label;
    EXPECT_EQ(std::wstring(g_settings.web_accounts[0].password.data()),
              c.admin_password ? c.admin_password : default_password)
        << c.label;
  }
  // A refused form leaves everything as it was, the lock too.
  g_settings.login_lock = 1;
  Post("sys_user", "USR_RETRY=9&USR_PASSWD2=short&SYS_UCTOKEN=" + Token());
  EXPECT_EQ(g_settings.login_lock, 1);
  EXPECT_NE(g_settings.login_retry, 9);
  // The lock check box: absent turns the lock off, present on.
  Post("sys_user", "USR_RETRY=3&SYS_UCTOKEN=" + Token());
  EXPECT_EQ(g_settings.login_lock, 0);
  Post("sys_user", "USR_LOCK=on&USR_RETRY=4&USR_LTIME=7&SYS_UCTOKEN=" + Token());
  EXPECT_EQ(g_settings.login_lock, 1);
  EXPECT_EQ(g_settings.login_retry, 4);
  EXPECT_EQ(g_settings.lock_time, 7);
}

TEST_F(SystemPageTest, FormsWithoutAValidTokenChangeNothing) {
  // Another session's token, one made for another address, a forged one,
  // none at all.
  Session_Create(2);
  // Taken while this address has a session of level 2, whereas the posts below come in at level 0.
  const std::string other_session = "&SYS_UCTOKEN=" + Token();
  // Token() works for the current client address, so the address is switched for one token and
  // then put back before posting.
  web_reply.client_addr = {192, 0, 2, 8};
  Session_Create(0);
  const std::string other_address = "&SYS_UCTOKEN=" + Token();
  web_reply.client_addr = {192, 0, 2, 7};
  // Has the 24 characters of a real token, so it is refused for its content and not for its
  // length.
  const std::string wrong = "&SYS_UCTOKEN=" + std::string(24, 'A');
  for (const std::string& token : {std::string(), wrong, other_session, other_address}) {
    EXPECT_EQ(Post("sys_user", "USR_ACCOUNT1=root" + token), "<none>");
    EXPECT_EQ(Post("sys_info", "INF_NAME=x" + token), "<none>");
    EXPECT_EQ(Post("sys_web", "WEB_REFRESH=9" + token), "<none>");
    EXPECT_EQ(Post("language", "LANG=2" + token), "<none>");
    EXPECT_EQ(Post("logout", token), "<none>");
  }
  EXPECT_FALSE(Saved());
  EXPECT_EQ(std::wstring(g_settings.web_accounts[0].user.data()), L"admin");
  EXPECT_EQ(std::wstring(g_settings.name.data()), L"");
  EXPECT_NE(g_settings.web_refresh, 9);
  EXPECT_EQ(g_settings.language, 0);
  // Both sessions are still active, so none of the refused logout posts ended one.
  EXPECT_EQ(Session_Table()[0].active + Session_Table()[1].active, 2);
}

TEST_F(SystemPageTest, LogoutEndsTheSessionAndItsToken) {
  const std::string id = Session_Create(1);
  const std::string token = Token();
  EXPECT_EQ(Post("logout", "SYS_UCTOKEN=" + token, 1), "OK: Redirect=/login.asp");
  // The cookie gave access to the session by its id; after logout the lookup yields -1, meaning no
  // level.
  EXPECT_EQ(Session_FromCookie(("Corvane=" + id).c_str(), 0), -1);
  EXPECT_EQ(Session_CheckToken(web_reply.client_addr.data(), token.c_str()), 0);
  // Level 1 may post sys_info, so the lack of an answer comes from the dead token. A level refusal
  // would have left kSystemRefusedAnswer.
  EXPECT_EQ(Post("sys_info", "INF_NAME=x&SYS_UCTOKEN=" + token, 1), "<none>");
  EXPECT_FALSE(Saved());
}

TEST_F(SystemPageTest, SystemInformationForm) {
  const std::string token = "&SYS_UCTOKEN=" + Token();
  // Covers both decodings: "+" becomes a space, and %C3%A9 becomes the single wide character
  // U+00E9.
  EXPECT_EQ(Post("sys_info", "INF_LOCATION=Lab+2&INF_NAME=ups%C3%A9&INF_CONTACTOR=Ops&INF_DESCRIPTION=d"
                             "&INF_INSTALL_DATE=03/04/2025" + token),
            std::string("Message: Redirect=/en/sys_info.asp\n") + kUpdated);
  EXPECT_TRUE(Saved());
  EXPECT_EQ(std::wstring(g_settings.location.data()), L"Lab 2");
  EXPECT_EQ(std::wstring(g_settings.name.data()), L"ups\u00e9");
  EXPECT_EQ(std::wstring(g_settings.install_date.data()), L"03/04/2025");
  // %26 decodes to "&", which is refused. INF_NAME=n is valid in itself but must not be applied,
  // so the whole form is checked before anything is stored. The token still works after the first
  // post.
  EXPECT_EQ(Post("sys_info", "INF_LOCATION=a%26b&INF_NAME=n" + token),
            "Message: Title=Error\nBody=<font color=#F00000>Incorrect input!</font>\n");
  EXPECT_FALSE(Saved());
  EXPECT_EQ(std::wstring(g_settings.name.data()), L"ups\u00e9");
}

TEST_F(SystemPageTest, WebSettingsForm) {
  const std::string token = "&SYS_UCTOKEN=" + Token();
  const std::string ok = std::string("Message: Redirect=/en/sys_web.asp\n") + kUpdated;
  const std::uint16_t http = g_settings.http_port;
  // The port in the same form must stay as it was, so the refresh period is checked before the
  // port is taken over.
  EXPECT_EQ(Post("sys_web", "WEB_REFRESH=0&WEB_HTTP_PORT=1234" + token),
            "Message: Title=Illegal refresh period\nBody=<font color=#808000>The refresh period should be greater than "
            "0.</font>\n");
  EXPECT_FALSE(Saved());
  EXPECT_EQ(g_settings.http_port, http);
  // Refresh and the HTTPS redirect alone leave the listeners as they are.
  EXPECT_EQ(Post("sys_web", "WEB_REFRESH=20&WEB_FORCEHTTPS=1&HTTP_WEB=1&HTTPS_WEB=1&WEB_HTTP_PORT=" +
                                std::to_string(http) + token),
            ok);
  EXPECT_TRUE(Saved());
  EXPECT_EQ(g_settings.web_refresh, 20);
  EXPECT_EQ(g_settings.force_https, 1u);
  // The form did carry a port and both protocol switches, but with the values already in use. A
  // restart depends on a change, not on the fields being present.
  EXPECT_TRUE(g_listener_calls.empty());
  // A new port or a protocol switched off restarts them.
  EXPECT_EQ(Post("sys_web", "WEB_HTTP_PORT=8081&WEB_HTTPS_PORT=8444&HTTPS_WEB=0" + token), ok);
  // Closing has to come first so that the old sockets do not hold the ports. HTTP stays on
  // although the form has no HTTP_WEB field, so a missing switch leaves that protocol alone.
  EXPECT_EQ(g_listener_calls, (std::vector<std::string>{"close", "open 8081 8444 10"}));
}

TEST_F(SystemPageTest, CertificateThatIsNoCertificateIsRefusedBeforeAnythingChanges) {
  const std::string token = Token();
  const std::string boundary = "XyZ";
  // The port part stands before the certificate part. Applying parts as they are read would change
  // the port before the certificate is refused, which the checks below rule out.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"SYS_UCTOKEN\"\r\n\r\n" + token +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"WEB_HTTP_PORT\"\r\n\r\n8090\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"WEB_SSLCERT\"; filename=\"c.pem\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nnot a certificate\r\n--XyZ--\r\n";
  EXPECT_EQ(Post("sys_web", body, 0, " boundary=XyZ"), kCertificateRefusedAnswer);
  EXPECT_FALSE(Saved());
  EXPECT_NE(g_settings.http_port, 8090);
  EXPECT_TRUE(g_listener_calls.empty());
}

TEST_F(SystemPageTest, LanguageForm) {
  struct Case {
    const char* body;
    const char* answer;
    int language;
    bool reload;
  };
  // Values 2 and 3 are accepted; 4, a negative number, trailing letters and an empty value are
  // not. Those still get the same redirect, so the stored language and the reload show the
  // difference. In the second row LANGUAGE=3 decides although LANG=1 follows.
  const Case cases[] = {
      {"LANG=2", "OK: Redirect=/en/device/index.asp", 2, true},
      {"x=1&LANGUAGE=3&LANG=1", "OK: Redirect=/en/device/index.asp", 3, true},
      {"LANG=4", "OK: Redirect=/en/device/index.asp", 0, false},
      {"LANG=-1", "OK: Redirect=/en/device/index.asp", 0, false},
      {"LANG=1x", "OK: Redirect=/en/device/index.asp", 0, false},
      {"LANG=", "OK: Redirect=/en/device/index.asp", 0, false},
      {"other=1", "<none>", 0, false},
  };
  for (const Case& c : cases) {
    g_settings.language = 0;
    // Empties the queue so that a reload found below was caused by this row.
    Timer_Queue() = TimerQueue{};
    EXPECT_EQ(Post("language", std::string(c.body) + "&SYS_UCTOKEN=" + Token(), 2), c.answer) << c.body;
    EXPECT_EQ(g_settings.language, c.language) << c.body;
    EXPECT_EQ(Saved(), c.reload) << c.body;
    EXPECT_EQ(g_timer.FindCode(static_cast<std::uint8_t>(MainEvent::CatalogueReload)), c.reload ? 1 : 0) << c.body;
  }
}

TEST_F(SystemPageTest, LevelMatrix) {
  // Pages as posted, and whether levels 0, 1, 2 may post them.
  const struct {
    const char* page;
    bool allowed[3];
  } cases[] = {
      {"login", {true, true, true}},          {"sys_user", {true, false, false}},
      {"sys_info", {true, true, false}},      {"sys_web", {true, false, false}},
      {"language", {true, true, true}},       {"hist_log", {true, true, true}},
      {"logout", {true, true, true}},
      {"hist_config", {true, true, false}},   {"dev_config", {true, true, false}},
      {"dev_isource", {true, true, false}},   {"dev_iforward", {true, false, false}},
      {"dev_control", {true, true, false}},   {"dev_snmpv1", {true, false, false}},
      {"dev_iaccess", {true, false, false}},  {"dev_snmpv3", {true, false, false}},
      {"dev_iusm", {true, false, false}},     {"sys_batch", {true, false, false}},
      {"dev_ivcenter", {true, false, false}}, {"debug", {true, false, false}},
      {"no_such_page", {true, false, false}}, {"sys_user.asp", {true, false, false}},
  };
  for (const auto& c : cases) {
    for (int level = 0; level < 3; ++level)
      EXPECT_EQ(SystemPage_LevelAllows(level, c.page), c.allowed[level] ? 1 : 0) << c.page << " level " << level;
    EXPECT_EQ(SystemPage_LevelAllows(-1, c.page), std::strcmp(c.page, "login") == 0 ? 1 : 0) << c.page;
    EXPECT_EQ(SystemPage_LevelAllows(3, c.page), std::strcmp(c.page, "login") == 0 ? 1 : 0) << c.page;
  }
}

TEST_F(SystemPageTest, RefusedPostsChangeNothingAndSayWhy) {
  // The token is valid, so the refusals below come from the level. They give an explicit answer,
  // unlike a bad token, which leaves none.
  const std::string token = "&SYS_UCTOKEN=" + Token();
  EXPECT_EQ(Post("sys_user", "USR_ACCOUNT1=root&USR_PASSWD1=long+enough" + token, 1), kSystemRefusedAnswer);
  EXPECT_EQ(Post("sys_info", "INF_NAME=x" + token, 2), kSystemRefusedAnswer);
  EXPECT_EQ(Post("sys_web", "WEB_HTTP_PORT=9" + token, 1), kSystemRefusedAnswer);
  EXPECT_EQ(Post("dev_config", "SUB_SHUTDOWN=1" + token, 2), kSystemRefusedAnswer);
  EXPECT_EQ(Post("sys_batch", "DL_SYSTEM=1" + token, 1), kSystemRefusedAnswer);
  EXPECT_FALSE(Saved());
  EXPECT_EQ(g_device_forms, 0);
  EXPECT_EQ(std::wstring(g_settings.web_accounts[0].user.data()), L"admin");
  EXPECT_TRUE(g_listener_calls.empty());
  // Allowed device pages reach the device form handler.
  Post("hist_log", "LOG_BUT1=+2+", 2);
  Post("dev_config", "SUB_SHUTDOWN=1" + token, 1);
  // Both posts are counted, the hist_log one without a token. The refused dev_config post above
  // had not reached the handler.
  EXPECT_EQ(g_device_forms, 2);
}

}  // namespace
