// The passwords a new installation makes for itself: random, URL-safe, of
// their own per account and user, listed in a root-only file, and written
// into agent.ini only once they are listed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "build_config.h"
#include "config/settings.h"
#include "tests/support/scratch.h"

namespace {

bool url_safe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

TEST(FirstPasswordsTest, RandomPasswordsAreUrlSafeAndDiffer) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 200; ++i) {
    std::string p = Settings_RandomPassword(kFirstPasswordLength);
    ASSERT_EQ(p.size(), kFirstPasswordLength);
    EXPECT_TRUE(url_safe(p)) << p;
    seen.insert(p);
    characters.insert(p.begin(), p.end());
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(characters.size(), 64u) << "every character of the alphabet is drawn";
  EXPECT_GE(kFirstPasswordLength, 12u);
}

// A missing agent.ini with a first-passwords file named: the record gets five
// passwords of its own, the listing names them (mode 0600) and agent.ini
// stores them; the listing reads back by account.
TEST(FirstPasswordsTest, ANewFileGetsPasswordsOfItsOwnListedBesideIt) {
  const std::string dir = Test_ScratchDir("first-passwords");
  auto record = std::make_unique<AgentSettings>();
  SettingsStore store{record.get(), dir + "/agent.ini", dir + "/upload.ini", 0, dir + "/" + kFirstPasswordsFile};
  ::unlink(store.ini_path.c_str());
  ::unlink(store.first_passwords_path.c_str());
  SettingsLoadNotes notes;
  ASSERT_EQ(Settings_Load(store, nullptr, &notes), kSettingsDefaulted);
  EXPECT_EQ(notes.first_passwords, 1);

  const std::string listing = Test_ReadFile(store.first_passwords_path);
  struct stat st {};
  ASSERT_EQ(::stat(store.first_passwords_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::set<std::string> passwords;
  for (std::size_t i = 0; i < kWebAccountCount; ++i) {
    const std::string web = narrow(record->web_accounts[i].password.data());
    const std::string user = narrow(record->web_accounts[i].user.data());
    EXPECT_NE(listing.find("Web account " + user + ": " + web + "\n"), std::string::npos) << listing;
    EXPECT_EQ(Settings_ListedWebPassword(store.first_passwords_path, i), web);
    passwords.insert(web);
  }
  const UsmUserEntry& usm = record->usm_users[0];
  EXPECT_NE(listing.find("SNMPv3 user: manager (authPriv, MD5 and DES)\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("SNMPv3 authentication password: " + std::string(usm.auth.data()) + "\n"), std::string::npos);
  EXPECT_NE(listing.find("SNMPv3 privacy password: " + std::string(usm.priv.data()) + "\n"), std::string::npos);
  EXPECT_NE(listing.find("SNMPv3 context: cn1027\n"), std::string::npos);
  const std::string token = record->metrics_token.data();
  EXPECT_EQ(token.size(), kMetricsTokenLength);
  EXPECT_TRUE(url_safe(token)) << token;
  EXPECT_NE(listing.find("Metrics bearer token: " + token + "\n"), std::string::npos) << listing;
  EXPECT_EQ(record->metrics_enable, 0) << "the metrics stay off until enabled";
  EXPECT_EQ(Test_ReadFile(store.ini_path).find(token), std::string::npos) << "stored enciphered";
  passwords.insert(usm.auth.data());
  passwords.insert(usm.priv.data());
  EXPECT_EQ(passwords.size(), 5u) << "one password each";
  for (const std::string& p : passwords) {
    EXPECT_EQ(p.size(), kFirstPasswordLength);
    EXPECT_TRUE(url_safe(p)) << p;
    EXPECT_NE(p, build_config::kDefaultWebPassword);
    EXPECT_NE(p, build_config::kDefaultUsmAuthPassword);
    EXPECT_NE(p, build_config::kDefaultUsmPrivPassword);
  }
  EXPECT_EQ(Settings_ListedWebPassword(store.first_passwords_path, kWebAccountCount), "");
  EXPECT_EQ(Settings_ListedWebPassword(dir + "/none.txt", 0), "");

  // agent.ini stores them enciphered, and they read back.
  const std::string ini = Test_ReadFile(store.ini_path);
  for (const std::string& p : passwords) EXPECT_EQ(ini.find(p), std::string::npos) << "stored enciphered";
  auto again = std::make_unique<AgentSettings>();
  SettingsStore reread{again.get(), store.ini_path, store.upload_path, 0, store.first_passwords_path};
  ASSERT_EQ(Settings_Load(reread, nullptr, &notes), kSettingsLoaded);
  EXPECT_EQ(notes.first_passwords, 0) << "an existing file keeps its passwords";
  EXPECT_EQ(Settings_Format(*again), Settings_Format(*record));
  EXPECT_EQ(Test_ReadFile(store.first_passwords_path), listing);

  // A damaged file with no good copy falls back to the defaults: they get new
  // passwords and a new listing too.
  ::unlink(Settings_LastGoodPath(store).c_str());
  ASSERT_TRUE(Test_WriteFile(store.ini_path, "[End]\n"));
  ASSERT_EQ(Settings_Load(reread, nullptr, &notes), kSettingsDamagedDefaults);
  EXPECT_EQ(notes.first_passwords, 1);
  EXPECT_NE(Test_ReadFile(store.first_passwords_path), listing);
  EXPECT_EQ(Settings_ListedWebPassword(store.first_passwords_path, 0), narrow(again->web_accounts[0].password.data()));
  ::unlink(notes.damaged_path.c_str());
}

// Passwords that cannot be listed are not kept, and neither are the
// defaults: the record holds passwords nobody knows, nothing writes agent.ini
// (a later change neither), and the next start makes and lists them again.
TEST(FirstPasswordsTest, PasswordsThatCannotBeListedLeaveNoAgentIni) {
  const std::string dir = Test_ScratchDir("first-passwords-unlisted");
  auto record = std::make_unique<AgentSettings>();
  const std::string listing = dir + "/" + kFirstPasswordsFile;
  ::rmdir(listing.c_str());
  ASSERT_EQ(::mkdir(listing.c_str(), 0700), 0) << "a directory where the listing goes";
  SettingsStore store{record.get(), dir + "/agent.ini", dir + "/upload.ini", 0, listing};
  ::unlink(store.ini_path.c_str());
  SettingsLoadNotes notes;
  EXPECT_EQ(Settings_Load(store, nullptr, &notes), kSettingsDefaulted);
  EXPECT_EQ(notes.first_passwords, -1);
  EXPECT_TRUE(store.passwords_unlisted);
  EXPECT_NE(::access(store.ini_path.c_str(), F_OK), 0);
  for (const auto& account : record->web_accounts) {
    EXPECT_NE(narrow(account.password.data()), build_config::kDefaultWebPassword);
    EXPECT_EQ(narrow(account.password.data()).size(), kFirstPasswordLength);
  }
  EXPECT_STRNE(record->usm_users[0].auth.data(), build_config::kDefaultUsmAuthPassword);
  EXPECT_STRNE(record->usm_users[0].priv.data(), build_config::kDefaultUsmPrivPassword);
  EXPECT_EQ(std::strlen(record->usm_users[0].priv.data()), kFirstPasswordLength);
  record->reactions[kReactionPowerFail].delay = 240;
  EXPECT_EQ(Settings_Save(store), 0) << "a later change writes nothing either";
  EXPECT_NE(::access(store.ini_path.c_str(), F_OK), 0);
  EXPECT_NE(::access(Settings_LastGoodPath(store).c_str(), F_OK), 0);

  // The next start, once the listing can be written, makes and lists them.
  ASSERT_EQ(::rmdir(listing.c_str()), 0);
  auto next = std::make_unique<AgentSettings>();
  SettingsStore again{next.get(), store.ini_path, store.upload_path, 0, listing};
  EXPECT_EQ(Settings_Load(again, nullptr, &notes), kSettingsDefaulted);
  EXPECT_EQ(notes.first_passwords, 1);
  EXPECT_FALSE(again.passwords_unlisted);
  EXPECT_EQ(Settings_ListedWebPassword(listing, 0), narrow(next->web_accounts[0].password.data()));
  EXPECT_EQ(::access(store.ini_path.c_str(), F_OK), 0);
  ::unlink(listing.c_str());
  ::unlink(store.ini_path.c_str());

  // Without a file named, the build's default passwords are written.
  store.first_passwords_path.clear();
  EXPECT_EQ(Settings_Load(store, nullptr, &notes), kSettingsDefaulted);
  EXPECT_EQ(notes.first_passwords, 0);
  EXPECT_EQ(narrow(record->web_accounts[0].password.data()), build_config::kDefaultWebPassword);
  EXPECT_STREQ(record->usm_users[0].auth.data(), build_config::kDefaultUsmAuthPassword);
  EXPECT_EQ(::access(store.ini_path.c_str(), F_OK), 0);
}

}  // namespace
