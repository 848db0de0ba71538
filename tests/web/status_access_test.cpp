/*
 * Runs one table of request situations through StatusAccess_Metrics and StatusAccess_Api and
 * compares both decisions with the expected ones. For each row the loop fills a new
 * StatusAccessRules, and client() turns the textual address, header and session level into a
 * StatusClient, so nothing carries over between rows. Keeping both results in one row shows where
 * they part: in these rows a session level of 0 or more opens the API even where metrics refuse,
 * and turning the switch off gives kDisabled for metrics alone.
 */
#include "web/status_access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace {

StatusClient client(const std::string& address, const char* authorization = nullptr, int level = -1) {
  StatusClient c;
  c.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // inet_pton returns 1 only when it could parse the text, so a mistyped address in the table
  // fails here by name and not as a puzzling decision later.
  EXPECT_EQ(::inet_pton(c.family, address.c_str(), c.address.data()), 1) << address;
  if (authorization) c.authorization = authorization;
  c.session_level = level;
  return c;
}

const char kToken[] = "s3cret-token_0123456789abcdefABCD";

TEST(StatusAccessTest, DecisionsOfMetricsAndStatus) {
  struct Case {
    const char* name;
    bool enabled;
    const char* token;
    const char* allow;
    std::string address;
    const char* authorization;  // null: no header
    int level;
    // Both expectations have the same type, so swapping them in a row still compiles; metrics
    // comes first.
    StatusAccess metrics, api;
  } cases[] = {
      {"off", false, kToken, "", "127.0.0.1", "Bearer s3cret-token_0123456789abcdefABCD", -1, StatusAccess::kDisabled,
       StatusAccess::kUnauthorized},
      {"off, with a session", false, kToken, "", "127.0.0.1", nullptr, 2, StatusAccess::kDisabled,
       StatusAccess::kAllowed},
      {"right token", true, kToken, "", "127.0.0.1", "Bearer s3cret-token_0123456789abcdefABCD", -1,
       StatusAccess::kAllowed, StatusAccess::kAllowed},
      {"scheme in any case, spaces around", true, kToken, "", "127.0.0.1", "bEARER   s3cret-token_0123456789abcdefABCD ",
       -1, StatusAccess::kAllowed, StatusAccess::kAllowed},
      {"no header", true, kToken, "", "127.0.0.1", nullptr, -1, StatusAccess::kUnauthorized,
       StatusAccess::kUnauthorized},
      {"wrong token", true, kToken, "", "127.0.0.1", "Bearer s3cret-token_0123456789abcdefABCE", -1,
       StatusAccess::kUnauthorized, StatusAccess::kUnauthorized},
      {"a prefix of the token", true, kToken, "", "127.0.0.1", "Bearer s3cret", -1, StatusAccess::kUnauthorized,
       StatusAccess::kUnauthorized},
      {"empty bearer", true, kToken, "", "127.0.0.1", "Bearer ", -1, StatusAccess::kUnauthorized,
       StatusAccess::kUnauthorized},
      {"basic scheme", true, kToken, "", "127.0.0.1", "Basic s3cret-token_0123456789abcdefABCD", -1,
       StatusAccess::kUnauthorized, StatusAccess::kUnauthorized},
      {"wrong token, with a session", true, kToken, "", "127.0.0.1", "Bearer nope", 0, StatusAccess::kUnauthorized,
       StatusAccess::kAllowed},
      {"address listed and token", true, kToken, "10.0.0.0/8, 127.0.0.1", "127.0.0.1",
       "Bearer s3cret-token_0123456789abcdefABCD", -1, StatusAccess::kAllowed, StatusAccess::kAllowed},
      {"address not listed", true, kToken, "10.0.0.0/8", "127.0.0.1", "Bearer s3cret-token_0123456789abcdefABCD", -1,
       StatusAccess::kForbidden, StatusAccess::kForbidden},
      {"address listed, no token set", true, "", "192.168.1.0/24", "192.168.1.77", nullptr, -1, StatusAccess::kAllowed,
       StatusAccess::kAllowed},
      {"prefix edge", true, "", "192.168.1.0/25", "192.168.1.128", nullptr, -1, StatusAccess::kForbidden,
       StatusAccess::kForbidden},
      {"IPv6 prefix", true, "", "fd00:1::/32", "fd00:1:2::5", nullptr, -1, StatusAccess::kAllowed,
       StatusAccess::kAllowed},
      {"IPv4-mapped client", true, "", "127.0.0.1", "::ffff:127.0.0.1", nullptr, -1, StatusAccess::kAllowed,
       StatusAccess::kAllowed},
      {"IPv4 entry, IPv6 client", true, "", "0.0.0.0/0", "::1", nullptr, -1, StatusAccess::kForbidden,
       StatusAccess::kForbidden},
      {"unparsable entries admit nobody", true, "", "localhost, 127.0.0.1/33, 127.0.0.1/x", "127.0.0.1", nullptr, -1,
       StatusAccess::kForbidden, StatusAccess::kForbidden},
      {"nothing set admits nobody", true, "", " , ", "127.0.0.1", nullptr, -1, StatusAccess::kForbidden,
       StatusAccess::kForbidden},
      {"nothing set, with a session", true, "", "", "127.0.0.1", nullptr, 1, StatusAccess::kForbidden,
       StatusAccess::kAllowed},
  };
  for (const Case& c : cases) {
    StatusAccessRules rules;
    rules.enabled = c.enabled;
    rules.token = c.token;
    rules.allow = c.allow;
    const StatusClient who = client(c.address, c.authorization, c.level);
    EXPECT_EQ(StatusAccess_Metrics(rules, who), c.metrics) << c.name;
    EXPECT_EQ(StatusAccess_Api(rules, who), c.api) << c.name;
  }
}

}  // namespace
