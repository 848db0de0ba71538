// The change description of two settings records, its bounded text, and
// the address check.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "tests/support/agent_config.h"
#include "tests/support/settings_text.h"

namespace {

class SettingsChangesTest : public testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    std::setlocale(LC_CTYPE, "C.UTF-8");
    Settings_Defaults(*before_, 0);
    Settings_ClearVcenter(*before_);
    *after_ = *before_;
  }
  std::vector<std::string> Changes() const { return Settings_DescribeChanges(*before_, *after_); }

  std::unique_ptr<AgentSettings> before_ = std::make_unique<AgentSettings>();
  std::unique_ptr<AgentSettings> after_ = std::make_unique<AgentSettings>();
};

TEST_F(SettingsChangesTest, EqualRecordsChangeNothing) { EXPECT_TRUE(Changes().empty()); }

TEST_F(SettingsChangesTest, OldAndNewPerKeySecretsOnlyByName) {
  after_->login_retry = 7;
  after_->reactions[kReactionPowerFail].enable = 0;
  Test_SetWide(after_->location, "Room 2");
  Test_SetWide(after_->web_accounts[1].password, "newpassword1");
  Test_SetText(after_->metrics_token, "tokentokentoken1");
  Test_AddSource(*after_);
  Test_SetText(after_->sources[0].community, "cardsecret1");
  after_->runtime_low_minutes = 15;
  after_->charge_low_percent = 40;
  const std::vector<std::string> changes = Changes();
  const std::vector<std::string> expected = {
      "[System] Location: \"\" -> Room 2",
      "[Web] Password1 changed",
      "[Web] Login Retry: " + std::to_string(before_->login_retry) + " -> 7",
      "[Shutdown] Power Fail Enable: Yes -> No",
      "[Source IP] Number: 0 -> 1",
      "[Source IP] IP1: (none) -> 127.0.0.1",
      "[Source IP] Community1 set",
      "[Source IP] USM User1: (none) -> \"\"",
      "[Source IP] Poll1: (none) -> 0",
      "[Source IP] Poll Port1: (none) -> 161",
      "[Source IP] Runtime Low Minutes: 0 -> 15",
      "[Source IP] Charge Low Percent: 0 -> 40",
      "[Metrics] Token changed",
  };
  EXPECT_EQ(changes, expected);
  for (const std::string& c : changes)
    for (const char* secret : {"newpassword1", "tokentokentoken1", "cardsecret1"})
      EXPECT_EQ(c.find(secret), std::string::npos) << c;
  // Gone again: the entry's keys say "(none)" on the new side.
  std::swap(before_, after_);
  const std::vector<std::string> back = Changes();
  EXPECT_NE(std::find(back.begin(), back.end(), "[Source IP] IP1: 127.0.0.1 -> (none)"), back.end());
  EXPECT_NE(std::find(back.begin(), back.end(), "[Source IP] Community1 removed"), back.end());
}

TEST_F(SettingsChangesTest, PasswordModeIsAChangeButNotOfThePasswords) {
  after_->web_password_mode = kPasswordPlain;
  after_->usm_password_mode = kPasswordEncoded;
  const std::vector<std::string> expected = {"[Web] Password Encrypt: Advanced -> No",
                                             "[USM] Password Encrypt: Advanced -> Yes"};
  before_->usm_password_mode = kPasswordAdvanced;
  EXPECT_EQ(Changes(), expected);
}

TEST_F(SettingsChangesTest, LongValuesAreCutAndTheTextIsBounded) {
  Test_SetWide(after_->description, std::string(120, 'd').c_str());
  EXPECT_EQ(Changes(), std::vector<std::string>{"[System] Description: \"\" -> " + std::string(40, 'd') + "..."});
  const std::vector<std::string> many(50, "[Web] Login Retry: 3 -> 4");
  const std::string text = Settings_ChangeText(many, kSettingsChangeTextLimit);
  EXPECT_LE(text.size(), kSettingsChangeTextLimit);
  EXPECT_NE(text.find("; [Web] Login Retry: 3 -> 4 (and "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" more)")) << text;
  EXPECT_EQ(Settings_ChangeText({"a", "b"}, 100), "a; b");
  EXPECT_EQ(Settings_ChangeText({std::string(200, 'x')}, 50), std::string(50, 'x'));
  EXPECT_EQ(Settings_ChangeText({std::string(200, 'x'), "y"}, 50), std::string(37, 'x') + "; y");
}

TEST(SettingsAddressTest, OnlyIpv4AndIpv6AddressesAreAddresses) {
  const struct {
    const char* text;
    bool address;
  } cases[] = {
      {"192.168.1.20", true}, {"0.0.0.0", true},     {"::", true},          {"2001:db8::20", true},
      {"::ffff:10.0.0.1", true}, {"fe80::1", true},  {"", false},           {"not an address", false},
      {"bogus host!", false}, {"localhost", false},  {"10.0.0.0/8", false}, {"fe80::1%eth0", false},
      {"192.168.1", false},   {"192.168.1.256", false}, {" 192.168.1.20", false}, {"192.168.1.20 ", false},
      {"01.2.3.4", false},    {"1.2.3.4.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Settings_IsAddress(c.text), c.address) << c.text;
  EXPECT_FALSE(Settings_IsAddress(std::string_view("1.2.3.4\0", 8)));
  EXPECT_FALSE(Settings_IsAddress(std::string(60, '1')));
}

TEST(SettingsAddressTest, BadAddressesOfTheThreeListsAreNamed) {
  auto s = std::make_unique<AgentSettings>();
  Settings_Defaults(*s, 0);
  Test_AddSource(*s);
  Test_AddSource(*s);
  Test_SetText(s->sources[1].ip, "bogus host!");
  s->forward_count = 1;
  Test_SetText(s->forwards[0].ip, "not an address");
  s->snmp_access_count = 2;
  Test_SetText(s->snmp_access[1].ip, "");
  const std::vector<SettingsBadAddress> bad = Settings_BadAddresses(*s);
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(Settings_BadAddressText(bad[0]),
            "UPS source 2 has the address \"bogus host!\", which is not an IPv4 or IPv6 address");
  EXPECT_EQ(Settings_BadAddressText(bad[1]),
            "Trap forwarding target 1 has the address \"not an address\", which is not an IPv4 or IPv6 address");
  EXPECT_EQ(Settings_BadAddressText(bad[2]),
            "SNMP access entry 2 has the address \"\", which is not an IPv4 or IPv6 address");
}

}  // namespace
