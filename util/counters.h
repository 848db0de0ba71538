// The agent's running counts for monitoring: trap results, forwarded traps,
// command runs, SNMP requests, web responses and logins, and the time of
// each source's last accepted trap. Plain integers bumped on the main loop's
// thread by the code where each thing happens; the status snapshot reads
// them. Nothing here is kept across a restart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What became of one trap message.
enum class TrapResult : std::uint8_t {
  kAccepted,
  kUnknownSource,  // the sender (or the v1 agent-addr) is no configured source
  kBadCommunity,
  kBadUser,        // an SNMPv3 user that is not the source's, unknown, or below its security level
  kBadDigest,
  kStale,          // an authentic SNMPv3 message outside the sender's time window (a replay)
  kMalformed,
  kCount,
};
// Label text of a result ("accepted", "unknown_source", ...).
const char* Counters_TrapResultName(TrapResult result);

// How one command run ended.
enum class CommandEnd : std::uint8_t { kOk, kFailed, kNotStarted, kCount };
const char* Counters_CommandEndName(CommandEnd result);

// SNMP request versions and results of the agent's own SNMP port.
enum class SnmpVersion : std::uint8_t { kV1, kV2c, kV3, kOther, kCount };
enum class SnmpResult : std::uint8_t {
  kOk,                  // answered
  kError,               // answered with an error status
  kReport,              // an SNMPv3 Report (unknown engine or user, wrong digest, outside the time window)
  kBadCommunity,        // no access entry for the community and address: not answered
  kUnsupportedVersion,  // not answered
  kDropped,             // malformed or refused silently
  kCount,
};
const char* Counters_SnmpVersionName(SnmpVersion version);
const char* Counters_SnmpResultName(SnmpResult result);

// Results of the login form.
enum class LoginResult : std::uint8_t {
  kOk,
  kUnknownUser,
  kWrongPassword,
  kLocked,
  kNoChallenge,
  kTooManyLogins,  // the account used its share of challenges within the last minute
  kCount,
};
const char* Counters_LoginResultName(LoginResult result);

// Sources whose last trap time is kept.
inline constexpr std::size_t kCountedSources = 32;
// Distinct command names counted; runs of further names count as "other".
inline constexpr std::size_t kCountedCommands = 32;

struct CommandCount {
  std::string command;
  std::array<std::uint64_t, static_cast<std::size_t>(CommandEnd::kCount)> results{};
};

struct SourceTrapTime {
  std::string address;   // the source's address when its last trap came
  std::int64_t when = 0; // wall-clock second, 0 when none came
};

// Every count, as the snapshot copies it.
struct Counters {
  std::int64_t start_time = 0;  // wall-clock second the agent started
  std::array<std::uint64_t, static_cast<std::size_t>(TrapResult::kCount)> traps{};
  std::uint64_t traps_forwarded = 0;
  std::vector<CommandCount> commands;  // in the order first seen
  std::array<std::array<std::uint64_t, static_cast<std::size_t>(SnmpResult::kCount)>,
             static_cast<std::size_t>(SnmpVersion::kCount)>
      snmp{};
  std::array<std::uint64_t, 600> web{};  // by status code 100..599
  std::array<std::uint64_t, static_cast<std::size_t>(LoginResult::kCount)> logins{};
  std::array<SourceTrapTime, kCountedSources> last_trap{};
};

// The agent's counts.
extern Counters g_counters;

// The agent started now (wall clock).
void Counters_MarkStart();
void Counters_AddTrap(TrapResult result);
void Counters_AddForwarded();
void Counters_AddCommand(std::string_view command, CommandEnd result);
void Counters_AddSnmp(SnmpVersion version, SnmpResult result);
// A response with this status line code was queued (codes outside 100..599
// are not counted).
void Counters_AddWeb(int code);
void Counters_AddLogin(LoginResult result);
// Source `index` (at `address`) had a trap accepted at wall-clock second `when`.
void Counters_SourceTrap(int index, std::string_view address, std::int64_t when);
// Clears every count (tests).
void Counters_Reset();
