// The session, lock and failed-login tables, the challenges and the record
// of used ones, the login form and the lock countdown. Identifiers and
// tokens are one AES-256 block under the agent's key: the decimal counter
// text and its NUL, then random bytes from libcrypto's generator, written
// as 24 characters of the text form. A challenge is 16 random bytes, the
// second it was made (4 bytes, least significant first) and the first 16
// bytes of HMAC-SHA256 of address, second and nonce under a key drawn at
// start, written as 48 characters of the text form.
#include "web/session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <string_view>

#include "build_config.h"
#include "config/settings.h"
#include "crypto/crypto.h"
#include "eventlog/event_log.h"
#include "util/counters.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "util/slots.h"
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

// Common events of the login.
constexpr int kEventLogin = 3;
constexpr int kEventWrongPassword = 12;
constexpr int kEventLocked = 13;
constexpr int kEventUnknownUser = 14;
constexpr int kEventFailureSummary = 15;

// A challenge that logged in: its proof, the account and the second until
// which it is remembered (its minute is over by then).
struct UsedChallenge {
  bool used;
  std::uint8_t account;
  std::uint8_t proof[kChallengeProofSize];
  std::uint32_t expiry;
};
constexpr int kUsedChallengeSlots = static_cast<int>(kWebAccountCount) * kUsedChallengesPerAccount;
static_assert(static_cast<int>(kWebAccountCount) * kSessionsPerAccount <= kSessionSlots,
              "every account must find room for its sessions");

// Longest user name taken from the form, and the multibyte size of an
// account's name or password.
constexpr std::size_t kUserNameMax = 64;
constexpr std::size_t kAccountBytes = 64;

// The failed logins of one address: the first of a minute is recorded as
// it is, the others of that minute only counted, and their number recorded
// once the minute is over.
struct FailureWindow {
  bool used;
  int family;
  std::uint8_t address[16];
  std::uint32_t start;     // seconds counter of the recorded failure
  std::uint32_t counted;   // further failures since
};

WebSession g_sessions[kSessionSlots];
UsedChallenge g_used[kUsedChallengeSlots];
LoginLock g_locks[kLoginLockSlots];
FailureWindow g_failures[kFailureWindowSlots];
std::uint32_t g_use_serial = 0;
int g_current = -1;
// The key of this start's challenges; drawn again while the generator fails.
std::uint8_t g_challenge_key[kChallengeKeySize];
bool g_challenge_key_ready = false;
char g_challenge_text[kChallengeLength + 1];

std::uint32_t now() { return g_host.seconds; }

bool same_address(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

bool live(const WebSession& s, std::uint32_t t) { return s.active && s.expiry >= t; }

bool challenge_key() {
  if (!g_challenge_key_ready) g_challenge_key_ready = RAND_bytes(g_challenge_key, sizeof g_challenge_key) == 1;
  return g_challenge_key_ready;
}

// The first kChallengeProofSize bytes of the keyed digest of address,
// second and nonce; false when libcrypto could not make it.
bool challenge_proof(const std::uint8_t* key, const std::uint8_t* address, const std::uint8_t* made,
                     const std::uint8_t* nonce, std::uint8_t* proof) {
  std::uint8_t input[16 + 4 + kChallengeNonceSize];
  std::memcpy(input, address, 16);
  std::memcpy(input + 16, made, 4);
  std::memcpy(input + 20, nonce, kChallengeNonceSize);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool made_it =
      HMAC(EVP_sha256(), key, static_cast<int>(kChallengeKeySize), input, sizeof input, digest, &size) != nullptr &&
      size >= kChallengeProofSize;
  if (made_it) std::memcpy(proof, digest, kChallengeProofSize);
  OPENSSL_cleanse(digest, sizeof digest);
  return made_it;
}

const UsedChallenge* find_used(const std::uint8_t* proof, std::uint32_t t) {
  for (const UsedChallenge& u : g_used)
    if (u.used && u.expiry >= t && CRYPTO_memcmp(u.proof, proof, kChallengeProofSize) == 0) return &u;
  return nullptr;
}

// Remembers the challenge as used by the account; false when the account's
// share is full of challenges whose minute has not ended.
bool record_used(std::size_t account, const std::uint8_t* proof, std::uint32_t expiry, std::uint32_t t) {
  int own = 0;
  UsedChallenge* free_slot = nullptr;
  for (UsedChallenge& u : g_used) {
    const bool held = u.used && u.expiry >= t;
    if (held && u.account == account) ++own;
    if (!held && !free_slot) free_slot = &u;
  }
  // Each account is held to its share, so the others' shares stay free.
  if (own >= kUsedChallengesPerAccount || !free_slot) return false;
  free_slot->used = true;
  free_slot->account = static_cast<std::uint8_t>(account);
  std::memcpy(free_slot->proof, proof, kChallengeProofSize);
  free_slot->expiry = expiry;
  return true;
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

// The values of the cookies named exactly kSessionCookieName, in header
// order (at most two); a value is the text after '=' up to ';', without
// the blanks around it.
int session_cookies(const char* header, std::string_view (&out)[2]) {
  int found = 0;
  std::string_view rest = header;
  while (!rest.empty() && found < 2) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, equals);
    std::string_view value = pair.substr(equals + 1);
    const auto trim = [](std::string_view& v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    };
    trim(name);
    trim(value);
    if (name == kSessionCookieName) out[found++] = value;
  }
  return found;
}

// The slot whose live or expired session has this identifier, or -1.
int session_slot(std::string_view id) {
  if (id.size() != kSessionIdLength) return -1;
  for (int i = 0; i < kSessionSlots; ++i)
    if (g_sessions[i].active && CRYPTO_memcmp(id.data(), g_sessions[i].id, kSessionIdLength) == 0) return i;
  return -1;
}

void end_session(WebSession& s) {
  OPENSSL_cleanse(s.token, sizeof s.token);
  s.active = 0;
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

// The slot a new session of the level goes into: the level's least
// recently used one when it holds kSessionsPerAccount live sessions, else
// the first slot without a live session (there always is one then).
int session_slot_for(std::uint8_t level, std::uint32_t t) {
  int own = 0;
  int oldest_own = -1;
  int free_slot = -1;
  for (int i = 0; i < kSessionSlots; ++i) {
    const WebSession& s = g_sessions[i];
    if (!live(s, t)) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    if (s.level != level) continue;
    ++own;
    if (oldest_own < 0 || s.last_use < g_sessions[oldest_own].last_use) oldest_own = i;
  }
  if (own >= kSessionsPerAccount || free_slot < 0) return oldest_own;
  return free_slot;
}

void address_text(int family, const std::uint8_t* address, char* out, std::size_t size) {
  if (!::inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, address, out, static_cast<socklen_t>(size))) out[0] = '\0';
}

// Address text of the request's client for the event log.
void client_text(char* out, std::size_t size) {
  address_text(web_reply.client_family, web_reply.client_addr.data(), out, size);
}

bool same_password(const WebAccount& account, const char* text) {
  const wchar_t* p = account.password.data();
  for (; *text; ++text, ++p)
    if (*p != static_cast<wchar_t>(static_cast<unsigned char>(*text))) return false;
  return *p == L'\0';
}

// The account still has a first password: the build's default, or the one
// this installation made for it and listed in initial-passwords.txt.
bool is_default_password(std::size_t i) {
  const WebAccount& account = g_settings.web_accounts[i];
  if (same_password(account, build_config::kDefaultWebPassword)) return true;
  std::string listed = Settings_ListedWebPassword(Path_Install(kFirstPasswordsFile), i);
  bool same = !listed.empty() && same_password(account, listed.c_str());
  OPENSSL_cleanse(listed.data(), listed.size());
  return same;
}

// Locks.

LoginLock* find_lock(std::size_t account, const std::uint8_t* address) {
  for (LoginLock& l : g_locks)
    if (l.used && l.account == account && same_address(l.address, address)) return &l;
  return nullptr;
}

// The record for a new pair: a free one, else the unlocked one whose last
// failure is oldest, else the lock that ends soonest.
LoginLock& new_lock(std::size_t account, const std::uint8_t* address) {
  LoginLock* pick = nullptr;
  for (LoginLock& l : g_locks) {
    if (!l.used) {
      pick = &l;
      break;
    }
    const bool locked = l.lock_remaining > 0;
    if (!pick) {
      pick = &l;
      continue;
    }
    const bool pick_locked = pick->lock_remaining > 0;
    if (pick_locked != locked ? !locked
                              : (locked ? l.lock_remaining < pick->lock_remaining : l.last_failure < pick->last_failure))
      pick = &l;
  }
  *pick = LoginLock{};
  pick->used = 1;
  pick->account = static_cast<std::uint8_t>(account);
  std::memcpy(pick->address, address, sizeof pick->address);
  return *pick;
}

// Failed-login records of the event log.

void record_summary(FailureWindow& w) {
  if (w.counted > 0) {
    char count[16];
    char address[INET6_ADDRSTRLEN] = {};
    std::snprintf(count, sizeof count, "%u", static_cast<unsigned>(w.counted));
    address_text(w.family, w.address, address, sizeof address);
    EventLog_AddCommon(kEventFailureSummary, count, address);
  }
  w = FailureWindow{};
}

// Records a failed login of the request's client as common event `event`,
// unless the client already had one recorded within the last minute: then
// it is only counted for that minute's summary.
void record_failure(int event, const char* arg1, const char* arg2) {
  const std::uint32_t t = now();
  const std::uint8_t* address = web_reply.client_addr.data();
  FailureWindow* window = nullptr;
  for (FailureWindow& w : g_failures)
    if (w.used && w.family == web_reply.client_family && same_address(w.address, address)) window = &w;
  if (window && t - window->start < kFailureWindow) {
    if (window->counted < 0xFFFFFFFFu) ++window->counted;
    return;
  }
  if (window) {
    record_summary(*window);
  } else {
    window = &Slots_FreeOrFirst(std::span<FailureWindow>(g_failures),
                                [](const FailureWindow& a, const FailureWindow& b) { return a.start < b.start; });
    if (window->used) record_summary(*window);
  }
  window->used = true;
  window->family = web_reply.client_family;
  std::memcpy(window->address, address, sizeof window->address);
  window->start = t;
  window->counted = 0;
  EventLog_AddCommon(event, arg1, arg2);
}

}  // namespace

void Session_Init() {
  Crypto_Init();
  std::memset(g_sessions, 0, sizeof g_sessions);
  for (UsedChallenge& u : g_used) u = UsedChallenge{};
  std::memset(g_locks, 0, sizeof g_locks);
  for (FailureWindow& w : g_failures) w = FailureWindow{};
  g_use_serial = 0;
  g_current = -1;
  g_challenge_key_ready = false;
  challenge_key();
  g_session = SessionOps{
      .Create = Session_Create,
      .CheckChallenge = Session_CheckChallenge,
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
  const int slot = session_slot_for(level, t);
  if (slot < 0) return nullptr;
  char id[kSessionIdLength + 1];
  if (!make_identifier(t, id)) return nullptr;
  WebSession& s = g_sessions[slot];
  end_session(s);
  std::memcpy(s.id, id, sizeof s.id);
  s.expiry = t + kSessionLifetime;
  s.last_use = ++g_use_serial;
  s.active = 1;
  s.level = level;
  fill_new_values(s);
  g_current = slot;
  return s.id;
}

int Session_FromCookie(const char* cookie, int end) {
  std::string_view candidates[2];
  const int count = cookie ? session_cookies(cookie, candidates) : 0;
  if (end) {
    if (count > 0) {
      const int slot = session_slot(candidates[0]);
      if (slot >= 0) {
        end_session(g_sessions[slot]);
        if (g_current == slot) g_current = -1;
      }
    }
    return -1;
  }
  const std::uint32_t t = now();
  g_current = -1;
  for (int k = 0; k < count; ++k) {
    const int slot = session_slot(candidates[k]);
    if (slot < 0) continue;
    WebSession& s = g_sessions[slot];
    if (s.expiry >= t) {
      s.expiry = t + kSessionLifetime;
      s.last_use = ++g_use_serial;
      g_current = slot;
      return s.level;
    }
    end_session(s);
  }
  return -1;
}

void Session_EndCurrent() {
  if (g_current < 0) return;
  end_session(g_sessions[g_current]);
  g_current = -1;
}

const char* Session_CurrentId() { return g_current >= 0 ? g_sessions[g_current].id : nullptr; }

void Session_ChallengeText(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t made,
                           const std::uint8_t* address, char* out) {
  std::uint8_t bytes[kChallengeBytes];
  std::memcpy(bytes, nonce, kChallengeNonceSize);
  for (int i = 0; i < 4; ++i) bytes[kChallengeNonceSize + i] = static_cast<std::uint8_t>(made >> (8 * i));
  const bool proved = challenge_proof(key, address, bytes + kChallengeNonceSize, nonce, bytes + kChallengeNonceSize + 4);
  const std::size_t written = proved ? g_crypto.Text_Encode(out, kChallengeLength + 1, bytes, sizeof bytes) : 0;
  out[written == kChallengeLength ? kChallengeLength : 0] = '\0';
}

int Session_ChallengeValid(const std::uint8_t* key, const char* text, const std::uint8_t* address, std::uint32_t now,
                           std::uint8_t* proof) {
  if (!text || ::strnlen(text, kChallengeLength + 1) != kChallengeLength) return 0;
  std::uint8_t bytes[kChallengeBytes];
  if (g_crypto.Text_Decode(bytes, sizeof bytes, text, kChallengeLength) != kChallengeBytes) return 0;
  const std::uint8_t* made_bytes = bytes + kChallengeNonceSize;
  std::uint32_t made = 0;
  for (int i = 3; i >= 0; --i) made = (made << 8) | made_bytes[i];
  std::uint8_t expected[kChallengeProofSize];
  const bool genuine = challenge_proof(key, address, made_bytes, bytes, expected) &&
                       CRYPTO_memcmp(expected, made_bytes + 4, kChallengeProofSize) == 0;
  if (!genuine || made > now || now - made > static_cast<std::uint32_t>(kChallengeLifetime)) return 0;
  std::memcpy(proof, expected, kChallengeProofSize);
  return 1;
}

int Session_ResponseMatches(const char* response, const char* name, const char* password, const char* challenge) {
  if (!response || !name || !password || !challenge) return 0;
  char hex[2 * kMd5DigestSize];
  if (::strnlen(response, sizeof hex) < sizeof hex) return 0;
  Md5Context md5;
  g_crypto.Md5_Init(md5);
  for (const char* part : {name, password, challenge})
    g_crypto.Md5_Update(md5, part, static_cast<std::uint16_t>(::strnlen(part, 0xFFFF)));
  std::uint8_t digest[kMd5DigestSize];
  g_crypto.Md5_Final(md5, digest);
  for (std::size_t i = 0; i < kMd5DigestSize; ++i) g_crypto.Hex_FromByte(digest[i], hex + 2 * i, 0);
  return CRYPTO_memcmp(response, hex, sizeof hex) == 0 ? 1 : 0;
}

const char* Session_MakeChallenge(const std::uint8_t* address) {
  std::uint8_t nonce[kChallengeNonceSize];
  if (!challenge_key() || RAND_bytes(nonce, sizeof nonce) != 1) return nullptr;
  Session_ChallengeText(g_challenge_key, nonce, now(), address, g_challenge_text);
  return g_challenge_text[0] ? g_challenge_text : nullptr;
}

int Session_CheckChallenge(const char* challenge, const std::uint8_t* address) {
  std::uint8_t proof[kChallengeProofSize];
  if (!g_challenge_key_ready || !Session_ChallengeValid(g_challenge_key, challenge, address, now(), proof)) return 0;
  return find_used(proof, now()) ? 0 : 1;
}

int Session_CheckResponse(const char* response, const char* challenge, const char* name, const char* password,
                          const std::uint8_t* address) {
  return Session_CheckChallenge(challenge, address) && Session_ResponseMatches(response, name, password, challenge);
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
  if (g_current < 0) return nullptr;
  WebSession& s = g_sessions[g_current];
  if (s.token[0] != '\0' && same_address(s.token_address, address)) return s.token;
  char token[kSessionIdLength + 1];
  if (!make_identifier(static_cast<std::uint64_t>(now()) * 1000u, token)) return nullptr;
  std::memcpy(s.token, token, sizeof token);
  std::memcpy(s.token_address, address, sizeof s.token_address);
  return s.token;
}

int Session_CheckToken(const std::uint8_t* address, const char* token) {
  if (g_current < 0 || !token) return 0;
  const WebSession& s = g_sessions[g_current];
  if (s.token[0] == '\0' || !same_address(s.token_address, address)) return 0;
  return id_equal(token, s.token) ? 1 : 0;
}

// The accounts' passwords the bits were worked out for. The listing is
// made together with the passwords it lists, so the bits change only with
// a password: a view reads initial-passwords.txt only after one changed.
struct DefaultPasswordBits {
  bool known = false;
  WebAccount accounts[kWebAccountCount];
  int bits = 0;
};
DefaultPasswordBits g_default_bits;

bool same_passwords(const DefaultPasswordBits& kept) {
  for (std::size_t i = 0; i < kWebAccountCount; ++i)
    if (kept.accounts[i].password != g_settings.web_accounts[i].password) return false;
  return true;
}

int Session_DefaultPasswordBits() {
  DefaultPasswordBits& kept = g_default_bits;
  if (kept.known && same_passwords(kept)) return kept.bits;
  kept.bits = 0;
  for (std::size_t i = 0; i < kWebAccountCount; ++i) {
    if (is_default_password(i)) kept.bits |= 1 << i;
    OPENSSL_cleanse(kept.accounts[i].password.data(), sizeof kept.accounts[i].password);
    kept.accounts[i].password = g_settings.web_accounts[i].password;
  }
  kept.known = true;
  return kept.bits;
}

void Session_LoginForm() {
  const std::uint8_t* address = web_reply.client_addr.data();
  const char* response = nullptr;
  const char* user = nullptr;
  const char* challenge = nullptr;
  for (int i = 0; i < FormFieldCount; ++i) {
    const FormField& f = FormFields[static_cast<std::size_t>(i)];
    if (std::strcmp(f.name, "Response") == 0) response = f.value;
    if (std::strcmp(f.name, "Username") == 0) user = f.value;
    if (std::strcmp(f.name, "Challenge") == 0) challenge = f.value;
  }
  if (!Session_CheckChallenge(challenge, address)) {
    Counters_AddLogin(LoginResult::kNoChallenge);
    WebReply_Set(kChallengeNotFound);
    return;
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
    const LoginLock* lock = find_lock(j, address);
    const unsigned failed = lock ? lock->failed : 0u;
    if (g_settings.login_lock && failed >= g_settings.login_retry) {
      result = Result::kLocked;
    } else if (Session_CheckResponse(response, challenge, account_name, password, address)) {
      result = Result::kLevel;
    } else {
      result = Result::kWrong;
    }
    level = static_cast<int>(j);
    OPENSSL_cleanse(password, sizeof password);
    break;
  }

  switch (result) {
    case Result::kLevel: {
      // A response logs in once: the challenge is remembered until its
      // minute ends, so the same bytes sent again are refused.
      std::uint8_t proof[kChallengeProofSize];
      const std::uint32_t t = now();
      if (!Session_ChallengeValid(g_challenge_key, challenge, address, t, proof) ||
          !record_used(static_cast<std::size_t>(level), proof, t + kChallengeLifetime, t)) {
        Counters_AddLogin(LoginResult::kTooManyLogins);
        WebReply_Set(kTooManyLoginsAnswer);
        return;
      }
      const char* id = Session_Create(static_cast<std::uint8_t>(level));
      if (!id) {
        WebReply_Set(kLoginError);
        return;
      }
      if (LoginLock* lock = find_lock(static_cast<std::size_t>(level), address)) *lock = LoginLock{};
      char answer[80];
      std::snprintf(answer, sizeof answer, "Set Cookie: %s=%s;path=/;SameSite=Strict", kSessionCookieName, id);
      WebReply_Set(answer);
      Counters_AddLogin(LoginResult::kOk);
      EventLog_AddCommon(kEventLogin, name, client);
      if (level == 0) Session_SetValue(kValueDefaultPasswords, Session_DefaultPasswordBits());
      return;
    }
    case Result::kUnknown:
      Counters_AddLogin(LoginResult::kUnknownUser);
      WebReply_Set(kLoginError);
      record_failure(kEventUnknownUser, client, nullptr);
      return;
    case Result::kWrong: {
      Counters_AddLogin(LoginResult::kWrongPassword);
      WebReply_Set(kLoginError);
      record_failure(kEventWrongPassword, name, client);
      if (!g_settings.login_lock) return;
      const auto account = static_cast<std::size_t>(level);
      LoginLock* found = find_lock(account, address);
      LoginLock& lock = found ? *found : new_lock(account, address);
      lock.last_failure = now();
      if (lock.failed < 0xFFFF) ++lock.failed;
      if (lock.failed == g_settings.login_retry) {
        lock.lock_remaining = static_cast<std::uint32_t>(g_settings.lock_time) * 60u;
        EventLog_AddCommon(kEventLocked, name, client);
        WebReply_Set(kLoginLock);
      }
      if (lock.failed > g_settings.login_retry) lock.failed = static_cast<std::uint16_t>(g_settings.login_retry + 1u);
      return;
    }
    case Result::kLocked:
      Counters_AddLogin(LoginResult::kLocked);
      WebReply_Set(kLoginLock);
      return;
  }
}

void Session_LockTick(std::uint32_t step) {
  for (LoginLock& lock : g_locks) {
    if (!lock.used || lock.failed < g_settings.login_retry) continue;
    // A lock that has run out (or never had a time) frees its pair.
    if (lock.lock_remaining <= step)
      lock = LoginLock{};
    else
      lock.lock_remaining -= step;
  }
  const std::uint32_t t = now();
  for (FailureWindow& w : g_failures)
    if (w.used && t - w.start >= kFailureWindow) record_summary(w);
}

const WebSession* Session_Table() { return g_sessions; }
const LoginLock* Session_Locks() { return g_locks; }
