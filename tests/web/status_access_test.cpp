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

// Wrong tokens of one address (an IPv6 one by its /64): a few a second are
// compared, the rest refused until the next second; the first of a minute
// is logged at once, the others summed up when the minute is over, and
// other addresses are counted apart.
TEST(StatusAccessTest, WrongTokensAreLimitedAndSummedUpPerMinute) {
  StatusFailures failures;
  const StatusClient a = client("192.0.2.7");
  const StatusClient a6 = client("2001:db8:1:2::5");
  const StatusClient a6_same_64 = client("2001:db8:1:2:ffff::9");
  const StatusClient b = client("192.0.2.8");
  StatusFailureSlot summary;
  const std::int64_t t = 1000;
  for (int i = 0; i < kStatusFailuresPerSecond; ++i) {
    EXPECT_TRUE(failures.Allowed(a.family, a.address, t)) << i;
    EXPECT_EQ(failures.Count(a.family, a.address, t, &summary), i == 0) << i;
    EXPECT_EQ(summary.counted, 0u);
  }
  EXPECT_FALSE(failures.Allowed(a.family, a.address, t));
  EXPECT_TRUE(failures.Allowed(b.family, b.address, t));
  EXPECT_TRUE(failures.Allowed(a.family, a.address, t + 1));
  for (int i = 0; i < kStatusFailuresPerSecond; ++i) failures.Count(a6.family, a6.address, t, &summary);
  EXPECT_FALSE(failures.Allowed(a6_same_64.family, a6_same_64.address, t));
  EXPECT_FALSE(failures.Count(a6_same_64.family, a6_same_64.address, t, &summary));

  // Within the minute nothing is due; after it, one summary per address.
  EXPECT_FALSE(failures.TakeDue(t + kStatusFailureWindow - 1, &summary));
  int due = 0;
  std::uint32_t counted = 0;
  while (failures.TakeDue(t + kStatusFailureWindow, &summary)) {
    ++due;
    counted += summary.counted;
  }
  EXPECT_EQ(due, 2);
  EXPECT_EQ(counted, static_cast<std::uint32_t>(2 * (kStatusFailuresPerSecond - 1) + 1));
  // A new minute begins with a failure logged as it is.
  EXPECT_TRUE(failures.Count(a.family, a.address, t + 100, &summary));

  // More addresses than slots: the slot taken hands over its summary.
  failures.Clear();
  for (int i = 0; i < kStatusFailureSlots; ++i) {
    const StatusClient c = client("198.51.100." + std::to_string(i));
    failures.Count(c.family, c.address, t + i, &summary);
    failures.Count(c.family, c.address, t + i, &summary);
  }
  EXPECT_TRUE(failures.Count(b.family, b.address, t + 40, &summary));
  EXPECT_TRUE(summary.used);
  EXPECT_EQ(summary.counted, 1u);
  char text[16];
  EXPECT_STREQ(::inet_ntop(AF_INET, summary.address.data(), text, sizeof text), "198.51.100.0");
}

}  // namespace
