// The settings record, its defaults and the language names. The file side
// (format, reading, migration, saving, upload) is in settings_file.cpp.
#include "config/settings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "build_config.h"
#include "util/paths.h"

// Holds the program-wide settings record, binds it to its file paths and fills a record with
// default values. Setting the defaults clears the bytes on both sides of the vCenter list and then
// writes the values that are not zero; emptying that list is a separate call, which a record that
// was never initialised also needs. The option checks judge a text by its first character that is
// not a space, and the check of a whole record applies them to its VM and vCenter names.
AgentSettings g_settings;

namespace {

// Clearing with memset needs the first property and offsetof the second; adding a std::string
// member, for example, would stop the build here.
static_assert(std::is_trivially_copyable_v<AgentSettings> && std::is_standard_layout_v<AgentSettings>,
              "the record is cleared and copied as plain bytes");

constexpr const char* kLanguageNames[] = {"English", "Traditional Chinese", "Simplified Chinese", "Polish"};

template <std::size_t N>
void set_text(std::array<char, N>& field, const char* text) {
  // strncpy writes no terminator when the text fills all N - 1 characters, so the last element is
  // set separately.
  std::strncpy(field.data(), text, N - 1);
  field[N - 1] = '\0';
}

template <std::size_t N>
void set_wide(std::array<wchar_t, N>& field, const wchar_t* text) {
  std::wcsncpy(field.data(), text, N - 1);
  field[N - 1] = L'\0';
}

// Build-time ASCII passwords widened byte by byte.
template <std::size_t N>
void set_wide_ascii(std::array<wchar_t, N>& field, const char* text) {
  std::size_t i = 0;
  for (; i + 1 < N && text[i]; ++i) field[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  field[i] = L'\0';
}

}  // namespace

SettingsStore& Settings_Store() {
  // Built on the first call, so the path functions do not run during static initialisation.
  // first_passwords_path stays empty, which means no passwords are generated unless a caller sets
  // it.
  static SettingsStore store{&g_settings, Path_Install("agent.ini"), Path_Tmp("agent_tmp.ini"), 0};
  return store;
}

const char* Settings_LanguageName(unsigned index) {
  return index < std::size(kLanguageNames) ? kLanguageNames[index] : kLanguageNames[0];
}

void Settings_ClearVcenter(AgentSettings& settings) {
  settings.vcenter_count = 0;
  // Clearing the entries as well as the count also removes the passwords stored in them.
  std::memset(settings.vcenters.data(), 0, sizeof settings.vcenters);
}

bool Settings_OptionLike(std::string_view text) {
  // An empty or all-space text gives npos and is not option-like; "  -x" is, while "a-b" is not.
  const std::size_t first = text.find_first_not_of(' ');
  return first != std::string_view::npos && text[first] == '-';
}

bool Settings_IsEventCommand(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return text.empty() || text.front() == '/';
}

bool Settings_OptionLike(const wchar_t* text) {
  while (text && *text == L' ') ++text;
  return text && *text == L'-';
}

bool Settings_HasOptionLike(const AgentSettings& settings) {
  if (Settings_OptionLike(settings.vm_server.data()) || Settings_OptionLike(settings.vm_account.data())) return true;
  // The count is capped at the array's size, so a count of 20 would still check just the 16
  // entries that exist.
  const std::size_t count = std::min<std::size_t>(settings.vcenter_count, settings.vcenters.size());
  // strnlen keeps the view inside the field even if its terminator is missing.
  const auto text = [](const auto& field) { return std::string_view(field.data(), ::strnlen(field.data(), field.size())); };
  for (std::size_t i = 0; i < count; ++i) {
    const VcenterEntry& e = settings.vcenters[i];
    if (Settings_OptionLike(text(e.host)) || Settings_OptionLike(text(e.account)) ||
        Settings_OptionLike(text(e.host_account)))
      return true;
  }
  return false;
}

void Settings_Defaults(AgentSettings& settings, std::time_t now) {
  // Everything but the vCenter list is cleared.
  auto* bytes = reinterpret_cast<unsigned char*>(&settings);
  std::size_t list_begin = offsetof(AgentSettings, vcenter_count);
  std::size_t list_end = offsetof(AgentSettings, vcenters) + sizeof settings.vcenters;
  std::memset(bytes, 0, list_begin);
  std::memset(bytes + list_end, 0, sizeof settings - list_end);

  struct tm local {};
  ::localtime_r(&now, &local);
  std::swprintf(settings.install_date.data(), settings.install_date.size(), L"%02d/%02d/%04d", local.tm_mon + 1,
                local.tm_mday, local.tm_year + 1900);

  settings.http_port = 80;
  settings.https_port = 443;
  settings.web_listeners = kWebListenHttp | kWebListenHttps;
  settings.web_refresh = 10;
  settings.web_password_mode = kPasswordAdvanced;
  const wchar_t* users[kWebAccountCount] = {L"admin", L"device", L"user"};
  for (std::size_t i = 0; i < kWebAccountCount; ++i) {
    set_wide(settings.web_accounts[i].user, users[i]);
    set_wide_ascii(settings.web_accounts[i].password, build_config::kDefaultWebPassword);
  }
  settings.force_https = 1;
  settings.login_lock = 1;
  settings.login_retry = 5;
  settings.lock_time = 10;

  settings.reactions[kReactionPowerFail] = {1, 300};
  settings.reactions[kReactionBatteryLow] = {1, 30};
  settings.reactions[kReactionOverload] = {1, 60};
  settings.reactions[kReactionBypass] = {0, 300};
  settings.reactions[kReactionSmartShutdown] = {1, 30};
  settings.vm_password_mode = kPasswordAdvanced;
  settings.guest_enable = 1;
  settings.exit_delay = 120;
  settings.command_timeout = kCommandTimeoutDefault;

  settings.notify_enable = 1;
  settings.notify_period = 60;
  // Below every default delay (the shortest is 30 s), so the user command
  // runs before the end of each default countdown, not at its start.
  settings.command_before = 20;

  settings.trap_port = 162;
  // An entry loaded without "Poll" is not polled, so an older agent.ini
  // changes nothing; the port is the card's usual one.
  for (SourceEntry& source : settings.sources) source.poll_port = kPollPortDefault;

  settings.snmp_port = 161;
  settings.snmp_access_count = 1;
  set_text(settings.snmp_access[0].ip, "0.0.0.0");
  set_text(settings.snmp_access[0].community, build_config::kDefaultCommunity);
  settings.snmp_access[0].permission = 1;

  set_text(settings.usm_context, "cn1027");
  settings.usm_password_mode = kPasswordAdvanced;
  settings.usm_count = 1;
  set_text(settings.usm_users[0].user, "manager");
  settings.usm_users[0].security = 2;
  set_text(settings.usm_users[0].auth, build_config::kDefaultUsmAuthPassword);
  set_text(settings.usm_users[0].priv, build_config::kDefaultUsmPrivPassword);
  settings.usm_users[0].permission = 2;

  settings.manageable = 1;

  set_text(settings.ostra_power_fail, kOstraPowerFailDefault);
  set_text(settings.ostra_battery_low, kOstraBatteryLowDefault);

  settings.metrics_password_mode = kPasswordAdvanced;

  settings.event_level = kEventLevelDefault;
}

// Resets the live record with the current time; its vCenter list survives.
void Settings_Defaults() { Settings_Defaults(g_settings, std::time(nullptr)); }
