// Who may read /metrics and /api/status. The decision is a pure function of
// the section "Metrics" settings, the client's address, the request's
// Authorization header and its session: a table of cases in the tests
// covers it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

enum class StatusAccess : std::uint8_t {
  kAllowed,
  kUnauthorized,  // 401: no token, a wrong one, or (for /api/status) no session either
  kForbidden,     // 403: the address is not allowed, or nothing is set that could admit anyone
  kDisabled,      // 404: the metrics are off
};

struct StatusAccessRules {
  bool enabled = false;        // "Enable=" of section "Metrics"
  std::string_view token;      // "Token=": empty when none is asked
  std::string_view allow;      // "Allow=": addresses and prefixes, by commas, semicolons or spaces; empty: any
};

struct StatusClient {
  int family = 0;                      // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // IPv4: the 4 octets first
  std::string_view authorization;      // the Authorization header; null data() when absent
  int session_level = -1;              // the request's session level, -1 none
};

// /metrics: off → kDisabled; an allow list that does not hold the address →
// kForbidden; a token set that the header does not carry as "Bearer <token>"
// → kUnauthorized; neither token nor allow list set → kForbidden. Tokens are
// compared in constant time.
StatusAccess StatusAccess_Metrics(const StatusAccessRules& rules, const StatusClient& client);

// /api/status: any session, otherwise as /metrics (the metrics being off
// then asks for a login: kUnauthorized).
StatusAccess StatusAccess_Api(const StatusAccessRules& rules, const StatusClient& client);

// True when the address is in the list (entries "a.b.c.d", "a.b.c.d/n",
// IPv6 likewise; an IPv4-mapped IPv6 client counts as its IPv4 address).
// Entries that do not parse admit nobody.
bool StatusAccess_AddressAllowed(std::string_view allow, int family, const std::array<std::uint8_t, 16>& address);

// Wrong tokens for the status endpoints, per client address (IPv6 per /64,
// as Http_AddressKey counts them). An address that has failed
// kStatusFailuresPerSecond times within the current second is refused (429)
// without its token being compared, so a guess costs a second per few
// tries. Every failure is counted: the first of an address's minute is
// logged at once, the others summed up in one entry when the minute is over.
inline constexpr int kStatusFailureSlots = 32;
inline constexpr int kStatusFailuresPerSecond = 5;
inline constexpr std::int64_t kStatusFailureWindow = 60;  // seconds summed up into one entry

// One address's failures (or, from Take and Count, its summary to log).
struct StatusFailureSlot {
  bool used = false;
  int family = 0;
  std::array<std::uint8_t, 16> address{};  // the address of the first failure
  std::array<std::uint8_t, 16> key{};
  std::int64_t window_start = 0;  // second of the failure logged as it is
  std::uint32_t counted = 0;      // further failures since
  std::int64_t second = 0;        // the second `in_second` counts
  int in_second = 0;
};

class StatusFailures {
 public:
  // True while the address may have its token compared at second `now`.
  bool Allowed(int family, const std::array<std::uint8_t, 16>& address, std::int64_t now) const;
  // Counts a failure at second `now`. Returns true when it is the first of
  // the address's minute (to be logged as it is). A slot that is taken from
  // another address, or whose minute was over, leaves its summary (counted
  // > 0) in *summary, else summary->counted is 0.
  bool Count(int family, const std::array<std::uint8_t, 16>& address, std::int64_t now,
             StatusFailureSlot* summary);
  // The next address whose minute is over at `now`: its summary in *summary
  // (counted may be 0: nothing to log) and the slot freed; false when none.
  bool TakeDue(std::int64_t now, StatusFailureSlot* summary);
  void Clear();

 private:
  StatusFailureSlot slots_[kStatusFailureSlots];
};
