// The one mechanism of the settings forms: the record keeps a handler's
// changes only when the form saved, and an accepted change is recorded with
// the account, the client address and what changed.
#include "web/settings_form.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "eventlog/event_log.h"
#include "tests/support/scratch.h"
#include "web/web_reply.h"

namespace {

struct Logged {
  std::string source;
  int level;
  std::string text;
};
std::vector<Logged> g_logged;

void record_log(const char* source, int level, const char* message, ...) {
  va_list args;
  va_start(args, message);
  const std::string text = Test_FormatLogMessage(message, args);
  va_end(args);
  g_logged.push_back({source, level, text});
}

class SettingsFormTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = Test_ScratchDir("settings-form");
    Settings_Defaults(*record_, std::time(nullptr));
    Settings_ClearVcenter(*record_);
    store_ = SettingsStore{record_.get(), dir_ + "/agent.ini", dir_ + "/agent_tmp.ini", 0};
    web_reply.client_family = AF_INET6;
    web_reply.client_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    g_logged.clear();
    g_eventlog.Add = record_log;
  }
  void TearDown() override { g_eventlog.Add = nullptr; }

  std::string dir_;
  std::unique_ptr<AgentSettings> record_ = std::make_unique<AgentSettings>();
  SettingsStore store_{};
};

TEST_F(SettingsFormTest, AFormThatSavesNothingKeepsNothing) {
  const std::string before = Settings_Format(*record_);
  // Refused on the way: what the handler set is taken back.
  SettingsForm_Run(store_, 0, [&] {
    record_->login_lock = 0;
    record_->web_accounts[0].password[0] = L'x';
    record_->web_accounts[0].password[1] = L'\0';
    WebReply_Set("Message: Title=Error\nBody=refused\n");
  });
  EXPECT_EQ(Settings_Format(*record_), before);
  EXPECT_FALSE(std::filesystem::exists(store_.ini_path));
  EXPECT_STREQ(web_reply.text, "Message: Title=Error\nBody=refused\n");
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(SettingsFormTest, AFailedSaveKeepsNothingAndSaysWhy) {
  const std::string before = Settings_Format(*record_);
  store_.ini_path = dir_ + "/missing/agent.ini";
  SettingsForm_Run(store_, 0, [&] {
    record_->login_retry = 9;
    if (SettingsForm_Save(store_)) WebReply_Set("Message: saved\n");
  });
  EXPECT_EQ(Settings_Format(*record_), before);
  EXPECT_NE(std::string(web_reply.text).find("The settings could not be saved ("), std::string::npos);
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].level, 3);
}

TEST_F(SettingsFormTest, AnAcceptedChangeIsKeptAndRecordedWithTheAccountAndAddress) {
  const struct {
    int level;
    const char* who;
  } cases[] = {{0, "web account \"admin\""}, {1, "web account \"device\""}, {2, "web account \"user\""}};
  for (const auto& c : cases) {
    g_logged.clear();
    const std::uint16_t retry = static_cast<std::uint16_t>(record_->login_retry + 1);
    const std::string old_retry = std::to_string(record_->login_retry);
    SettingsForm_Run(store_, c.level, [&] {
      record_->login_retry = retry;
      record_->web_accounts[0].user[0] = L'A';  // renamed: the record names the account as it was
      SettingsForm_Save(store_);
    });
    EXPECT_EQ(record_->login_retry, retry) << c.who;
    ASSERT_EQ(g_logged.size(), 1u) << c.who;
    EXPECT_EQ(g_logged[0].source, "2001:db8::9");
    EXPECT_EQ(g_logged[0].level, 1);
    EXPECT_NE(g_logged[0].text.find(std::string("Settings changed by ") + c.who + " from 2001:db8::9: "),
              std::string::npos)
        << g_logged[0].text;
    EXPECT_NE(g_logged[0].text.find("[Web] Login Retry: " + old_retry + " -> " + std::to_string(retry)),
              std::string::npos)
        << g_logged[0].text;
    record_->web_accounts[0].user[0] = L'a';
    SettingsForm_Run(store_, 0, [&] { SettingsForm_Save(store_); });
  }
  // A save that changed nothing records nothing.
  g_logged.clear();
  SettingsForm_Run(store_, 0, [&] { SettingsForm_Save(store_); });
  EXPECT_TRUE(g_logged.empty());
}

}  // namespace
