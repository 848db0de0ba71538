// agent.ini: the written form, load(save(x)) in every password mode, the
// migration of old versions, the reader's tolerance, the upload, and saves
// that are interrupted.
#include "config/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "crypto/crypto.h"
#include "tests/support/scratch.h"
#include "tests/support/settings_text.h"
#include "util/paths.h"

namespace {

// The stored forms, built from the cipher primitives directly.
std::string encoded_form(const std::string& plain) {
  // The buffer is made as large as Text_EncodedSize asks for, then cut to the length Text_Encode
  // returns. Without the cut, spare zero bytes could stay at the end and a search for this text in
  // a file would fail.
  std::string text(Text_EncodedSize(plain.size()), '\0');
  text.resize(g_crypto.Text_Encode(text.data(), text.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                                   plain.size()));
  return text;
}

// Builds the text expected for the Advanced mode: pad with zero bytes, encipher in place, then
// encode. Each 16-byte block is enciphered on its own from the password and the key alone, so the
// same password gives the same text and can be searched for in a saved file.
std::string advanced_form(const std::string& plain) {
  std::string padded = plain;
  // Rounds the size up to a whole number of blocks: 5 characters give (5+15)/16*16 = 16 bytes, 16
  // stay 16, and 17 need 32. An empty password stays empty, so no block is enciphered.
  padded.resize((plain.size() + 15) / 16 * 16, '\0');
  for (std::size_t i = 0; i < padded.size(); i += 16)
    g_crypto.Aes256_EncryptBlock(reinterpret_cast<std::uint8_t*>(padded.data() + i), build_config::kAesKey.data());
  return encoded_form(padded);
}

// A short password whose enciphered block holds a zero byte.
std::string password_with_zero_in_cipher() {
  // The loop has no upper bound and ends at the first hit. A 16-byte block holds a zero byte about
  // once in 16 tries, so a short count is enough. Such a password shows up code that treats
  // enciphered bytes as a C string and would stop at the zero.
  for (int i = 0;; ++i) {
    std::string candidate = "zero" + std::to_string(i);
    std::string block = candidate;
    block.resize(16, '\0');
    g_crypto.Aes256_EncryptBlock(reinterpret_cast<std::uint8_t*>(block.data()), build_config::kAesKey.data());
    if (block.find('\0') != std::string::npos) return candidate;
  }
}

// Replaces from left to right and steps over each inserted text, so a replacement that itself
// contains the search text is not replaced again. The search text must not be empty: it would
// match at every position and the loop would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// The strict comparison leaves room for the terminator, so a field of N elements takes at most N -
// 1 characters. A failed ASSERT returns from this helper alone: the field stays as it was, the
// test is marked failed and its caller goes on.
template <std::size_t N>
void put(std::array<wchar_t, N>& field, const std::wstring& text) {
  ASSERT_LT(text.size(), N);
  std::wcscpy(field.data(), text.c_str());
}

// Same rule for narrow fields, where the length is counted in bytes and not in characters.
template <std::size_t N>
void put(std::array<char, N>& field, const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::strcpy(field.data(), text.c_str());
}

// Decodes by the current LC_CTYPE, so a test that passes non-ASCII text has to select a UTF-8
// locale first. Text that cannot be decoded is cut at that point and no error is reported.
std::wstring wide(const char* text) {
  std::wstring out;
  std::mbstate_t state{};
  std::size_t n = std::strlen(text);
  const char* p = text;
  wchar_t wc;
  while (n > 0) {
    std::size_t k = std::mbrtowc(&wc, p, n, &state);
    // mbrtowc reports an invalid or incomplete sequence as (size_t)-1 or (size_t)-2. Both are
    // larger than n, so one comparison catches them before k is used to move the pointer.
    if (k == 0 || k > n) break;
    out.push_back(wc);
    p += k;
    n -= k;
  }
  return out;
}

// Repeats a pattern to exactly count characters.
template <typename String>
String repeated(const String& pattern, std::size_t count) {
  String out;
  // An empty pattern would never make the string longer, and the loop below would not end.
  if (pattern.empty()) return out;
  while (out.size() < count) out += pattern;
  // The last copy may overshoot and is cut here: "Auth0" repeated to 16 characters is three copies
  // plus an "A".
  out.resize(count);
  return out;
}

// Every stored field set away from its default and to its full width.
// Wide texts carry non-ASCII characters under a UTF-8 locale.
void fill_everything(AgentSettings& s, std::uint8_t mode, const std::string& zero_cipher) {
  std::memset(&s, 0, sizeof s);
  s.stop_service = 1;
  s.language = 3;
  put(s.install_date, L"12/31/2025");
  put(s.location, repeated(wide("Salle serveur \u00e9tage 2 "), 64));
  put(s.description, repeated(wide("\u6a5f\u623f UPS = A/B; "), 128));
  put(s.contactor, repeated(std::wstring(L"Ops "), 32));
  put(s.name, L"node-7");
  s.http_port = 8080;
  s.https_port = 8443;
  s.web_listeners = kWebListenHttps;
  s.web_refresh = 30;
  s.web_password_mode = mode;
  put(s.web_accounts[0].user, L"admin");
  put(s.web_accounts[0].password, L"abcdefghijklmnopq");  // 17 characters
  put(s.web_accounts[1].user, wide("op\u00e9rateur"));
  put(s.web_accounts[1].password, repeated(wide("p=\u00e9 s"), 32));
  put(s.web_accounts[2].user, repeated(std::wstring(L"u"), 32));
  put(s.web_accounts[2].password, wide(zero_cipher.c_str()));
  s.force_https = 0;
  s.login_lock = 0;
  s.login_retry = 9;
  s.lock_time = 33;
  s.shutdown_type = 2;
  for (std::size_t r = 0; r < kReactionCount; ++r) s.reactions[r] = {static_cast<std::uint8_t>(r % 2), static_cast<std::uint32_t>(1000 + r)};
  s.reactions[kReactionBypass].delay = 99999u;  // the longest delay a file may hold
  s.vm_enable = 1;
  s.vm_type = 4;
  put(s.vm_server, repeated(std::wstring(L"esx.example.org,"), 128));
  put(s.vm_account, L"root");
  s.vm_password_mode = mode;
  put(s.vm_password, repeated(std::wstring(L"VmPass!#"), 32));
  s.guest_enable = 0;
  s.exit_maintenance = 1;
  s.exit_delay = 65535;
  s.command_timeout = 86400;  // the longest bound a file may hold
  s.notify_enable = 0;
  s.notify_period = 0;
  s.command_enable = 1;
  s.command_before = 7;
  put(s.command_file, repeated(wide("/opt/t\u00e4sk/run.sh --now "), 255));
  s.trap_port = 1162;
  s.logical = 1;
  s.source_count = kSourceCapacity;
  for (std::size_t i = 0; i < kSourceCapacity; ++i) {
    put(s.sources[i].ip, i == 0 ? repeated(std::string("fe80::1:"), 51) : "10.0.0." + std::to_string(i));
    put(s.sources[i].community, repeated(std::string("c").append(std::to_string(i)), 16));
    put(s.sources[i].usm_user, "user" + std::to_string(i));
    s.sources[i].poll = i == 0 ? kPollMaxPeriod : static_cast<std::uint32_t>(i);
    s.sources[i].poll_port = static_cast<std::uint16_t>(i == 0 ? 65535 : 1000 + i);
  }
  s.poll_lost_shutdown = 1;
  s.runtime_low_minutes = kRuntimeLowMinutesMax;
  s.charge_low_percent = kChargeLowPercentMax;
  put(s.event_command, repeated(std::string("/opt/t\u00e4sk/notify "), 255));
  s.event_level = kEventLevelMax;
  s.forward_count = 255;
  for (std::size_t i = 0; i < kForwardCapacity; ++i) {
    put(s.forwards[i].ip, "192.168.1." + std::to_string(i));
    s.forwards[i].port = static_cast<std::uint16_t>(60000 + i);
  }
  s.snmp_port = 1161;
  s.snmp_access_count = 255;
  for (std::size_t i = 0; i < kSnmpAccessCapacity; ++i) {
    put(s.snmp_access[i].ip, "172.16.0." + std::to_string(i));
    put(s.snmp_access[i].community, "com" + std::to_string(i));
    s.snmp_access[i].permission = static_cast<std::uint8_t>(i % 3);
  }
  put(s.usm_context, repeated(std::string("ctx"), 16));
  s.usm_password_mode = mode;
  s.usm_count = kUsmCapacity;
  for (std::size_t i = 0; i < kUsmCapacity; ++i) {
    put(s.usm_users[i].user, "v3user" + std::to_string(i));
    s.usm_users[i].security = static_cast<std::uint8_t>(i % 3);
    put(s.usm_users[i].auth, repeated("Auth" + std::to_string(i), 16));
    put(s.usm_users[i].priv, i % 2 ? zero_cipher : "priv" + std::to_string(i));
    s.usm_users[i].permission = static_cast<std::uint8_t>(1 + i % 2);
  }
  s.vcenter_count = kVcenterCapacity;
  for (std::size_t i = 0; i < kVcenterCapacity; ++i) {
    VcenterEntry& v = s.vcenters[i];
    put(v.host, "vc" + std::to_string(i) + ".example.org");
    put(v.account, repeated(std::string("administrator@vsphere.local"), 32));
    put(v.password, repeated("Secret=" + std::to_string(i), 17 + i));  // 17 to 32 characters
    put(v.host_account, "root");
    put(v.host_password, zero_cipher);
    put(v.vm_list, repeated("vm-" + std::to_string(i) + ",", 4095));
  }
  s.manageable = 0;
  s.ostra_enable = 1;
  put(s.ostra_power_fail, repeated(std::string("PF "), 32));
  put(s.ostra_battery_low, "S Low");
  s.metrics_enable = 1;
  s.metrics_password_mode = mode;
  put(s.metrics_token, repeated(std::string("Tk-_9"), 64));
  put(s.metrics_allow, "10.0.0.0/8, fd00::/8 192.168.1.5");
}

// Gives each test a record and a store of its own in a scratch directory, so agent.ini can be
// damaged, removed or rewritten without touching the installation's files. The store names no
// first-passwords file, so new records carry the build's default passwords, which several tests
// compare with.
class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    Crypto_Init();
    dir_ = Test_ScratchDir("settings_file");
    // Uploads get a directory of their own, which lets the import tests prove that no temporary
    // upload was left by checking that it is empty.
    std::filesystem::create_directories(dir_ + "/tmp");
    record_ = std::make_unique<AgentSettings>();
    // The store holds a plain pointer to the record, which record_ owns. A test that replaced
    // record_ would have to set the pointer again.
    store_ = SettingsStore{record_.get(), dir_ + "/agent.ini", dir_ + "/tmp/agent_tmp.ini", 0};
  }
  // The locale belongs to the whole process. Resetting it here also works after a failed ASSERT,
  // so a UTF-8 locale does not leak into the tests that follow.
  void TearDown() override { std::setlocale(LC_CTYPE, "C"); }

  // Loads the store's file into a fresh record.
  std::unique_ptr<AgentSettings> LoadFresh() {
    // Loads into separate memory, so a comparison with record_ shows what went through the file
    // and cannot pass because both sides are the same object.
    auto loaded = std::make_unique<AgentSettings>();
    SettingsStore other{loaded.get(), store_.ini_path, store_.upload_path, 0};
    EXPECT_EQ(Settings_Load(other), 1);
    return loaded;
  }

  // Reads text with no file involved. The defaults go in first because the parser changes just the
  // fields it finds a line for; a check on an unmentioned key therefore sees its default. The
  // version found in the text is dropped.
  std::unique_ptr<AgentSettings> Parsed(const std::string& text) {
    auto s = std::make_unique<AgentSettings>();
    Settings_Defaults(*s, 0);
    int version = 0;
    Settings_ParseText(*s, version, text);
    return s;
  }

  std::string dir_;
  std::unique_ptr<AgentSettings> record_;
  SettingsStore store_{};
};

TEST_F(SettingsFileTest, TheAgentStoreUsesTheInstallationFiles) {
  // Compares addresses: the store must point at the global record itself, since a copy would leave
  // the agent running on settings that loads and imports never reach.
  EXPECT_EQ(Settings_Store().record, &g_settings);
  EXPECT_EQ(Settings_Store().ini_path, Path_Install("agent.ini"));
  EXPECT_EQ(Settings_Store().upload_path, Path_Tmp("agent_tmp.ini"));
}

TEST_F(SettingsFileTest, DefaultFileMatchesTheFixture) {
  std::string expected = Test_ReadFile(std::string(HALVEX_SOURCE_DIR) + "/tests/config/data/default_agent.ini");
  ASSERT_FALSE(expected.empty());
  // The fixture holds placeholders because these values come from the build configuration. The
  // passwords go in as enciphered text, which also fixes Advanced as the default mode for the web
  // and USM groups.
  replace_all(expected, "@WEB_PASSWORD@", advanced_form(build_config::kDefaultWebPassword));
  replace_all(expected, "@AUTH_PASSWORD@", advanced_form(build_config::kDefaultUsmAuthPassword));
  replace_all(expected, "@PRIV_PASSWORD@", advanced_form(build_config::kDefaultUsmPrivPassword));
  replace_all(expected, "@COMMUNITY@", build_config::kDefaultCommunity);

  // tm_mon counts from 0 and tm_year from 1900, so this is 7 March 2026. Noon local time keeps the
  // date the same even if daylight saving moves the hour.
  struct tm date {};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 2;
  date.tm_mday = 7;
  date.tm_hour = 12;
  Settings_Defaults(*record_, std::mktime(&date));
  ASSERT_EQ(Settings_Save(store_), 1);
  EXPECT_EQ(Test_ReadFile(store_.ini_path), expected);

  struct stat st {};
  ASSERT_EQ(::stat(store_.ini_path.c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the mode must be exactly read and write for
  // the owner; the file holds passwords.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(store_.ini_path + ".tmp"));
}

TEST_F(SettingsFileTest, LoadOfSaveKeepsEveryFieldInAllThreeModes) {
  // Has to come before fill_everything, which decodes UTF-8 texts through wide(), and stays set
  // for the save and the load, which convert the wide fields.
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  std::string zero_cipher = password_with_zero_in_cipher();
  for (std::uint8_t mode : {kPasswordPlain, kPasswordEncoded, kPasswordAdvanced}) {
    fill_everything(*record_, mode, zero_cipher);
    ASSERT_EQ(Settings_Save(store_), 1);
    std::unique_ptr<AgentSettings> loaded = LoadFresh();
    // The written form holds every stored field, so equal files mean equal records.
    EXPECT_EQ(Settings_Format(*loaded), Settings_Format(*record_)) << "mode " << int(mode);
    // Equal written forms are not enough for passwords: if the writer cut one, the cut text would
    // load and be written the same way again, and both forms would match. The fields are therefore
    // compared directly too.
    for (std::size_t i = 0; i < kWebAccountCount; ++i)
      EXPECT_EQ(std::wstring(loaded->web_accounts[i].password.data()),
                std::wstring(record_->web_accounts[i].password.data()))
          << "mode " << int(mode) << " account " << i;
    EXPECT_EQ(std::wstring(loaded->vm_password.data()), std::wstring(record_->vm_password.data()));
    // Entry 15 holds the 32-character password, the longest of the list.
    EXPECT_STREQ(loaded->vcenters[15].password.data(), record_->vcenters[15].password.data());
    EXPECT_STREQ(loaded->vcenters[0].host_password.data(), zero_cipher.c_str());
    EXPECT_STREQ(loaded->usm_users[1].priv.data(), zero_cipher.c_str());
    EXPECT_EQ(std::string(loaded->vcenters[3].vm_list.data()).size(), 4095u);
    EXPECT_EQ(loaded->reactions[kReactionBypass].delay, 99999u);
    EXPECT_STREQ(loaded->metrics_token.data(), record_->metrics_token.data());
  }
}

TEST_F(SettingsFileTest, TheMetricsTokenIsStoredByItsMode) {
  std::unique_ptr<AgentSettings> plain =
      Parsed("[Metrics]\nEnable=yes\nPassword Encrypt=No\nToken=fleet-token\nAllow=127.0.0.1\n[End]\n");
  // "yes" in lower case is taken as a set flag, and with the mode No the token is read as it
  // stands.
  EXPECT_EQ(plain->metrics_enable, 1);
  EXPECT_STREQ(plain->metrics_token.data(), "fleet-token");
  EXPECT_STREQ(plain->metrics_allow.data(), "127.0.0.1");
  Settings_Defaults(*record_, 0);
  // Sets just the token and leaves the mode at its default, so the text below shows what a new
  // installation would store.
  Test_SetText(record_->metrics_token, "fleet-token");
  const std::string text = Settings_Format(*record_);
  EXPECT_EQ(text.find("fleet-token"), std::string::npos) << "enciphered by default";
  EXPECT_NE(text.find("[Metrics]\nEnable=No\nPassword Encrypt=Advanced\nToken="), std::string::npos) << text;
  EXPECT_EQ(Parsed("[Metrics]\nEnable=Yes\n[End]\n")->metrics_password_mode, kPasswordAdvanced)
      << "a file without the mode line reads the token as the default mode";
}

TEST_F(SettingsFileTest, WebPasswordsOf17To32CharactersRoundTrip) {
  for (std::uint8_t mode : {kPasswordPlain, kPasswordEncoded, kPasswordAdvanced}) {
    // Lengths from 17 to 32 all need a second cipher block in the Advanced mode. Length 32 has no
    // padding, so the reader must find the end of the password without a zero byte in the last
    // block.
    for (std::size_t length = 17; length <= 32; ++length) {
      Settings_Defaults(*record_, 0);
      record_->web_password_mode = mode;
      put(record_->web_accounts[0].password, repeated(std::wstring(L"Pw9+/."), length));
      ASSERT_EQ(Settings_Save(store_), 1);
      std::unique_ptr<AgentSettings> loaded = LoadFresh();
      EXPECT_EQ(std::wstring(loaded->web_accounts[0].password.data()).size(), length) << "mode " << int(mode);
      EXPECT_EQ(std::wstring(loaded->web_accounts[0].password.data()),
                std::wstring(record_->web_accounts[0].password.data()))
          << "mode " << int(mode) << " length " << length;
    }
  }
}

TEST_F(SettingsFileTest, PasswordLinesUseTheModeOfTheirGroup) {
  Settings_Defaults(*record_, 0);
  record_->web_password_mode = kPasswordPlain;
  record_->vm_password_mode = kPasswordEncoded;
  record_->usm_password_mode = 7;  // not a mode: neither the mode line nor the passwords are written
  put(record_->vm_password, L"vmpw");
  std::string text = Settings_Format(*record_);
  EXPECT_NE(text.find("Password0=" + std::string(build_config::kDefaultWebPassword) + "\n"), std::string::npos);
  // The mode line and the password line are searched for as one string, so the mode must stand
  // directly before the password it describes. "Yes" names the encoded mode.
  EXPECT_NE(text.find("Password Encrypt=Yes\nVM Password=" + encoded_form("vmpw") + "\n"), std::string::npos);
  // One unbroken search string proves what is absent: a mode line would stand between the header
  // or the context and the count, and password lines would break the run from User1 to
  // Permission1.
  EXPECT_NE(text.find("[USM]\nContext Name=cn1027\nNumber=1\nUser1=manager\nSecurity1=2\nPermission1=2\n"),
            std::string::npos)
      << text;
}

TEST_F(SettingsFileTest, LineBreaksInTextsCannotPlantSettings) {
  Settings_Defaults(*record_, 0);
  // Written as it stands, the line feed would end the Location line, and the rest would be read
  // back as a section header and a command to run.
  put(record_->location, L"room\n[Reaction]\nExecute Command File=/bin/evil\r");
  ASSERT_EQ(Settings_Save(store_), 1);
  std::unique_ptr<AgentSettings> loaded = LoadFresh();
  EXPECT_EQ(loaded->command_file[0], L'\0');
  // Each line break turns into one space, so the text keeps its length and its other characters.
  EXPECT_EQ(std::wstring(loaded->location.data()), L"room [Reaction] Execute Command File=/bin/evil ");
}

TEST_F(SettingsFileTest, CountsAboveTheCapacityAreNeverFollowed) {
  Settings_Defaults(*record_, 0);
  // Each count claims more entries than its array has. Following them would read past the end of
  // the record, so the writer has to limit the loop as well as the Number= line.
  record_->source_count = 200;
  record_->usm_count = 99;
  record_->vcenter_count = 1000;
  std::string text = Settings_Format(*record_);
  EXPECT_NE(text.find("[Source IP]\nListen Port=162\nLogical=0\nNumber=32\n"), std::string::npos);
  EXPECT_NE(text.find("USM User32="), std::string::npos);
  EXPECT_EQ(text.find("USM User33="), std::string::npos);
  // The defaults hold a single SNMP access entry, so a Permission32 line can come only from the
  // USM list, whose count of 99 is cut to 32.
  EXPECT_NE(text.find("Permission32="), std::string::npos);
  EXPECT_NE(text.find("[vCenter]\nNumber=16\n"), std::string::npos);
}

// Follows a version 3 file through a load: values are read by the modes the file names, then
// changed to the newer rules, and the result is written back as version 7.
TEST_F(SettingsFileTest, MigratesAVersion3FileAndRewritesIt) {
  ASSERT_TRUE(Test_WriteFile(store_.ini_path,
                             "[Format]\nVersion=3\n"
                             "[Web]\nPassword Encrypt=Yes\nUser0=boss\nPassword0=" + encoded_form("webpw") + "\n"
                             "Enable Login Lock=Disable\nLogin Retry=1\nLocak Time=2\n"
                             "[Shutdown]\nPassword Encrypt=No\nVM Password=vm secret\n"
                             "[USM]\nPassword Encrypt=Yes\nNumber=1\nUser1=u\nAuth1=" + encoded_form("authpass\n") +
                                 "\nPriv1=" + encoded_form("privpass") + "\n"
                             "[Ostra]\nEnable=Yes\nPowerFail=mine\nBatteryLow=mine too\n"
                             "[End]\n"));
  ASSERT_EQ(Settings_Load(store_), 1);
  // The store keeps the version that was read, although the file on disk already names 7.
  EXPECT_EQ(store_.file_version, 3);
  AgentSettings& s = *record_;
  // The file said Disable, 1 and 2. For this version the three login lock values are replaced by
  // 1, 5 and 10, whatever the file holds.
  EXPECT_EQ(s.login_lock, 1);
  EXPECT_EQ(s.login_retry, 5);
  EXPECT_EQ(s.lock_time, 10);
  EXPECT_EQ(s.web_password_mode, kPasswordEncoded) << "the web mode changes only for version 1 and below";
  EXPECT_EQ(s.vm_password_mode, kPasswordAdvanced);
  EXPECT_EQ(s.usm_password_mode, kPasswordAdvanced);
  EXPECT_EQ(s.ostra_enable, 0u);
  EXPECT_STREQ(s.ostra_power_fail.data(), "S Mainsfailure");
  EXPECT_STREQ(s.ostra_battery_low.data(), "S Ua Low");
  // The passwords must be decoded by the old mode before the mode changes. Were the groups
  // switched to Advanced first, "vm secret" would be deciphered as if it were stored enciphered
  // and be lost.
  EXPECT_EQ(std::wstring(s.web_accounts[0].password.data()), L"webpw");
  EXPECT_EQ(std::wstring(s.vm_password.data()), L"vm secret");
  EXPECT_STREQ(s.usm_users[0].auth.data(), "authpass") << "a final line feed is removed";
  EXPECT_STREQ(s.usm_users[0].priv.data(), "privpass");

  std::string rewritten = Test_ReadFile(store_.ini_path);
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // the new version.
  EXPECT_EQ(rewritten.rfind("[Format]\nVersion=7\n", 0), 0u);
  EXPECT_NE(rewritten.find("VM Password=" + advanced_form("vm secret") + "\n"), std::string::npos);
  EXPECT_NE(rewritten.find("Auth1=" + advanced_form("authpass") + "\n"), std::string::npos);
  EXPECT_NE(rewritten.find("Password0=" + encoded_form("webpw") + "\n"), std::string::npos);
  // A second load sees version 7 and must change nothing. Otherwise the values replaced during
  // migration would be reset at each start, over what the user had set since.
  std::unique_ptr<AgentSettings> again = LoadFresh();
  EXPECT_EQ(Settings_Format(*again), Settings_Format(s));
}

TEST_F(SettingsFileTest, Version1WebModeBecomesAdvanced) {
  // The counterpart of the version 3 case, where the web mode was kept: at version 1 even a plain
  // mode is replaced.
  ASSERT_TRUE(Test_WriteFile(store_.ini_path, "[Format]\nVersion=1\n[Web]\nPassword Encrypt=No\n[End]\n"));
  Settings_Load(store_);
  EXPECT_EQ(record_->web_password_mode, kPasswordAdvanced);
}

TEST_F(SettingsFileTest, CurrentFileIsNotRewritten) {
  // The leading remark belongs to no field, so rewriting from the record would drop it. Equal
  // bytes after the load therefore prove that the file was left alone.
  std::string text = "; kept because the file is not rewritten\n[Format]\nVersion=7\n[Web]\nHTTP Port=81\n[End]\n";
  ASSERT_TRUE(Test_WriteFile(store_.ini_path, text));
  ASSERT_EQ(Settings_Load(store_), 1);
  EXPECT_EQ(record_->http_port, 81);
  EXPECT_EQ(Test_ReadFile(store_.ini_path), text);
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndANewFile) {
  EXPECT_EQ(Settings_Load(store_), 0);
  // The defaults open with one access entry; the reader tests rely on this count when they refuse
  // entries that come before Number=.
  EXPECT_EQ(record_->snmp_access_count, 1);
  EXPECT_STREQ(record_->usm_users[0].user.data(), "manager");
  std::string text = Test_ReadFile(store_.ini_path);
  EXPECT_EQ(text, Settings_Format(*record_));
  struct stat st {};
  ASSERT_EQ(::stat(store_.ini_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SettingsFileTest, AWholeFileNamesItsVersionAndEnds) {
  const struct {
    const char* text;
    bool whole;
  } cases[] = {
      {"[Format]\nVersion=7\n[End]\n", true},
      {"; note\n[Format]\nRestart=No\nVersion=7\n[Web]\nHTTP Port=81\n[End]", true},
      {"", false},
      {"[End]\n", false},
      {"Version=7\n[End]\n", false},                          // no [Format] section
      {"[Format]\nRestart=No\n[End]\n", false},               // no version
      {"[Format]\nVersion=7\n[Web]\nHTTP Port=81\n", false},  // cut before [End]
      {"[Format]\n[Web]\nVersion=7\n[End]\n", false},         // version in another section
      {"\x01\x9f[Format\xff\n", false},
  };
  // Whole means a Version= line inside [Format] and a closing [End]. The final line feed is
  // optional and remarks may come first, but a version under another header does not count.
  for (const auto& c : cases) EXPECT_EQ(Settings_IsWhole(c.text), c.whole) << c.text;
}

// A damaged file is renamed aside, never overwritten; the last good copy
// (or, without one, the defaults) is loaded and written as agent.ini.
TEST_F(SettingsFileTest, ADamagedFileIsKeptAsideAndTheLastGoodCopyLoaded) {
  Settings_Defaults(*record_, 0);
  record_->http_port = 8081;
  // Sets a list entry as well as a single value, so the recovered record is checked for both.
  record_->source_count = 1;
  std::strcpy(record_->sources[0].ip.data(), "192.0.2.7");
  ASSERT_EQ(Settings_Save(store_), 1);
  const std::string good = Test_ReadFile(store_.ini_path);
  // A successful save leaves the same bytes in the last good copy, which the loads below depend
  // on.
  EXPECT_EQ(Test_ReadFile(Settings_LastGoodPath(store_)), good);
  // Three kinds of damage: an empty file, one cut in half so that [End] is gone, and binary bytes.
  // The E is written as \x45 because a plain E after \x7f would be read as part of the same
  // hexadecimal escape.
  for (const std::string& damaged : {std::string(), good.substr(0, good.size() / 2), std::string("\x7f\x45LF\x02")}) {
    // Writes past Settings_Save on purpose, so the last good copy keeps the earlier text.
    ASSERT_TRUE(Test_WriteFile(store_.ini_path, damaged));
    auto fresh = std::make_unique<AgentSettings>();
    SettingsStore other{fresh.get(), store_.ini_path, store_.upload_path, 0};
    SettingsLoadNotes notes;
    EXPECT_EQ(Settings_Load(other, nullptr, &notes), kSettingsDamagedLastGood);
    const std::string& aside = notes.damaged_path;
    EXPECT_EQ(fresh->http_port, 8081);
    EXPECT_STREQ(fresh->sources[0].ip.data(), "192.0.2.7");
    EXPECT_EQ(Test_ReadFile(store_.ini_path), good);
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(Test_ReadFile(aside), damaged);
    ::unlink(aside.c_str());
  }

  ::unlink(Settings_LastGoodPath(store_).c_str());
  // This text ends properly but names no version, so it counts as damaged. With the last good copy
  // removed, the defaults are all that is left to load.
  ASSERT_TRUE(Test_WriteFile(store_.ini_path, "[End]\n"));
  auto fresh = std::make_unique<AgentSettings>();
  SettingsStore other{fresh.get(), store_.ini_path, store_.upload_path, 0};
  SettingsLoadNotes notes;
  EXPECT_EQ(Settings_Load(other, nullptr, &notes), kSettingsDamagedDefaults);
  // 80 is the default port. 8081 here would mean that the removed copy had still been used.
  EXPECT_EQ(fresh->http_port, 80);
  EXPECT_EQ(Test_ReadFile(notes.damaged_path), "[End]\n");
  EXPECT_EQ(Test_ReadFile(store_.ini_path), Settings_Format(*fresh));
}

// Keys a whole file lacks keep their defaults instead of zero.
TEST_F(SettingsFileTest, AKeyMissingFromAWholeFileTakesItsDefault) {
  ASSERT_TRUE(Test_WriteFile(store_.ini_path, "[Format]\nVersion=7\n[Web]\nHTTP Port=81\n[End]\n"));
  ASSERT_EQ(Settings_Load(store_), kSettingsLoaded);
  auto defaults = std::make_unique<AgentSettings>();
  Settings_Defaults(*defaults, 0);
  EXPECT_EQ(record_->http_port, 81);
  EXPECT_EQ(record_->https_port, defaults->https_port);
  EXPECT_EQ(record_->trap_port, defaults->trap_port);
  EXPECT_EQ(record_->reactions[0].delay, defaults->reactions[0].delay);
  EXPECT_EQ(std::wstring(record_->web_accounts[0].user.data()), std::wstring(defaults->web_accounts[0].user.data()));
  // Loading a whole file also makes it the last good copy, so a recovery copy exists before the
  // first save.
  EXPECT_EQ(Test_ReadFile(Settings_LastGoodPath(store_)), Test_ReadFile(store_.ini_path));
}

// Values that would mean "never" or wrap are not taken: the field keeps its
// default and the key is named.
TEST_F(SettingsFileTest, OutOfRangeValuesKeepTheirDefaultsAndAreNamed) {
  const struct {
    const char* text;
    const char* key;
  } cases[] = {
      {"[Shutdown]\nType=9\n", "Type (Shutdown)"},
      {"[Shutdown]\nPower Fail Delay=-1\n", "Power Fail Delay (Shutdown)"},
      {"[Shutdown]\nBypass Delay=100000\n", "Bypass Delay (Shutdown)"},
      {"[Shutdown]\nOverload Enable=Yes\nOverload Delay=0\n", "Overload Delay (Shutdown)"},
      {"[Shutdown]\nVM Type=5\n", "VM Type (Shutdown)"},
      {"[Source IP]\nListen Port=65536\n", "Listen Port (Source IP)"},
      {"[SNMP Server]\nListen Port=0\n", "Listen Port (SNMP Server)"},
      {"[Web]\nHTTP Port=http\n", "HTTP Port (Web)"},
      {"[Forward Trap]\nNumber=1\nIP1=192.0.2.1\nPort1=70000\n", "Port1 (Forward Trap)"},
      {"[Configuration]\nLanguage=4\n", "Language (Configuration)"},
      {"[Reaction]\nExecute Command Before=-5\n", "Execute Command Before (Reaction)"},
      {"[Source IP]\nRuntime Low Minutes=1441\n", "Runtime Low Minutes (Source IP)"},
      {"[Source IP]\nRuntime Low Minutes=-1\n", "Runtime Low Minutes (Source IP)"},
      {"[Source IP]\nCharge Low Percent=101\n", "Charge Low Percent (Source IP)"},
      {"[Source IP]\nCharge Low Percent=1000\n", "Charge Low Percent (Source IP)"},
      {"[Notify]\nEvent Level=4\n", "Event Level (Notify)"},
      {"[Notify]\nEvent Command=notify.mail\n", "Event Command (Notify)"},
      {"[Notify]\nEvent Command=/opt/a\tb\n", "Event Command (Notify)"},
  };
  auto defaults = std::make_unique<AgentSettings>();
  Settings_Defaults(*defaults, 0);
  for (const auto& c : cases) {
    auto s = std::make_unique<AgentSettings>();
    Settings_Defaults(*s, 0);
    int version = 0;
    std::vector<std::string> refused;
    Settings_ParseText(*s, version, c.text, &refused);
    EXPECT_EQ(refused, std::vector<std::string>{c.key}) << c.text;
    s->guest_enable = defaults->guest_enable;
    s->forward_count = 0;
    std::memset(s->forwards.data(), 0, sizeof s->forwards);
    s->reactions[kReactionOverload].enable = defaults->reactions[kReactionOverload].enable;
    EXPECT_EQ(Settings_Format(*s), Settings_Format(*defaults)) << c.text;
  }
  auto s = std::make_unique<AgentSettings>();
  int version = 0;
  std::vector<std::string> refused;
  Settings_ParseText(*s, version,
                     "[Source IP]\nListen Port=65535\nRuntime Low Minutes=15\nCharge Low Percent=40\n[Shutdown]\n"
                     "Power Fail Delay=99999\nType=2\n",
                     &refused);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(s->trap_port, 65535);
  EXPECT_EQ(s->runtime_low_minutes, 15);
  EXPECT_EQ(s->charge_low_percent, 40);
  EXPECT_EQ(s->reactions[kReactionPowerFail].delay, 99999u);
  EXPECT_EQ(s->shutdown_type, 2);
}

TEST_F(SettingsFileTest, ReaderTolerance) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const AgentSettings&)> check;
  } cases[] = {
      {"unknown header keeps the section", "[Web]\nHTTP Port=81\n[Bogus]\nHTTPS Port=444\n[End]\n",
       [](const AgentSettings& s) { EXPECT_EQ(s.https_port, 444); }},
      {"header without bracket is ignored", "[Web]\n[Shutdown\nHTTP Port=82\n",
       [](const AgentSettings& s) { EXPECT_EQ(s.http_port, 82); }},
      {"lines after End are not read", "[Web]\nHTTP Port=81\n[End]\nHTTP Port=99\n[Web]\nHTTPS Port=1\n",
       [](const AgentSettings& s) {
         EXPECT_EQ(s.http_port, 81);
         EXPECT_EQ(s.https_port, 443);
       }},
      {"flags read Yes in any case", "[Web]\nEnable HTTPS=yes\nEnable HTTP=No\nForce HTTPS=YES\n[Shutdown]\nPower Fail Enable=yEs\n",
       [](const AgentSettings& s) {
         // HTTP and HTTPS are separate keys that share one field. Turning HTTP off while HTTPS is
         // on must leave the HTTPS value alone.
         EXPECT_EQ(s.web_listeners, kWebListenHttps);
         EXPECT_EQ(s.force_https, 1u);
         EXPECT_EQ(s.reactions[kReactionPowerFail].enable, 1u);
       }},
      {"source entry 40 ignored, entry 2 under a count of 1 stored",
       "[Source IP]\nNumber=1\nIP1=10.0.0.1\nIP2=10.0.0.2\nIP40=10.0.0.40\nIP0=10.0.0.0\n",
       [](const AgentSettings& s) {
         // The source list takes an entry above its count as long as it fits the array, unlike the
         // forward and access lists below. Entries are numbered from 1, so IP0 and IP40 fall
         // outside the 32 places and must not touch any of them.
         EXPECT_EQ(s.source_count, 1);
         EXPECT_STREQ(s.sources[0].ip.data(), "10.0.0.1");
         EXPECT_STREQ(s.sources[1].ip.data(), "10.0.0.2");
         for (std::size_t i = 2; i < kSourceCapacity; ++i) EXPECT_EQ(s.sources[i].ip[0], '\0');
       }},
      {"source count above the capacity is clamped", "[Source IP]\nNumber=200\n",
       [](const AgentSettings& s) { EXPECT_EQ(s.source_count, kSourceCapacity); }},
      {"counts are compared before they are narrowed to their field",
       "[Source IP]\nNumber=260\n[Forward Trap]\nNumber=300\n[USM]\nNumber=288\n[vCenter]\nNumber=4294967297\n",
       [](const AgentSettings& s) {
         // Cut to 8 bits, 260 would become 4, 300 would become 44 and 288 would become 32, and
         // 4294967297 cut to 32 bits would become 1. All four would pass for valid counts, so the
         // comparison has to use the full number.
         EXPECT_EQ(s.source_count, kSourceCapacity);
         EXPECT_EQ(s.forward_count, kForwardCapacity);
         // USM and vCenter counts above the capacity are ignored and not clamped, so the defaults
         // of 1 and 0 stay.
         EXPECT_EQ(s.usm_count, 1);
         EXPECT_EQ(s.vcenter_count, 0u);
       }},
      {"list entries above Number= refused", "[Forward Trap]\nNumber=1\nIP1=a\nIP2=b\nPort1=7\nPort2=8\n",
       [](const AgentSettings& s) {
         EXPECT_STREQ(s.forwards[0].ip.data(), "a");
         EXPECT_EQ(s.forwards[0].port, 7);
         EXPECT_EQ(s.forwards[1].ip[0], '\0');
         EXPECT_EQ(s.forwards[1].port, 0);
       }},
      {"entries before Number= refused", "[SNMP Server]\nIP2=x\nNumber=2\nIP2=y\nPermission3=1\n",
       [](const AgentSettings& s) {
         // When IP2=x is read the count is still the default 1, so the entry is refused. Number=2
         // then opens it for "y", while Permission3 stays above the count.
         EXPECT_STREQ(s.snmp_access[1].ip.data(), "y");
         EXPECT_EQ(s.snmp_access[2].permission, 0);
       }},
      {"USM count above 32 and vCenter count above 16 ignored",
       "[USM]\nNumber=33\n[vCenter]\nNumber=17\n[USM]\nNumber=300\n",
       [](const AgentSettings& s) {
         EXPECT_EQ(s.usm_count, 1);
         EXPECT_EQ(s.vcenter_count, 0u);
       }},
      {"lock time only under its own key", "[Web]\nLock Time=99\nLocak Time=7\nLocak Time 8\n",
       [](const AgentSettings& s) { EXPECT_EQ(s.lock_time, 7); }},
      {"comments, CRLF and texts cut to their width",
       ";HTTP Port=1\r\n[Web]\r\n;HTTP Port=2\r\nHTTP Port=83\r\n[USM]\r\nContext Name=abcdefghijklmnopqrstuvwxyz\r\n",
       [](const AgentSettings& s) {
         // Remarks are skipped before and inside a section, and the carriage return is dropped;
         // left in, it would spoil the header match and end up in text values.
         EXPECT_EQ(s.http_port, 83);
         EXPECT_STREQ(s.usm_context.data(), "abcdefghijklmnop");
       }},
      {"numbers: checked ones out of range keep their defaults, others keep their low bits",
       "[Web]\nHTTP Port=abc\nHTTPS Port=65537\nWeb Refresh=-1\n[Shutdown]\nPower Fail Delay=-1\n",
       [](const AgentSettings& s) {
         // Ports and delays are checked, so "abc", 65537 and -1 leave 80, 443 and 300. The refresh
         // time is not checked: -1 is stored by its low 16 bits as 65535.
         EXPECT_EQ(s.http_port, 80);
         EXPECT_EQ(s.https_port, 443);
         EXPECT_EQ(s.web_refresh, 65535);
         EXPECT_EQ(s.reactions[kReactionPowerFail].delay, 300u);
       }},
      {"value after the first equals sign; web accounts from 0 to 2",
       "[Web]\nPassword Encrypt=No\nUser3=x\nUser2=a=b\nPassword0==pw=\nPassword1\n",
       [](const AgentSettings& s) {
         // The key ends at the first equals sign and later ones belong to the value, so
         // "Password0==pw=" gives "=pw=". User3 is one past the last account and is dropped.
         EXPECT_EQ(std::wstring(s.web_accounts[2].user.data()), L"a=b");
         EXPECT_EQ(std::wstring(s.web_accounts[0].password.data()), L"=pw=");
         EXPECT_EQ(std::wstring(s.web_accounts[1].password.data()), wide(build_config::kDefaultWebPassword))
             << "a line without = is ignored";
       }},
      {"undecodable passwords are empty", "[Web]\nPassword Encrypt=Advanced\nPassword0=abc\nPassword1=ab!d\n",
       [](const AgentSettings& s) {
         // The field becomes empty; it keeps neither the default password nor the raw text of the
         // line.
         EXPECT_EQ(s.web_accounts[0].password[0], L'\0');
         EXPECT_EQ(s.web_accounts[1].password[0], L'\0');
       }},
      {"guest enable is set before reading", "[Shutdown]\nType=1\n",
       [](const AgentSettings& s) { EXPECT_EQ(s.guest_enable, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AgentSettings> s = Parsed(c.text);
    c.check(*s);
  }
  int version = 0;
  auto s = std::make_unique<AgentSettings>();
  Settings_ParseText(*s, version, "[Format]\nVersion=5\n");
  EXPECT_EQ(version, 5);
  Settings_ParseText(*s, version, "[Web]\n[End]\n");
  EXPECT_EQ(version, 5) << "a file without Version= keeps the earlier value";
}

TEST_F(SettingsFileTest, ImportWithoutEndChangesNothing) {
  Settings_Defaults(*record_, 0);
  ASSERT_EQ(Settings_Save(store_), 1);
  std::string before = Test_ReadFile(store_.ini_path);
  // Every line is acceptable by itself; the missing [End] alone marks the upload as cut off, and
  // nothing of it may be applied.
  std::string upload = "[Format]\nVersion=7\n[Web]\nHTTP Port=1\n[Ostra]\nEnable=Yes\n";
  EXPECT_EQ(Settings_Import(store_, upload.data(), upload.size()), 0);
  EXPECT_EQ(record_->http_port, 80);
  EXPECT_EQ(Settings_Format(*record_), before);
  EXPECT_EQ(Test_ReadFile(store_.ini_path), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
}

TEST_F(SettingsFileTest, ImportAppliesACompleteFileAndKeepsMissingKeys) {
  Settings_Defaults(*record_, 0);
  // The upload names no version, and the parser then keeps the earlier value. With 7 here it is
  // treated as a current file and not as an old one to migrate.
  store_.file_version = 7;
  ASSERT_EQ(Settings_Save(store_), 1);
  // An upload needs [End] but no [Format] section, so a few lines are enough to change a few
  // settings. The line ends are CRLF, as a form or an editor may send them.
  std::string upload = "[Web]\r\nHTTP Port=8081\r\n[Source IP]\r\nNumber=1\r\nIP1=10.1.1.1\r\n[End]\r\n";
  EXPECT_EQ(Settings_Import(store_, upload.data(), upload.size()), 1);
  EXPECT_EQ(record_->http_port, 8081);
  EXPECT_EQ(record_->https_port, 443);
  EXPECT_EQ(record_->source_count, 1);
  EXPECT_EQ(record_->ostra_enable, 0u);
  EXPECT_EQ(Test_ReadFile(store_.ini_path), Settings_Format(*record_));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/tmp"));
}

TEST_F(SettingsFileTest, ImportFailsWhenTheUploadCannotBeStored) {
  Settings_Defaults(*record_, 0);
  store_.upload_path = dir_ + "/no/such/dir/agent_tmp.ini";
  std::string upload = "[Web]\nHTTP Port=1\n[End]\n";
  // Keeps whatever the failure prints out of the test's own output.
  testing::internal::CaptureStdout();
  // -1 means that storing failed, while 0 in the incomplete case means that the text itself was
  // refused.
  EXPECT_EQ(Settings_Import(store_, upload.data(), upload.size()), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Settings_SaveError(), "No such file or directory");
  EXPECT_EQ(record_->http_port, 80);
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFile) {
  Settings_Defaults(*record_, 0);
  ASSERT_EQ(Settings_Save(store_), 1);
  std::string before = Test_ReadFile(store_.ini_path);
  // The temporary file cannot be created: a directory holds its name.
  std::filesystem::create_directory(store_.ini_path + ".tmp");
  // Changes the record so that its written form differs from the file; otherwise a save that went
  // through would look the same as one that failed.
  record_->http_port = 1;
  EXPECT_EQ(Settings_Save(store_), 0);
  EXPECT_EQ(Settings_SaveError(), "Is a directory");
  EXPECT_EQ(Test_ReadFile(store_.ini_path), before);
  // An upload that agent.ini cannot take is not applied either.
  record_->http_port = 80;
  const std::string upload = "[Web]\nHTTP Port=1\n[End]\n";
  // Here the upload itself can be stored, but agent.ini cannot be replaced. The record must keep
  // port 80, or the running agent and its file would disagree.
  EXPECT_EQ(Settings_Import(store_, upload.data(), upload.size()), -1);
  EXPECT_EQ(record_->http_port, 80);
  EXPECT_EQ(Test_ReadFile(store_.ini_path), before);
  std::filesystem::remove(store_.ini_path + ".tmp");
  EXPECT_EQ(Settings_Save(store_), 1);
  // A successful save clears the text of the earlier failure, so an old message is not shown for a
  // later result.
  EXPECT_EQ(Settings_SaveError(), "");

  SettingsStore nowhere{record_.get(), dir_ + "/missing/agent.ini", store_.upload_path, 0};
  EXPECT_EQ(Settings_Save(nowhere), 0);
}

TEST_F(SettingsFileTest, KilledSaveLeavesTheOldOrTheNewFile) {
  ASSERT_TRUE(std::setlocale(LC_CTYPE, "C.UTF-8"));
  auto other = std::make_unique<AgentSettings>();
  fill_everything(*other, kPasswordAdvanced, "pw");
  Settings_Defaults(*record_, 0);
  // Both stores name the same agent.ini, so the child can switch it between a small and a large
  // text.
  SettingsStore big{other.get(), store_.ini_path, store_.upload_path, 0};
  const std::string small_text = Settings_Format(*record_);
  const std::string big_text = Settings_Format(*other);
  // A large text makes it more likely that the kill lands in the middle of a write. With a short
  // one the test could pass without having interrupted anything.
  ASSERT_GT(big_text.size(), 65536u);
  // Puts a whole file in place before the first child starts, since an early kill may come before
  // any save has finished.
  ASSERT_EQ(Settings_Save(store_), 1);

  for (int round = 0; round < 24; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed and never returns into the test framework, where it
      // would run the remaining tests a second time.
      for (;;) {
        Settings_Save(big);
        Settings_Save(store_);
      }
    }
    ::usleep(static_cast<useconds_t>(200 + round * 250));
    ::kill(child, SIGKILL);
    // waitpid comes before the file is read, so the child is gone and cannot replace the file
    // during the check. The delay before the kill grows from 200 to 5950 microseconds over the 24
    // rounds, to hit different points of a save.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string content = Test_ReadFile(store_.ini_path);
    // Either text is right, because the kill may come before or after the replacement. A mixture,
    // a cut text or an empty file would mean that agent.ini was written in place.
    EXPECT_TRUE(content == small_text || content == big_text)
        << "round " << round << ": " << content.size() << " bytes";
  }
  // A save after a crash replaces whatever temporary file the crash left.
  EXPECT_EQ(Settings_Save(store_), 1);
  EXPECT_EQ(Test_ReadFile(store_.ini_path), small_text);
  EXPECT_FALSE(std::filesystem::exists(store_.ini_path + ".tmp"));
}

TEST_F(SettingsFileTest, GlobalOperationsUseTheAgentRecord) {
  // The store is shared by the whole process, so its version is put back at the end for tests that
  // run later.
  int saved_version = Settings_Store().file_version;
  Settings_ParseLine(kSectionWeb, "Web Refresh=42");
  EXPECT_EQ(g_settings.web_refresh, 42);
  // The version goes to the store and not to the record, unlike the refresh time above.
  Settings_ParseLine(kSectionFormat, "Version=9");
  EXPECT_EQ(Settings_Store().file_version, 9);
  Settings_Store().file_version = saved_version;
}

}  // namespace
