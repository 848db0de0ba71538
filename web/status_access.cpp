// The access rules of the monitoring endpoints.
#include "web/status_access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "util/slots.h"
#include "web/http_request.h"

namespace {

// Decides whether a client may read the monitoring endpoints, from an address list, a bearer token
// and, for the API, a login session. StatusAccess_Metrics checks the address first and the token
// second, and a client must pass both when both are set. StatusAccess_Api accepts a session first
// and otherwise falls back to the same rules. No state is kept between calls.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The token of an "Authorization: Bearer <token>" value, or an empty view.
std::string_view bearer_token(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  // A value no longer than the scheme has no token, and the check keeps the read of the character
  // after the scheme in range.
  if (!value.data() || value.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (lower(value[i]) != kScheme[i]) return {};
  if (value[kScheme.size()] != ' ') return {};
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// Equal texts, in time that depends on neither text's content or length:
// their digests are compared.
bool same_token(std::string_view presented, std::string_view expected) {
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  // An empty presented token fails even against an empty expected one.
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && !presented.empty();
}

// Compares whole bytes, then the high bits of the last one: for 20 bits the masks are 0xFF, 0xFF
// and 0xF0. With 0 bits every address matches.
bool prefix_matches(const std::uint8_t* net, const std::uint8_t* address, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((net[i] & mask) != (address[i] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, int family, const std::uint8_t* address) {
  const std::size_t slash = entry.find('/');
  const std::string host(entry.substr(0, slash));
  std::uint8_t net[16] = {};
  int entry_family = 0;
  if (::inet_pton(AF_INET, host.c_str(), net) == 1) entry_family = AF_INET;
  else if (::inet_pton(AF_INET6, host.c_str(), net) == 1) entry_family = AF_INET6;
  else return false;
  const int full = entry_family == AF_INET ? 32 : 128;
  int bits = full;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits keeps the number below 1000, so it can't overflow before the range
    // check.
    if (digits.empty() || digits.size() > 3) return false;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > full) return false;
  }
  return entry_family == family && prefix_matches(net, address, bits);
}

}  // namespace

bool StatusAccess_AddressAllowed(std::string_view allow, int family, const std::array<std::uint8_t, 16>& address) {
  std::array<std::uint8_t, 16> own = address;
  // An IPv4 client seen through an IPv6 socket.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (family == AF_INET6 && std::memcmp(own.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(own.data(), own.data() + 12, 4);
    std::memset(own.data() + 4, 0, 12);
    family = AF_INET;
  }
  std::size_t at = 0;
  while (at < allow.size()) {
    const std::size_t end = allow.find_first_of(", ;\t", at);
    const std::string_view entry = allow.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Neighbouring separators, as in ", ", give empty entries, which are skipped; a malformed
    // entry just matches nobody.
    if (!entry.empty() && entry_matches(entry, family, own.data())) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

StatusAccess StatusAccess_Metrics(const StatusAccessRules& rules, const StatusClient& client) {
  if (!rules.enabled) return StatusAccess::kDisabled;
  // A list of separators alone counts as no list, but one with only malformed entries counts as a
  // list and refuses everyone.
  const bool listed = rules.allow.find_first_not_of(", ;\t") != std::string_view::npos;
  if (listed && !StatusAccess_AddressAllowed(rules.allow, client.family, client.address))
    return StatusAccess::kForbidden;
  if (!rules.token.empty()) {
    return same_token(bearer_token(client.authorization), rules.token) ? StatusAccess::kAllowed
                                                                       : StatusAccess::kUnauthorized;
  }
  // With neither a list nor a token, access is refused rather than left open.
  return listed ? StatusAccess::kAllowed : StatusAccess::kForbidden;
}

StatusAccess StatusAccess_Api(const StatusAccessRules& rules, const StatusClient& client) {
  if (client.session_level >= 0) return StatusAccess::kAllowed;
  const StatusAccess metrics = StatusAccess_Metrics(rules, client);
  // Disabled rules still leave the session as a way in, so the answer asks for a login.
  return metrics == StatusAccess::kDisabled ? StatusAccess::kUnauthorized : metrics;
}

bool StatusFailures::Allowed(int family, const std::array<std::uint8_t, 16>& address, std::int64_t now) const {
  const std::array<std::uint8_t, 16> key = Http_AddressKey(family, address);
  for (const StatusFailureSlot& slot : slots_)
    if (slot.used && slot.family == family && slot.key == key)
      return slot.second != now || slot.in_second < kStatusFailuresPerSecond;
  return true;
}

bool StatusFailures::Count(int family, const std::array<std::uint8_t, 16>& address, std::int64_t now,
                           StatusFailureSlot* summary) {
  *summary = StatusFailureSlot{};
  const std::array<std::uint8_t, 16> key = Http_AddressKey(family, address);
  StatusFailureSlot* slot = nullptr;
  for (StatusFailureSlot& s : slots_)
    if (s.used && s.family == family && s.key == key) slot = &s;
  if (slot && now - slot->window_start < kStatusFailureWindow) {
    if (slot->counted < 0xFFFFFFFFu) ++slot->counted;
    if (slot->second != now) {
      slot->second = now;
      slot->in_second = 0;
    }
    ++slot->in_second;
    return false;
  }
  if (!slot) {
    // A free slot, else the one whose minute began first.
    slot = &Slots_FreeOrFirst(std::span<StatusFailureSlot>(slots_), [](const StatusFailureSlot& a,
                                                                        const StatusFailureSlot& b) {
      return a.window_start < b.window_start;
    });
  }
  if (slot->used) *summary = *slot;
  *slot = StatusFailureSlot{true, family, address, key, now, 0, now, 1};
  return true;
}

bool StatusFailures::TakeDue(std::int64_t now, StatusFailureSlot* summary) {
  for (StatusFailureSlot& s : slots_) {
    if (s.used && now - s.window_start >= kStatusFailureWindow) {
      *summary = s;
      s = StatusFailureSlot{};
      return true;
    }
  }
  return false;
}

void StatusFailures::Clear() {
  for (StatusFailureSlot& s : slots_) s = StatusFailureSlot{};
}
