// Defaults of the settings record and the language names.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "build_config.h"

namespace {

// Each char is converted by value, with no decoding, so the result matches the wide text only for
// ASCII. The argument must be a non-null, NUL-terminated string.
std::wstring widen(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// The byte fill gives the checks for zero and for empty strings their force: a field the defaults
// forget would still read as 0x5a bytes. The fill is valid only while the record stays trivially
// copyable; a std::string member would be corrupted by it.
TEST(SettingsTest, DefaultsOfAFreshInstallation) {
  auto s = std::make_unique<AgentSettings>();
  std::memset(s.get(), 0x5a, sizeof *s);  // every byte not set by the defaults must be cleared
  // Settings_Defaults leaves the vCenter list as it finds it, so without this line the count would
  // stay at the fill pattern.
  s->vcenter_count = 0;
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March. mktime reads the fields as
  // local time, and noon keeps a one-hour daylight saving shift from moving the date.
  struct tm date {};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 2;
  date.tm_mday = 7;
  date.tm_hour = 12;
  Settings_Defaults(*s, std::mktime(&date));

  EXPECT_EQ(std::wstring(s->install_date.data()), L"03/07/2026");
  EXPECT_EQ(s->stop_service, 0);
  EXPECT_EQ(s->language, 0);
  EXPECT_EQ(s->location[0], L'\0');
  EXPECT_EQ(s->description[0], L'\0');

  EXPECT_EQ(s->http_port, 80);
  EXPECT_EQ(s->https_port, 443);
  EXPECT_EQ(s->web_listeners, kWebListenHttp | kWebListenHttps);
  EXPECT_EQ(s->web_refresh, 10);
  EXPECT_EQ(s->web_password_mode, kPasswordAdvanced);
  const wchar_t* users[] = {L"admin", L"device", L"user"};
  for (std::size_t i = 0; i < kWebAccountCount; ++i) {
    // Comparing up to the NUL also checks the terminator, since the bytes behind the text were
    // filled with 0x5a.
    EXPECT_EQ(std::wstring(s->web_accounts[i].user.data()), users[i]);
    EXPECT_EQ(std::wstring(s->web_accounts[i].password.data()), widen(build_config::kDefaultWebPassword));
  }
  EXPECT_EQ(s->force_https, 1u);
  EXPECT_EQ(s->login_lock, 1);
  EXPECT_EQ(s->login_retry, 5);
  EXPECT_EQ(s->lock_time, 10);

  EXPECT_EQ(s->shutdown_type, 0);
  // Rows follow the reaction index, and there must be at least kReactionCount of them or the loop
  // reads past the array. The fourth reaction is off but still has a delay of 300.
  struct { std::uint8_t enable; std::uint32_t delay; } reactions[] = {{1, 300}, {1, 30}, {1, 60}, {0, 300}, {1, 30}};
  for (std::size_t r = 0; r < kReactionCount; ++r) {
    EXPECT_EQ(s->reactions[r].enable, reactions[r].enable) << "reaction " << r;
    EXPECT_EQ(s->reactions[r].delay, reactions[r].delay) << "reaction " << r;
  }
  EXPECT_EQ(s->vm_enable, 0);
  EXPECT_EQ(s->vm_type, 0);
  EXPECT_EQ(s->vm_password_mode, kPasswordAdvanced);
  EXPECT_EQ(s->vm_password[0], L'\0');
  EXPECT_EQ(s->guest_enable, 1);
  EXPECT_EQ(s->exit_maintenance, 0);
  EXPECT_EQ(s->exit_delay, 120);
  EXPECT_EQ(s->command_timeout, 600u);

  EXPECT_EQ(s->notify_enable, 1);
  EXPECT_EQ(s->notify_period, 60);
  EXPECT_EQ(s->command_enable, 0);
  EXPECT_EQ(s->command_before, 20u);
  EXPECT_EQ(s->command_file[0], L'\0');

  EXPECT_EQ(s->trap_port, 162);
  EXPECT_EQ(s->logical, 0);
  EXPECT_EQ(s->source_count, 0);
  EXPECT_EQ(s->sources[0].ip[0], '\0');
  EXPECT_EQ(s->forward_count, 0);

  EXPECT_EQ(s->snmp_port, 161);
  EXPECT_EQ(s->snmp_access_count, 1);
  EXPECT_STREQ(s->snmp_access[0].ip.data(), "0.0.0.0");
  EXPECT_STREQ(s->snmp_access[0].community.data(), build_config::kDefaultCommunity);
  EXPECT_EQ(s->snmp_access[0].permission, 1);
  // The entry behind the single counted one must be cleared too.
  EXPECT_EQ(s->snmp_access[1].ip[0], '\0');

  EXPECT_STREQ(s->usm_context.data(), "cn1027");
  EXPECT_EQ(s->usm_password_mode, kPasswordAdvanced);
  EXPECT_EQ(s->usm_count, 1);
  EXPECT_STREQ(s->usm_users[0].user.data(), "manager");
  EXPECT_EQ(s->usm_users[0].security, 2);
  EXPECT_STREQ(s->usm_users[0].auth.data(), build_config::kDefaultUsmAuthPassword);
  EXPECT_STREQ(s->usm_users[0].priv.data(), build_config::kDefaultUsmPrivPassword);
  EXPECT_EQ(s->usm_users[0].permission, 2);

  EXPECT_EQ(s->manageable, 1u);
  EXPECT_EQ(s->ostra_enable, 0u);
  EXPECT_STREQ(s->ostra_power_fail.data(), "S Mainsfailure");
  EXPECT_STREQ(s->ostra_battery_low.data(), "S Ua Low");
}

TEST(SettingsTest, DefaultsKeepTheVcenterListWhichClearVcenterEmpties) {
  auto s = std::make_unique<AgentSettings>();
  s->vcenter_count = 2;
  // The second entry is used so that clearing just the first one, or just the count, would fail
  // the last check.
  std::strcpy(s->vcenters[1].host.data(), "vc.example");
  Settings_Defaults(*s, 0);
  EXPECT_EQ(s->vcenter_count, 2u);
  EXPECT_STREQ(s->vcenters[1].host.data(), "vc.example");
  Settings_ClearVcenter(*s);
  EXPECT_EQ(s->vcenter_count, 0u);
  EXPECT_EQ(s->vcenters[1].host[0], '\0');
}

TEST(SettingsTest, LanguageNamesByIndex) {
  EXPECT_STREQ(Settings_LanguageName(0), "English");
  EXPECT_STREQ(Settings_LanguageName(1), "Traditional Chinese");
  EXPECT_STREQ(Settings_LanguageName(2), "Simplified Chinese");
  EXPECT_STREQ(Settings_LanguageName(3), "Polish");
  EXPECT_STREQ(Settings_LanguageName(4), "English") << "an index out of range falls back to the first";
}

}  // namespace
