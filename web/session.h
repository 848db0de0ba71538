// Web sessions and the challenge-response login. Sessions (identifier,
// level, expiry, per-session page values and the session's form token),
// login challenges per client address, failed-login locks per account and
// client address, and the event log's record of failed logins per address.
// Identifiers and tokens begin with the agent's seconds counter and are
// filled up from the system's secure random generator before they are
// enciphered, so nobody can compute a live one and two made in the same
// second differ. A form token belongs to one session and the address it was
// made for, and ends with that session. No client address can take what
// another needs: a new login never ends a live session, one address holds
// only a few challenges, and a lock stops only the address that earned it.
// Expiry counts in the agent's seconds counter (g_host.seconds); only the
// dates stored in a new session come from the wall clock. Single-threaded
// module state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kSessionSlots = 16;
inline constexpr int kChallengeSlots = 64;
inline constexpr int kChallengesPerAddress = 4;  // live challenges one address may hold
inline constexpr int kLoginLockSlots = 64;       // (account, address) pairs with failed logins
inline constexpr int kFailureWindowSlots = 32;   // addresses whose failed logins are being summed up
inline constexpr std::uint32_t kFailureWindow = 60;  // seconds summed up into one log entry
inline constexpr int kSessionValueCount = 11;
inline constexpr std::uint32_t kSessionLifetime = 1800;  // seconds, renewed on every use
inline constexpr int kChallengeLifetime = 60;            // seconds
inline constexpr std::size_t kSessionIdLength = 24;      // characters of an identifier or token
inline constexpr std::size_t kChallengeLength = 8;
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
  char id[kSessionIdLength + 1];
  std::uint8_t level;
  int values[kSessionValueCount];
  char token[kSessionIdLength + 1];  // form token; empty until a page asks for one
  std::uint8_t token_address[16];    // the client address the token was made for
};

struct LoginChallenge {
  std::uint8_t active;
  int expiry;
  char challenge[kChallengeLength + 1];
  std::uint8_t address[16];
  std::uint32_t serial;  // order of making: the lowest of an address is its oldest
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
  // null when the random generator failed (no session is then made).
  const char* (*Create)(std::uint8_t level);
  // The newest live challenge of the address, or null (expired ones of the
  // address are dropped).
  const char* (*FindChallenge)(const std::uint8_t* address);
  // Makes a challenge of the address valid for one minute. An address holds
  // at most kChallengesPerAddress: beyond that its oldest is replaced. A
  // full table gives up the oldest challenge of the address holding most.
  const char* (*MakeChallenge)(const std::uint8_t* address);
  // 1 when the response is the lowercase hex MD5 of name, password and one
  // of the address's live challenges, which is then used up; else 0.
  int (*CheckResponse)(const char* response, const char* name, const char* password, const std::uint8_t* address);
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
const char* Session_FindChallenge(const std::uint8_t* address);
const char* Session_MakeChallenge(const std::uint8_t* address);
int Session_CheckResponse(const char* response, const char* name, const char* password, const std::uint8_t* address);
int Session_GetValue(int index);
void Session_SetValue(int index, int value);
const char* Session_MakeToken(const std::uint8_t* address);
int Session_CheckToken(const std::uint8_t* address, const char* token);
int Session_FromCookie(const char* cookie, int end);

// Ends the current session and its form token; nothing without one.
void Session_EndCurrent();

// The answer of a login that would need a session slot while all of them
// hold live sessions.
inline constexpr char kTooManySessionsAnswer[] =
    "Message: Redirect=/login.asp\nTitle=Too Many Sessions\nBody=<font color=#FF0000>Too many sessions are open. "
    "Log out of one or wait until one expires.</font>\n";

// The login form: reads the parsed FormFields ("Username", "Response") and
// WebReply's client address, checks the account and the lock of the
// account for this address, creates the session and leaves the answer
// ("Set Cookie: ..." or a message) in web_reply; records the login events
// (repeated failures of one address as one summary per minute).
void Session_LoginForm();

// The periodic step of the socket check (step seconds since the last):
// lock times go down, and a lock that runs out clears its pair's count;
// summaries of failed logins whose minute is over go to the event log.
void Session_LockTick(std::uint32_t step);

// The tables, for tests.
const WebSession* Session_Table();
const LoginChallenge* Session_Challenges();
const LoginLock* Session_Locks();
