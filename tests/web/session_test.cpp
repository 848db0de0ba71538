#include "web/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "crypto/crypto.h"
#include "eventlog/event_log.h"
#include "tests/support/scratch.h"
#include "tests/support/web_login.h"
#include "util/host_info.h"
#include "web/form.h"
#include "web/web_reply.h"

namespace {

constexpr char kChallengeNotFound[] = "Message: Redirect=/login.asp\nTitle=Challenge Not Found\n";
constexpr char kLoginError[] = "Message: Redirect=/login.asp\nTitle=Login Error\n";
constexpr char kLoginLock[] = "Message: Redirect=/login.asp\nTitle=Login Lock\n";

std::array<std::uint8_t, 16> ipv4(const char* text) {
  std::array<std::uint8_t, 16> a{};
  ::inet_pton(AF_INET, text, a.data());
  return a;
}

// The response as the login page's script computes it.
std::string page_response(const std::string& name, const std::string& password, const std::string& challenge) {
  return Test_Md5Hex(name + password + challenge);
}

bool starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = Test_ScratchDir("session");
    std::filesystem::create_directories(base_ + "/language/English");
    ASSERT_TRUE(Test_WriteFile(base_ + "/language/English/event-common.ini",
                               "name3=in %s %s\nlevel3=1\nname12=wrong %s %s\nlevel12=2\nname13=lock %s %s\nlevel13=2\n"
                               "name14=unknown %s\nlevel14=2\nname15=more %s %s\nlevel15=2\n"));
    EventLog_Init(base_.c_str(), "English");
    Settings_Defaults(g_settings, std::time(nullptr));
    g_host.seconds = 1000;
    Session_Init();
    web_reply.client_family = AF_INET;
    web_reply.client_addr = ipv4("192.0.2.7");
  }

  std::string Log() const { return Test_ReadFile(base_ + "/_FILE_LOG.TXT"); }

  // Posts the login form from the current client address.
  std::string Login(const std::string& user, const std::string& response, const std::string& challenge) {
    body_ = "Username=" + user + "&Response=" + response + "&Challenge=" + challenge;
    Form_Parse(body_.data(), body_.size(), nullptr);
    WebReply_Clear();
    Session_LoginForm();
    return web_reply.text;
  }
  // Loads the login page (a challenge) and logs in with the password.
  std::string LoginWith(const std::string& user, const std::string& password) {
    const std::string challenge = g_session.MakeChallenge(web_reply.client_addr.data());
    return Login(user, page_response(user, password, challenge), challenge);
  }
  static std::string Cookie(const std::string& answer) {
    const std::string prefix = "Set Cookie: ";
    return starts(answer, "Set Cookie: ") ? answer.substr(prefix.size()) : "";
  }
  // Wrong answers counted for the account from the current address.
  static int Failed(int account) {
    for (int i = 0; i < kLoginLockSlots; ++i) {
      const LoginLock& l = Session_Locks()[i];
      if (l.used && l.account == account && std::memcmp(l.address, web_reply.client_addr.data(), 16) == 0)
        return l.failed;
    }
    return 0;
  }
  int LogCount(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string base_;
  std::string body_;
  const std::string password_ = build_config::kDefaultWebPassword;
};

TEST_F(SessionTest, InitFillsTheNineOperations) {
  void* slots[sizeof(SessionOps) / sizeof(void*)];
  std::memcpy(slots, &g_session, sizeof slots);
  EXPECT_EQ(std::size(slots), 9u);
  for (void* slot : slots) EXPECT_NE(slot, nullptr);
}

// A challenge is random text that proves itself: good from its address for
// one minute, refused anywhere else, later, changed in any character, or
// after a restart (a new key).
TEST_F(SessionTest, ChallengeIsRandomAndGoodFromItsAddressForOneMinute) {
  const auto a = ipv4("192.0.2.7");
  const auto b = ipv4("192.0.2.8");
  const std::string challenge = Session_MakeChallenge(a.data());
  ASSERT_EQ(challenge.size(), kChallengeLength);
  EXPECT_EQ(challenge.find_first_not_of(kText6Alphabet), std::string::npos) << challenge;
  std::set<std::string> made;
  for (int i = 0; i < 1000; ++i) made.insert(Session_MakeChallenge(a.data()));
  EXPECT_EQ(made.size(), 1000u);  // the same second, all different
  struct Case {
    const char* label;
    std::string text;
    const std::array<std::uint8_t, 16>& address;
    int later;
    int good;
  };
  std::string changed = challenge;
  changed[kChallengeLength / 2] = changed[kChallengeLength / 2] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"its address", challenge, a, 0, 1},
      {"at 60 seconds", challenge, a, 60, 1},
      {"at 61 seconds", challenge, a, 61, 0},
      {"before it was made", challenge, a, -1, 0},
      {"another address", challenge, b, 0, 0},
      {"one character changed", changed, a, 0, 0},
      {"cut short", challenge.substr(1), a, 0, 0},
      {"one character more", challenge + "A", a, 0, 0},
      {"empty", "", a, 0, 0},
  };
  const std::uint32_t made_at = g_host.seconds;
  for (const Case& c : cases) {
    g_host.seconds = made_at + static_cast<std::uint32_t>(c.later);
    EXPECT_EQ(Session_CheckChallenge(c.text.c_str(), c.address.data()), c.good) << c.label;
  }
  g_host.seconds = made_at;
  EXPECT_EQ(Session_CheckChallenge(nullptr, a.data()), 0);
  Session_Init();
  EXPECT_EQ(Session_CheckChallenge(challenge.c_str(), a.data()), 0) << "a challenge of the last start";
}

// A challenge opens one session: the response sent again, from the same
// address or another, is refused; a wrong response does not use it up.
TEST_F(SessionTest, ChallengeLogsInOnce) {
  const auto a = web_reply.client_addr;
  const std::string challenge = Session_MakeChallenge(a.data());
  const std::string right = page_response("admin", password_, challenge);
  EXPECT_TRUE(starts(Login("admin", page_response("admin", "wrong", challenge), challenge), kLoginError));
  EXPECT_TRUE(starts(Login("admin", right, challenge), "Set Cookie: "));
  EXPECT_TRUE(starts(Login("admin", right, challenge), kChallengeNotFound));
  web_reply.client_addr = ipv4("192.0.2.99");
  EXPECT_TRUE(starts(Login("admin", right, challenge), kChallengeNotFound));
  // Once its minute is over it is refused as any late challenge is.
  web_reply.client_addr = a;
  g_host.seconds += kChallengeLifetime + 1;
  EXPECT_TRUE(starts(Login("admin", right, challenge), kChallengeNotFound));
  EXPECT_TRUE(starts(LoginWith("admin", password_), "Set Cookie: "));
}

// Challenges are kept nowhere: any number made for other addresses leaves
// an address's challenge good.
TEST_F(SessionTest, NoNumberOfOtherChallengesEndsOne) {
  const auto a = web_reply.client_addr;
  const std::string challenge = Session_MakeChallenge(a.data());
  for (int i = 0; i < 20000; ++i) {
    auto other = ipv4("198.51.100.0");
    other[2] = static_cast<std::uint8_t>(i >> 8);
    other[3] = static_cast<std::uint8_t>(i);
    Session_MakeChallenge(other.data());
  }
  EXPECT_TRUE(starts(Login("device", page_response("device", password_, challenge), challenge), "Set Cookie: "));
}

// Each account may use kUsedChallengesPerAccount challenges a minute; beyond
// them its logins are refused until the first of its minutes is over, and
// the other accounts log in all the while.
TEST_F(SessionTest, AnAccountsLoginsWithinAMinuteAreCountedForItAlone) {
  for (int i = 0; i < kUsedChallengesPerAccount; ++i)
    ASSERT_TRUE(starts(LoginWith("user", password_), "Set Cookie: ")) << i;
  EXPECT_EQ(LoginWith("user", password_), kTooManyLoginsAnswer);
  EXPECT_TRUE(starts(LoginWith("admin", password_), "Set Cookie: "));
  EXPECT_TRUE(starts(LoginWith("device", password_), "Set Cookie: "));
  g_host.seconds += kChallengeLifetime + 1;
  EXPECT_TRUE(starts(LoginWith("user", password_), "Set Cookie: "));
}

TEST_F(SessionTest, LoginAnswersAndEvents) {
  struct Case {
    const char* label;
    bool other_address;   // the form comes from another address than the page
    int later;            // seconds between page and form
    const char* user;
    bool right_password;
    const char* answer;
    const char* event;    // text the event log gains, "" for none
    int count;            // failed-login count of the named account afterwards
  };
  const Case cases[] = {
      {"other address", true, 0, "admin", true, kChallengeNotFound, "", 0},
      {"expired challenge", false, 61, "admin", true, kChallengeNotFound, "", 0},
      {"wrong response, other address", true, 0, "admin", false, kChallengeNotFound, "", 0},
      {"unknown user", false, 0, "nobody", true, kLoginError, "unknown 192.0.2.7", 0},
      {"case matters", false, 0, "Admin", true, kLoginError, "unknown 192.0.2.7", 0},
      {"wrong response", false, 0, "device", false, kLoginError, "wrong device 192.0.2.7", 1},
      {"account 2", false, 0, "user", true, "Set Cookie: Corvane=", "in user 192.0.2.7", 0},
      {"at 60 seconds", false, 60, "admin", true, "Set Cookie: Corvane=", "in admin 192.0.2.7", 0},
  };
  for (const Case& c : cases) {
    SetUp();
    const auto page_address = web_reply.client_addr;
    const std::string challenge = Session_MakeChallenge(page_address.data());
    g_host.seconds += static_cast<std::uint32_t>(c.later);
    if (c.other_address) web_reply.client_addr = ipv4("192.0.2.99");
    const std::string answer =
        Login(c.user, page_response(c.user, c.right_password ? password_ : "wrong", challenge), challenge);
    EXPECT_TRUE(starts(answer, c.answer)) << c.label << ": " << answer;
    if (*c.event)
      EXPECT_NE(Log().find(c.event), std::string::npos) << c.label << ": " << Log();
    else
      EXPECT_EQ(Log(), "") << c.label;
    int count = 0;
    for (int i = 0; i < kLoginLockSlots; ++i) count += Session_Locks()[i].failed;
    EXPECT_EQ(count, c.count) << c.label;
  }
}

TEST_F(SessionTest, CookieAnswerLogsInWithTheAccountsLevel) {
  const std::string attributes = ";path=/;SameSite=Strict";
  for (int level = 0; level < 3; ++level) {
    const char* names[] = {"admin", "device", "user"};
    const std::string cookie = Cookie(LoginWith(names[level], password_));
    ASSERT_EQ(cookie.size(), std::strlen("Corvane=") + 24 + attributes.size()) << cookie;
    EXPECT_EQ(cookie.substr(32), attributes);
    const std::string id = cookie.substr(8, 24);
    EXPECT_EQ(Session_FromCookie(("x=1; " + cookie.substr(0, 32)).c_str(), 0), level);
    EXPECT_EQ(Session_FromCookie(("Corvane = " + id + " ;x=1").c_str(), 0), level);
  }
  EXPECT_EQ(Session_FromCookie("Corvane=short", 0), -1);
  EXPECT_EQ(Session_FromCookie("", 0), -1);
}

// Only a cookie named exactly "Corvane" whose whole value is the identifier
// names the session.
TEST_F(SessionTest, CookieNameAndValueMatchExactly) {
  const std::string id = Session_Create(1);
  for (const std::string& header : {"XCorvane=" + id, "Corvanes=" + id, "corvane=" + id, "x=Corvane=" + id,
                                    "Corvane=" + id + "x", "Corvane=" + id.substr(1), "Corvane=x" + id})
    EXPECT_EQ(Session_FromCookie(header.c_str(), 0), -1) << header;
  EXPECT_EQ(Session_GetValue(kValueLogView), 0);  // a failed lookup leaves no current session
  EXPECT_EQ(Session_FromCookie(("XCorvane=" + id + "; Corvane=" + id).c_str(), 0), 1);
  // The end flag too ends only the exactly named cookie's session.
  Session_FromCookie(("aCorvane=" + id).c_str(), 1);
  EXPECT_EQ(Session_FromCookie(("Corvane=" + id).c_str(), 0), 1);
}

// The lock belongs to the account and the address that answered wrong: the
// account stays open from other addresses, and the address may still log
// in to other accounts.
TEST_F(SessionTest, LockIsPerAccountAndAddressAndEndsWithTheCountdown) {
  g_settings.login_lock = 1;
  g_settings.login_retry = 3;
  g_settings.lock_time = 1;
  const auto attacker = ipv4("192.0.2.66");
  const auto admin_desk = ipv4("192.0.2.10");
  web_reply.client_addr = attacker;
  EXPECT_TRUE(starts(LoginWith("admin", "bad1"), kLoginError));
  EXPECT_TRUE(starts(LoginWith("admin", "bad2"), kLoginError));
  EXPECT_TRUE(starts(LoginWith("admin", "bad3"), kLoginLock));
  EXPECT_EQ(LogCount("lock admin 192.0.2.66"), 1) << Log();
  // Locked: the right password is refused too, and nothing is recorded.
  const std::string log_before = Log();
  EXPECT_TRUE(starts(LoginWith("admin", password_), kLoginLock));
  EXPECT_EQ(Log(), log_before);
  EXPECT_EQ(Failed(0), 3);
  EXPECT_TRUE(starts(LoginWith("device", password_), "Set Cookie: "));
  web_reply.client_addr = admin_desk;
  EXPECT_TRUE(starts(LoginWith("admin", password_), "Set Cookie: "));
  // The lock runs out after "Locak Time" minutes and clears the count.
  web_reply.client_addr = attacker;
  for (int step = 0; step < 11; ++step) Session_LockTick(5);
  EXPECT_TRUE(starts(LoginWith("admin", password_), kLoginLock));
  Session_LockTick(5);
  EXPECT_EQ(Failed(0), 0);
  EXPECT_TRUE(starts(LoginWith("admin", password_), "Set Cookie: "));
}

TEST_F(SessionTest, LockDisabledCountsNothingAndRetryZeroLocksEveryAccount) {
  g_settings.login_lock = 0;
  g_settings.login_retry = 1;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(starts(LoginWith("admin", "bad"), kLoginError));
  EXPECT_EQ(Failed(0), 0);
  g_settings.login_lock = 1;
  g_settings.login_retry = 0;
  for (const char* name : {"admin", "device", "user"})
    EXPECT_TRUE(starts(LoginWith(name, password_), kLoginLock)) << name;
  EXPECT_TRUE(starts(LoginWith("nobody", password_), kLoginError));
}

// A flood of failed logins from one address leaves the first of each minute
// as it is and one summary of the rest; another address's failure is
// recorded on its own.
TEST_F(SessionTest, FailedLoginsOfAnAddressAreSummedUpPerMinute) {
  g_settings.login_lock = 0;
  const auto flood = ipv4("192.0.2.66");
  const auto other = ipv4("192.0.2.10");
  web_reply.client_addr = flood;
  const std::string challenge = Session_MakeChallenge(flood.data());
  for (int i = 0; i < 500; ++i) Login(i % 2 ? "admin" : "nobody", "0123456789abcdef0123456789abcdef", challenge);
  web_reply.client_addr = other;
  LoginWith("admin", "bad");
  EXPECT_EQ(LogCount("unknown 192.0.2.66"), 1) << Log();
  EXPECT_EQ(LogCount("wrong admin 192.0.2.66"), 0) << Log();
  EXPECT_EQ(LogCount("wrong admin 192.0.2.10"), 1) << Log();
  g_host.seconds += 30;
  Session_LockTick(5);
  EXPECT_EQ(LogCount("more "), 0) << Log();
  g_host.seconds += 30;
  Session_LockTick(5);
  EXPECT_EQ(LogCount("more 499 192.0.2.66"), 1) << Log();
  EXPECT_EQ(LogCount("more "), 1) << Log();  // the other address failed once: nothing to sum up
  // The next minute begins with a failure recorded as it is.
  web_reply.client_addr = flood;
  LoginWith("admin", "bad");
  EXPECT_EQ(LogCount("wrong admin 192.0.2.66"), 1) << Log();
  EXPECT_EQ(EventLog_Count, 4) << Log();
}

TEST_F(SessionTest, MissingFieldsLeaveNoAnswerAndAMissingChallengeIsNotFound) {
  const std::string challenge = Session_MakeChallenge(web_reply.client_addr.data());
  const std::string response = page_response("admin", password_, challenge);
  struct Case {
    std::string body;
    const char* answer;
  };
  const Case cases[] = {
      {"Username=admin&Challenge=" + challenge, ""},
      {"Response=" + response + "&Challenge=" + challenge, ""},
      {"Username=admin&Response=" + response, kChallengeNotFound},
  };
  for (const Case& c : cases) {
    body_ = c.body;
    Form_Parse(body_.data(), body_.size(), nullptr);
    WebReply_Clear();
    Session_LoginForm();
    EXPECT_TRUE(starts(web_reply.text, c.answer)) << c.body << ": " << web_reply.text;
    EXPECT_EQ(web_reply.length == 0, *c.answer == '\0') << c.body;
  }
}

TEST_F(SessionTest, SecondCookieCandidateAndTheEndFlag) {
  const std::string first = Session_Create(1);
  g_host.seconds += 1000;
  const std::string second = Session_Create(2);
  g_host.seconds += 801;
  const std::string both = "Corvane=" + first + "; Corvane=" + second;
  EXPECT_EQ(Session_FromCookie(both.c_str(), 0), 2);
  EXPECT_EQ(Session_FromCookie(("Corvane=" + first).c_str(), 0), -1);  // found expired: gone
  // An unknown first candidate also falls through to the second.
  EXPECT_EQ(Session_FromCookie(("Corvane=AAAAAAAAAAAAAAAAAAAAAAAA; Corvane=" + second).c_str(), 0), 2);
  // The end flag ends the first candidate's session only.
  const std::string third = Session_Create(0);
  EXPECT_EQ(Session_FromCookie(("Corvane=" + third + "; Corvane=" + second).c_str(), 1), -1);
  EXPECT_EQ(Session_FromCookie(("Corvane=" + third).c_str(), 0), -1);
  EXPECT_EQ(Session_FromCookie(("Corvane=" + second).c_str(), 0), 2);
}

TEST_F(SessionTest, UseEvery29MinutesKeepsASessionAnd31MinutesEndsIt) {
  const std::string cookie = std::string("Corvane=") + Session_Create(1);
  for (int i = 0; i < 4; ++i) {
    g_host.seconds += 29 * 60;
    EXPECT_EQ(Session_FromCookie(cookie.c_str(), 0), 1) << i;
  }
  g_host.seconds += 31 * 60;
  EXPECT_EQ(Session_FromCookie(cookie.c_str(), 0), -1);
  EXPECT_EQ(Session_Table()[0].active, 0);
  EXPECT_EQ(Session_GetValue(0), 0);  // no current session
}

TEST_F(SessionTest, NewSessionValuesAndTheCurrentSession) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  Session_Create(1);
  EXPECT_EQ(Session_GetValue(0), 0);
  EXPECT_EQ(Session_GetValue(1), 1);
  EXPECT_EQ(Session_GetValue(2), local.tm_mon + 1);
  EXPECT_EQ(Session_GetValue(3), local.tm_mday);
  EXPECT_EQ(Session_GetValue(4), local.tm_year - 100);
  EXPECT_EQ(Session_GetValue(7), local.tm_year - 100);
  Session_SetValue(8, 42);
  Session_SetValue(11, 5);
  EXPECT_EQ(Session_GetValue(8), 42);
  EXPECT_EQ(Session_GetValue(11), 0);
  EXPECT_EQ(Session_GetValue(-1), 0);
}

// One account holds at most four sessions: its fifth login ends its own
// least recently used one, never another account's, so sixteen logins of
// one account leave every other account room.
TEST_F(SessionTest, AnAccountHoldsFourSessionsAndGivesUpItsLeastRecentlyUsed) {
  const std::string admin = Cookie(LoginWith("admin", password_)).substr(0, 32);
  std::vector<std::string> readers;
  for (int i = 0; i < kSessionsPerAccount; ++i, ++g_host.seconds)
    readers.push_back(Cookie(LoginWith("user", password_)).substr(0, 32));
  // The first reader's session is used again: the second is now the least
  // recently used, and the fifth login ends it.
  ASSERT_EQ(Session_FromCookie(readers[0].c_str(), 0), 2);
  readers.push_back(Cookie(LoginWith("user", password_)).substr(0, 32));
  const bool live_after_fifth[] = {true, false, true, true, true};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Session_FromCookie(readers[static_cast<std::size_t>(i)].c_str(), 0) == 2, live_after_fifth[i]) << i;
  // Sixteen logins of one account in all: it still holds four.
  for (std::size_t i = readers.size(); i < kSessionSlots; ++i)
    ASSERT_TRUE(starts(LoginWith("user", password_), "Set Cookie: ")) << i;
  int held = 0;
  for (int i = 0; i < kSessionSlots; ++i) held += Session_Table()[i].active && Session_Table()[i].level == 2;
  EXPECT_EQ(held, kSessionsPerAccount);
  EXPECT_EQ(Session_FromCookie(admin.c_str(), 0), 0);
  for (int i = 0; i < kSessionsPerAccount; ++i) EXPECT_TRUE(starts(LoginWith("device", password_), "Set Cookie: "));
  EXPECT_TRUE(starts(LoginWith("admin", password_), "Set Cookie: "));
  EXPECT_EQ(Session_FromCookie(admin.c_str(), 0), 0);
}

TEST_F(SessionTest, DefaultPasswordBitsOnlyForTheAdministrator) {
  std::wcscpy(g_settings.web_accounts[1].password.data(), L"changed-it");
  ASSERT_TRUE(starts(LoginWith("admin", password_), "Set Cookie: "));
  EXPECT_EQ(Session_GetValue(kValueDefaultPasswords), 0b101);
  ASSERT_TRUE(starts(LoginWith("user", password_), "Set Cookie: "));
  EXPECT_EQ(Session_GetValue(kValueDefaultPasswords), 0);
  // Worked out again when a password changes, and only then.
  EXPECT_EQ(Session_DefaultPasswordBits(), 0b101);
  std::wcscpy(g_settings.web_accounts[2].password.data(), L"changed-too");
  EXPECT_EQ(Session_DefaultPasswordBits(), 0b001);
}

TEST_F(SessionTest, TenThousandIdentifiersAndTokensInOneSecondDiffer) {
  const auto a = ipv4("192.0.2.7");
  std::set<std::string> ids;
  std::set<std::string> tokens;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = Session_Create(static_cast<std::uint8_t>(i % 3));
    ASSERT_EQ(id.size(), kSessionIdLength);
    ASSERT_EQ(id.find_first_not_of(kText6Alphabet), std::string::npos) << id;
    ids.insert(id);
    tokens.insert(Session_MakeToken(a.data()));
    Session_EndCurrent();
  }
  EXPECT_EQ(ids.size(), 10000u);
  EXPECT_EQ(tokens.size(), 10000u);
  // Deciphered, an identifier still begins with the counter's text.
  std::uint8_t block[18];
  ASSERT_EQ(g_crypto.Text_Decode(block, 18, ids.begin()->c_str(), 24), 18u);
  g_crypto.Aes256_DecryptBlock(block, Crypto_AesKey().data());
  EXPECT_STREQ(reinterpret_cast<char*>(block), "1000");
}

TEST_F(SessionTest, TwoAccountsInTheSameSecondKeepTheirLevels) {
  web_reply.client_addr = ipv4("192.0.2.10");
  const std::string admin = Cookie(LoginWith("admin", password_));
  web_reply.client_addr = ipv4("192.0.2.11");
  const std::string user = Cookie(LoginWith("user", password_));
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(user.empty());
  EXPECT_NE(admin, user);
  EXPECT_EQ(Session_FromCookie(user.c_str(), 0), 2);
  EXPECT_EQ(Session_FromCookie(admin.c_str(), 0), 0);
}

// A form token is its session's, for the address it was made for, and ends
// with the session.
TEST_F(SessionTest, FormTokenBelongsToItsSessionAndAddress) {
  const auto a = ipv4("192.0.2.7");
  const auto b = ipv4("192.0.2.8");
  EXPECT_EQ(Session_MakeToken(a.data()), nullptr);  // no session
  const std::string reader = std::string("Corvane=") + Session_Create(2);
  const std::string reader_token = Session_MakeToken(a.data());
  const std::string admin = std::string("Corvane=") + Session_Create(0);
  const std::string token = Session_MakeToken(a.data());
  EXPECT_NE(token, reader_token);
  EXPECT_EQ(Session_MakeToken(a.data()), token);  // kept while the session lives
  EXPECT_EQ(Session_CheckToken(a.data(), token.c_str()), 1);
  EXPECT_EQ(Session_CheckToken(a.data(), (token + "trailing").c_str()), 1);  // first 24 characters
  EXPECT_EQ(Session_CheckToken(a.data(), reader_token.c_str()), 0);         // the other session's
  EXPECT_EQ(Session_CheckToken(b.data(), token.c_str()), 0);                // another address
  EXPECT_EQ(Session_CheckToken(a.data(), token.substr(0, 23).c_str()), 0);
  EXPECT_EQ(Session_CheckToken(a.data(), ""), 0);
  EXPECT_EQ(Session_FromCookie(reader.c_str(), 0), 2);
  EXPECT_EQ(Session_CheckToken(a.data(), token.c_str()), 0);
  EXPECT_EQ(Session_CheckToken(a.data(), reader_token.c_str()), 1);
  // A lookup that finds nothing leaves no session to check against.
  EXPECT_EQ(Session_FromCookie("", 0), -1);
  EXPECT_EQ(Session_CheckToken(a.data(), reader_token.c_str()), 0);
  // Logged out, the session's token is gone with it.
  EXPECT_EQ(Session_FromCookie(admin.c_str(), 0), 0);
  Session_EndCurrent();
  EXPECT_EQ(Session_CheckToken(a.data(), token.c_str()), 0);
  EXPECT_EQ(Session_FromCookie(admin.c_str(), 0), -1);
  EXPECT_EQ(Session_CheckToken(a.data(), token.c_str()), 0);
}

}  // namespace
