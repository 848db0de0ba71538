// Web sessions and the challenge-response login. Sessions (identifier,
// level, expiry, per-session page values and the session's form token),
// login challenges, failed-login locks per account and client address, and
// the event log's record of failed logins per address. Identifiers and
// tokens begin with the agent's seconds counter and are filled up from the
// system's secure random generator before they are enciphered, so nobody
// can compute a live one and two made in the same second differ. A form
// token belongs to one session and the address it was made for, and ends
// with that session.
//
// A challenge carries its own proof: a random nonce, the second it was made
// and a keyed digest of both and the client address under a key drawn at
// start, so the agent keeps no table of challenges that others could fill.
// It is good for one minute, from the address it was made for, and opens
// one session: a challenge that logged in is remembered until its minute
// is over. No client address can take what another needs: one account holds
// at most four sessions (its new login replaces its own least recently used
// one), and a lock stops only the address that earned it.
//
// Expiry counts in the agent's seconds counter (g_host.seconds); only the
// dates stored in a new session come from the wall clock. Single-threaded
// module state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kSessionSlots = 16;
inline constexpr int kSessionsPerAccount = 4;    // live sessions one account may hold
// Challenges of one account that logged in within their minute, remembered
// so that none logs in twice. Only a correct response adds one, so only
// someone who knows the account's password can fill its share, and a full
// share refuses that account's logins alone until one of its minutes ends.
inline constexpr int kUsedChallengesPerAccount = 32;
inline constexpr int kLoginLockSlots = 64;       // (account, address) pairs with failed logins
inline constexpr int kFailureWindowSlots = 32;   // addresses whose failed logins are being summed up
inline constexpr std::uint32_t kFailureWindow = 60;  // seconds summed up into one log entry
inline constexpr int kSessionValueCount = 11;
inline constexpr std::uint32_t kSessionLifetime = 1800;  // seconds, renewed on every use
inline constexpr int kChallengeLifetime = 60;            // seconds
inline constexpr std::size_t kSessionIdLength = 24;      // characters of an identifier or token
inline constexpr std::size_t kChallengeNonceSize = 16;  // random bytes of a challenge
inline constexpr std::size_t kChallengeProofSize = 16;  // bytes of its keyed digest kept
inline constexpr std::size_t kChallengeKeySize = 32;
// Bytes of a challenge (nonce, second made, proof) and characters of its text form.
inline constexpr std::size_t kChallengeBytes = kChallengeNonceSize + 4 + kChallengeProofSize;
inline constexpr std::size_t kChallengeLength = kChallengeBytes / 3 * 4;
inline constexpr char kSessionCookieName[] = "Corvane";

// Session values, as the pages use them.
enum SessionValue : int {
  kValueLogPage = 0,
  kValueLogView = 1,     // 1 by page, 0 by date
  kValueFromMonth = 2,   // 2..4 from month, day, year - 2000
  kValueToMonth = 5,     // 5..7 to month, day, year - 2000
  kValueSelectedLow = 8,
  kValueSelectedHigh = 9,
  kValueDefaultPasswords = 10,  // bit i: account i still has the default password
};

struct WebSession {
  std::uint8_t active;
  std::uint32_t expiry;
  std::uint32_t last_use;  // order of the last use: the lowest of an account is its least recently used
  char id[kSessionIdLength + 1];
  std::uint8_t level;
  int values[kSessionValueCount];
  char token[kSessionIdLength + 1];  // form token; empty until a page asks for one
  std::uint8_t token_address[16];    // the client address the token was made for
};

// Failed logins of one account from one client address.
struct LoginLock {
  std::uint8_t used;
  std::uint8_t account;            // account index 0..2
  std::uint8_t address[16];
  std::uint16_t failed;            // wrong answers since the last success or unlock
  std::uint32_t lock_remaining;    // seconds; the pair is locked while failed >= "Login Retry"
  std::uint32_t last_failure;      // seconds counter of the last wrong answer
};

// The session operations. Addresses are the 16 bytes of WebReply's
// client_addr. Texts returned point into the tables and stay valid until
// the slot is reused.
struct SessionOps {
  // Makes a session of the level and makes it current; its identifier, or
  // null when the random generator failed (no session is then made). An
  // account that already holds kSessionsPerAccount live sessions loses its
  // least recently used one; no other account's session ever ends.
  const char* (*Create)(std::uint8_t level);
  // 1 when the challenge text is one this agent made for the address within
  // the last minute and no login has used yet; else 0.
  int (*CheckChallenge)(const char* challenge, const std::uint8_t* address);
  // A new challenge for the address, good for one minute (kChallengeLength
  // characters of kText6Alphabet); null when the random generator failed.
  // The text stays valid until the next call.
  const char* (*MakeChallenge)(const std::uint8_t* address);
  // 1 when CheckChallenge accepts the challenge and the response begins with
  // the lowercase hex MD5 of name, password and challenge; else 0. It does
  // not use the challenge up: the login form does, for the account.
  int (*CheckResponse)(const char* response, const char* challenge, const char* name, const char* password,
                       const std::uint8_t* address);
  // Value index (0..10) of the current session; 0 beyond 10 or without one.
  int (*GetValue)(int index);
  // Sets value index of the current session; nothing beyond 10 or without one.
  void (*SetValue)(int index, int value);
  // The form token of the current session for the address: made on first
  // use (or when the session asks from another address) and kept while the
  // session lives. Null without a current session or when the random
  // generator failed.
  const char* (*MakeToken)(const std::uint8_t* address);
  // 1 when the token is the current session's and was made for the address.
  int (*CheckToken)(const std::uint8_t* address, const char* token);
  // With end 0: the level of the first of (at most two) cookies named
  // exactly "Corvane" whose value names a live session, renewing it and
  // making it current; -1 when none does (there is then no current
  // session). With end 1: ends the first such cookie's session, returns -1.
  int (*FromCookie)(const char* cookie, int end);
};
extern SessionOps g_session;

// Fills g_session and empties the tables and the current session.
void Session_Init();

const char* Session_Create(std::uint8_t level);
int Session_CheckChallenge(const char* challenge, const std::uint8_t* address);
const char* Session_MakeChallenge(const std::uint8_t* address);
int Session_CheckResponse(const char* response, const char* challenge, const char* name, const char* password,
                          const std::uint8_t* address);
int Session_GetValue(int index);
void Session_SetValue(int index, int value);
const char* Session_MakeToken(const std::uint8_t* address);
int Session_CheckToken(const std::uint8_t* address, const char* token);
int Session_FromCookie(const char* cookie, int end);

// Bit i set while web account i still has its first password: the build's
// default or the one listed in initial-passwords.txt.
int Session_DefaultPasswordBits();

// Ends the current session and its form token; nothing without one.
void Session_EndCurrent();

// The identifier of the current session, or null without one.
const char* Session_CurrentId();

// The challenge checks, pure over their arguments (the fuzz target's and
// the tests' way in). The text of the challenge made from the nonce
// (kChallengeNonceSize bytes) for the address at second `made` under the
// key (kChallengeKeySize bytes), terminated, into out (kChallengeLength + 1).
void Session_ChallengeText(const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t made,
                           const std::uint8_t* address, char* out);
// 1 when the text is exactly a challenge made under the key for the address
// at most kChallengeLifetime seconds before `now` (and not after it), with
// its proof (kChallengeProofSize bytes) in proof; else 0. Any bytes are
// taken; the first NUL or kChallengeLength + 1 characters end the text.
int Session_ChallengeValid(const std::uint8_t* key, const char* text, const std::uint8_t* address, std::uint32_t now,
                           std::uint8_t* proof);
// 1 when the response's first 32 characters are the lowercase hex MD5 of
// name, password and challenge (each up to its NUL); else 0.
int Session_ResponseMatches(const char* response, const char* name, const char* password, const char* challenge);

// The answer of a login whose account has used kUsedChallengesPerAccount
// challenges within the last minute.
inline constexpr char kTooManyLoginsAnswer[] =
    "Message: Redirect=/login.asp\nTitle=Too Many Logins\nBody=<font color=#FF0000>This account has logged in too "
    "often within the last minute. Please wait a minute and log in again.</font>\n";

// The login form: reads the parsed FormFields ("Username", "Response",
// "Challenge") and WebReply's client address, checks the challenge, the
// account and the lock of the account for this address, uses the challenge
// up, creates the session and leaves the answer
// ("Set Cookie: ..." or a message) in web_reply; records the login events
// (repeated failures of one address as one summary per minute).
void Session_LoginForm();

// The periodic step of the socket check (step seconds since the last):
// lock times go down, and a lock that runs out clears its pair's count;
// summaries of failed logins whose minute is over go to the event log.
void Session_LockTick(std::uint32_t step);

// The tables, for tests.
const WebSession* Session_Table();
const LoginLock* Session_Locks();
