// The session, challenge and form-token tables, the login form and the
// account lock countdown. Identifiers and tokens are one AES-256 block under
// the agent's key: the decimal counter text and its NUL, then random bytes
// from libcrypto's generator, written as 24 characters of the text form.
#include "web/session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "build_config.h"
#include "config/settings.h"
#include "crypto/crypto.h"
#include "eventlog/event_log.h"
#include "util/host_info.h"
#include "web/form.h"
#include "web/web_reply.h"
#include "web/wide_text.h"

SessionOps g_session{};

namespace {

constexpr char kChallengeNotFound[] =
    "Message: Redirect=/login.asp\nTitle=Challenge Not Found\nBody=<font color=#808000>Please refresh the login page "
    "again.</font>\n";
constexpr char kLoginError[] =
    "Message: Redirect=/login.asp\nTitle=Login Error\nBody=<font color=#FF0000>Please check the account and "
    "password.</font>\n";
constexpr char kLoginLock[] =
    "Message: Redirect=/login.asp\nTitle=Login Lock\nBody=<font color=#FF0000>The account has been locked.</font>\n";

// Longest user name taken from the form, and the multibyte size of an
// account's name or password.
constexpr std::size_t kUserNameMax = 64;
constexpr std::size_t kAccountBytes = 64;

WebSession g_sessions[kSessionSlots];
LoginChallenge g_challenges[kChallengeSlots];
char g_tokens[kChallengeSlots][kSessionIdLength + 1];
int g_current = -1;

std::uint32_t now() { return g_host.seconds; }

bool same_address(const LoginChallenge& c, const std::uint8_t* address) {
  return std::memcmp(c.address, address, sizeof c.address) == 0;
}

// One identifier or token from the number: the block holds its decimal text
// and NUL, random bytes after them, and is enciphered in place. False when
// the random generator failed (out is then empty).
bool make_identifier(std::uint64_t number, char* out) {
  std::uint8_t block[kAesBlockSize] = {};
  int n = std::snprintf(reinterpret_cast<char*>(block), sizeof block, "%llu",
                        static_cast<unsigned long long>(number));
  const std::size_t used = static_cast<std::size_t>(n) + 1;
  out[0] = '\0';
  if (used < sizeof block && RAND_bytes(block + used, static_cast<int>(sizeof block - used)) != 1) return false;
  g_crypto.Aes256_EncryptBlock(block, Crypto_AesKey().data());
  std::size_t written = g_crypto.Text_Encode(out, kSessionIdLength + 1, block, sizeof block);
  OPENSSL_cleanse(block, sizeof block);
  out[written] = '\0';
  return written == kSessionIdLength;
}

// Equal in the first kSessionIdLength characters, without a shortcut that
// would tell by timing how many agreed; a text shorter than that never equals.
bool id_equal(const char* candidate, const char* id) {
  if (::strnlen(candidate, kSessionIdLength) < kSessionIdLength) return false;
  return CRYPTO_memcmp(candidate, id, kSessionIdLength) == 0;
}

int find_challenge_slot(const std::uint8_t* address) {
  for (int i = 0; i < kChallengeSlots; ++i)
    if (g_challenges[i].active && same_address(g_challenges[i], address)) return i;
  return -1;
}

void fill_new_values(WebSession& s) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  const int year = local.tm_year + 1900 >= 2000 ? local.tm_year + 1900 - 2000 : 0;
  s.values[kValueLogPage] = 0;
  s.values[kValueLogView] = 1;
  s.values[2] = s.values[5] = local.tm_mon + 1;
  s.values[3] = s.values[6] = local.tm_mday;
  s.values[4] = s.values[7] = year;
}

// Address text of the request's client for the event log.
void client_text(char* out, std::size_t size) {
  const int family = web_reply.client_family == AF_INET6 ? AF_INET6 : AF_INET;
  if (!::inet_ntop(family, web_reply.client_addr.data(), out, static_cast<socklen_t>(size))) out[0] = '\0';
}

bool is_default_password(const WebAccount& account) {
  const char* d = build_config::kDefaultWebPassword;
  const wchar_t* p = account.password.data();
  for (; *d; ++d, ++p)
    if (*p != static_cast<wchar_t>(static_cast<unsigned char>(*d))) return false;
  return *p == L'\0';
}

}  // namespace

void Session_Init() {
  Crypto_Init();
  std::memset(g_sessions, 0, sizeof g_sessions);
  std::memset(g_challenges, 0, sizeof g_challenges);
  std::memset(g_tokens, 0, sizeof g_tokens);
  g_current = -1;
  g_session = SessionOps{
      .Create = Session_Create,
      .FindChallenge = Session_FindChallenge,
      .MakeChallenge = Session_MakeChallenge,
      .CheckResponse = Session_CheckResponse,
      .GetValue = Session_GetValue,
      .SetValue = Session_SetValue,
      .MakeToken = Session_MakeToken,
      .CheckToken = Session_CheckToken,
      .FromCookie = Session_FromCookie,
  };
}

const char* Session_Create(std::uint8_t level) {
  const std::uint32_t t = now();
  int slot = 0;
  for (int i = 0; i < kSessionSlots; ++i) {
    if (!g_sessions[i].active || g_sessions[i].expiry < t) {
      slot = i;
      break;
    }
  }
  char id[kSessionIdLength + 1];
  if (!make_identifier(t, id)) return nullptr;
  WebSession& s = g_sessions[slot];
  std::memcpy(s.id, id, sizeof s.id);
  s.expiry = t + kSessionLifetime;
  s.active = 1;
  s.level = level;
  fill_new_values(s);
  g_current = slot;
  return s.id;
}

int Session_FromCookie(const char* cookie, int end) {
  if (!cookie) return -1;
  const char* candidates[2] = {};
  const char* first = std::strstr(cookie, kSessionCookieName);
  if (first) {
    candidates[0] = first + sizeof kSessionCookieName - 1;
    const char* second = std::strstr(first + 1, kSessionCookieName);
    if (second) candidates[1] = second + sizeof kSessionCookieName - 1;
  }
  if (end) {
    if (!candidates[0]) return -1;
    for (WebSession& s : g_sessions) {
      if (s.active && id_equal(candidates[0], s.id)) {
        s.active = 0;
        break;
      }
    }
    return -1;
  }
  const std::uint32_t t = now();
  for (const char* candidate : candidates) {
    if (!candidate) break;
    for (int i = 0; i < kSessionSlots; ++i) {
      WebSession& s = g_sessions[i];
      if (!s.active || !id_equal(candidate, s.id)) continue;
      if (s.expiry >= t) {
        s.expiry = t + kSessionLifetime;
        g_current = i;
        return s.level;
      }
      s.active = 0;
      g_current = -1;
      break;
    }
  }
  return -1;
}

const char* Session_MakeChallenge(const std::uint8_t* address) {
  const std::uint32_t t = now();
  int slot = -1;
  for (int i = 0; i < kChallengeSlots && slot < 0; ++i) {
    const LoginChallenge& c = g_challenges[i];
    if (c.active && same_address(c, address) && c.expiry >= static_cast<std::int64_t>(t)) slot = i;
  }
  for (int i = 0; i < kChallengeSlots && slot < 0; ++i) {
    const LoginChallenge& c = g_challenges[i];
    if (!c.active || c.expiry < static_cast<std::int64_t>(t)) slot = i;
  }
  if (slot < 0) slot = 0;
  LoginChallenge& c = g_challenges[slot];
  g_crypto.Text6_FromNumber(c.challenge, t, static_cast<int>(kChallengeLength));
  c.challenge[kChallengeLength] = '\0';
  c.expiry = static_cast<int>(t + kChallengeLifetime);
  // A slot taken over by another address drops the old address's token.
  if (!same_address(c, address)) g_tokens[slot][0] = '\0';
  std::memcpy(c.address, address, sizeof c.address);
  c.active = 1;
  return c.challenge;
}

const char* Session_FindChallenge(const std::uint8_t* address) {
  const int slot = find_challenge_slot(address);
  if (slot < 0) return nullptr;
  LoginChallenge& c = g_challenges[slot];
  if (c.expiry >= static_cast<std::int64_t>(now())) return c.challenge;
  c.active = 0;
  return nullptr;
}

int Session_CheckResponse(const char* response, const char* name, const char* password,
                          const std::uint8_t* address) {
  const char* challenge = Session_FindChallenge(address);
  if (!challenge || !response || !name || !password) return 0;
  Md5Context md5;
  g_crypto.Md5_Init(md5);
  g_crypto.Md5_Update(md5, name, static_cast<std::uint16_t>(std::strlen(name)));
  g_crypto.Md5_Update(md5, password, static_cast<std::uint16_t>(std::strlen(password)));
  g_crypto.Md5_Update(md5, challenge, static_cast<std::uint16_t>(std::strlen(challenge)));
  std::uint8_t digest[kMd5DigestSize];
  g_crypto.Md5_Final(md5, digest);
  char hex[2 * kMd5DigestSize];
  for (std::size_t i = 0; i < kMd5DigestSize; ++i) g_crypto.Hex_FromByte(digest[i], hex + 2 * i, 0);
  if (::strnlen(response, sizeof hex) < sizeof hex) return 0;
  return CRYPTO_memcmp(response, hex, sizeof hex) == 0 ? 1 : 0;
}

int Session_GetValue(int index) {
  if (index < 0 || index >= kSessionValueCount || g_current < 0) return 0;
  return g_sessions[g_current].values[index];
}

void Session_SetValue(int index, int value) {
  if (index < 0 || index >= kSessionValueCount || g_current < 0) return;
  g_sessions[g_current].values[index] = value;
}

const char* Session_MakeToken(const std::uint8_t* address) {
  const int slot = find_challenge_slot(address);
  if (slot < 0) return nullptr;
  char token[kSessionIdLength + 1];
  if (!make_identifier(static_cast<std::uint64_t>(now()) * 1000u, token)) return nullptr;
  std::memcpy(g_tokens[slot], token, sizeof token);
  return g_tokens[slot];
}

int Session_CheckToken(const std::uint8_t* address, const char* token) {
  const int slot = find_challenge_slot(address);
  if (slot < 0 || !token || g_tokens[slot][0] == '\0') return 0;
  return id_equal(token, g_tokens[slot]) ? 1 : 0;
}

void Session_LoginForm() {
  const std::uint8_t* address = web_reply.client_addr.data();
  if (!Session_FindChallenge(address)) {
    WebReply_Set(kChallengeNotFound);
    return;
  }
  const char* response = nullptr;
  const char* user = nullptr;
  for (int i = 0; i < FormFieldCount; ++i) {
    const FormField& f = FormFields[static_cast<std::size_t>(i)];
    if (std::strcmp(f.name, "Response") == 0) response = f.value;
    if (std::strcmp(f.name, "Username") == 0) user = f.value;
  }
  if (!response || !user) return;
  char name[kUserNameMax + 1];
  std::snprintf(name, sizeof name, "%s", user);
  char client[INET6_ADDRSTRLEN] = {};
  client_text(client, sizeof client);

  enum class Result { kUnknown, kWrong, kLocked, kLevel } result = Result::kUnknown;
  int level = -1;
  for (std::size_t j = 0; j < kWebAccountCount; ++j) {
    WebAccount& account = g_settings.web_accounts[j];
    char account_name[kAccountBytes + 1];
    Web_WideToBytes(account.user.data(), account_name, kAccountBytes);
    if (std::strcmp(name, account_name) != 0) continue;
    char password[kAccountBytes + 1];
    Web_WideToBytes(account.password.data(), password, kAccountBytes);
    if (g_settings.login_lock && account.failed_logins >= g_settings.login_retry) {
      result = Result::kLocked;
    } else if (Session_CheckResponse(response, account_name, password, address)) {
      account.failed_logins = 0;
      result = Result::kLevel;
      level = static_cast<int>(j);
    } else {
      result = Result::kWrong;
      level = static_cast<int>(j);
    }
    OPENSSL_cleanse(password, sizeof password);
    break;
  }

  switch (result) {
    case Result::kLevel: {
      const char* id = Session_Create(static_cast<std::uint8_t>(level));
      if (!id) {
        WebReply_Set(kLoginError);
        return;
      }
      char answer[64];
      std::snprintf(answer, sizeof answer, "Set Cookie: %s%s;path=/", kSessionCookieName, id);
      WebReply_Set(answer);
      EventLog_AddCommon(3, name, client);
      if (level == 0) {
        int bits = 0;
        for (std::size_t i = 0; i < kWebAccountCount; ++i)
          if (is_default_password(g_settings.web_accounts[i])) bits |= 1 << i;
        Session_SetValue(kValueDefaultPasswords, bits);
      }
      return;
    }
    case Result::kUnknown:
      WebReply_Set(kLoginError);
      EventLog_AddCommon(14, client);
      return;
    case Result::kWrong: {
      WebReply_Set(kLoginError);
      EventLog_AddCommon(12, name, client);
      if (!g_settings.login_lock) return;
      WebAccount& account = g_settings.web_accounts[static_cast<std::size_t>(level)];
      if (account.failed_logins < 0xFFFF) ++account.failed_logins;
      if (account.failed_logins == g_settings.login_retry) {
        account.lock_remaining = static_cast<std::uint32_t>(g_settings.lock_time) * 60u;
        EventLog_AddCommon(13, name);
        WebReply_Set(kLoginLock);
      }
      if (account.failed_logins > g_settings.login_retry)
        account.failed_logins = static_cast<std::uint16_t>(g_settings.login_retry + 1u);
      return;
    }
    case Result::kLocked:
      WebReply_Set(kLoginLock);
      return;
  }
}

void Session_LockTick(std::uint32_t step) {
  for (WebAccount& account : g_settings.web_accounts) {
    if (account.lock_remaining == 0) continue;
    if (account.lock_remaining <= step) {
      account.lock_remaining = 0;
      account.failed_logins = 0;
    } else {
      account.lock_remaining -= step;
    }
  }
}

const WebSession* Session_Table() { return g_sessions; }
const LoginChallenge* Session_Challenges() { return g_challenges; }
