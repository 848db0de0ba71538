#include "snmp/usm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The cache answers exactly what a fresh localization would, whatever the
// order of passwords and engine IDs, also after entries were replaced.
TEST(UsmTest, KeyCacheAgreesWithFreshLocalization) {
  Crypto_Init();
  Md5Context md5;
  UsmKeyCache cache;
  std::vector<std::string> passwords = {"maplesyrup", "maplesyrup2", "maple", "authpass123"};
  std::vector<std::vector<std::uint8_t>> engines = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {0x80, 0, 0, 0, 1, 1, 2, 3, 4}, {0x80, 0, 0, 0, 1, 1, 2, 3}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& engine : engines) {
      for (const auto& password : passwords) {
        UsmKey cached{}, fresh{};
        ASSERT_EQ(cache.Localize(md5, password.c_str(), password.size(), engine.data(), engine.size(), cached), 1);
        ASSERT_EQ(Usm_LocalizeKey(md5, password.c_str(), password.size(), engine.data(), engine.size(), fresh), 1);
        EXPECT_EQ(cached, fresh) << password << " round " << round;
      }
    }
  }
  UsmKey untouched{};
  untouched.fill(7);
  EXPECT_EQ(cache.Localize(md5, "", 16, engines[0].data(), engines[0].size(), untouched), 0);
  EXPECT_EQ(untouched[0], 7);
}

}  // namespace

// Request-ids and msgIDs are positive 31-bit numbers, never 0, and one tells
// nothing of the next.
TEST(UsmTest, RandomIdsArePositiveAndUnpredictable) {
  std::set<std::int32_t> seen;
  std::int32_t previous = 0;
  int successors = 0, high_bit = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::int32_t id = Usm_RandomId();
    ASSERT_GT(id, 0);
    seen.insert(id);
    if (id == previous + 1) ++successors;
    if (id & 0x40000000) ++high_bit;
    previous = id;
  }
  EXPECT_GE(seen.size(), 1995u);
  EXPECT_LE(successors, 1);
  EXPECT_GT(high_bit, 800) << "the top bits are drawn too";
  EXPECT_LT(high_bit, 1200);
}
