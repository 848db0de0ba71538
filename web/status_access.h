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
