// Web sessions and the challenge-response login. Three tables of 16 slots
// each: sessions (identifier, level, expiry, per-session page values),
// login challenges per client address, and the form token of each challenge
// slot's address. Identifiers and tokens begin with the agent's seconds
// counter and are filled up from the system's secure random generator before
// they are enciphered, so nobody can compute a live one and two made in the
// same second differ. Expiry counts in the agent's seconds counter
// (g_host.seconds); only the dates stored in a new session come from the
// wall clock. Single-threaded module state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kSessionSlots = 16;
inline constexpr int kChallengeSlots = 16;
inline constexpr int kSessionValueCount = 11;
inline constexpr std::uint32_t kSessionLifetime = 1800;  // seconds, renewed on every use
inline constexpr int kChallengeLifetime = 60;            // seconds
inline constexpr std::size_t kSessionIdLength = 24;      // characters of an identifier or token
inline constexpr std::size_t kChallengeLength = 8;
inline constexpr char kSessionCookieName[] = "Corvane=";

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
};

struct LoginChallenge {
  std::uint8_t active;
  int expiry;
  char challenge[kChallengeLength + 1];
  std::uint8_t address[16];
};

// The session operations. Addresses are the 16 bytes of WebReply's
// client_addr. Texts returned point into the tables and stay valid until
// the slot is reused.
struct SessionOps {
  // Makes a session of the level and makes it current; its identifier, or
  // null when the random generator failed (no session is then made).
  const char* (*Create)(std::uint8_t level);
  // The live challenge of the address, or null (an expired one is dropped).
  const char* (*FindChallenge)(const std::uint8_t* address);
  // Makes or renews the challenge of the address for one minute.
  const char* (*MakeChallenge)(const std::uint8_t* address);
  // 1 when the response is the lowercase hex MD5 of name, password and the
  // address's live challenge; else 0.
  int (*CheckResponse)(const char* response, const char* name, const char* password, const std::uint8_t* address);
  // Value index (0..10) of the current session; 0 beyond 10 or without one.
  int (*GetValue)(int index);
  // Sets value index of the current session; nothing beyond 10 or without one.
  void (*SetValue)(int index, int value);
  // Makes the form token of the address's challenge slot; null when the
  // address has no challenge slot or the random generator failed.
  const char* (*MakeToken)(const std::uint8_t* address);
  // 1 when the token matches the one stored for the address's challenge slot.
  int (*CheckToken)(const std::uint8_t* address, const char* token);
  // With end 0: the level of the first of (at most two) cookie identifiers
  // that names a live session, renewing it and making it current; -1 when
  // none does. With end 1: ends the first identifier's session, returns -1.
  int (*FromCookie)(const char* cookie, int end);
};
extern SessionOps g_session;

// Fills g_session and empties the three tables and the current session.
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

// The login form: reads the parsed FormFields ("Username", "Response") and
// WebReply's client address, checks the account and its lock, creates the
// session and leaves the answer ("Set Cookie: ..." or a message) in
// web_reply; records the login events.
void Session_LoginForm();

// The login-lock countdown of the periodic socket check: every non-zero lock
// time goes down by step seconds; one that would reach 0 or less becomes 0
// and clears the account's failed-login count.
void Session_LockTick(std::uint32_t step);

// The tables, for tests.
const WebSession* Session_Table();
const LoginChallenge* Session_Challenges();
