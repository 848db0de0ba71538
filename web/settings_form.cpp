// Settings forms: the settings before a post, put back unless it was
// accepted and saved, and the record of what an accepted post changed.

#include "web/settings_form.h"

#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "config/settings.h"
#include "eventlog/event_log.h"
#include "web/web_reply.h"
#include "web/wide_text.h"

namespace {

bool g_failed = false;
bool g_saved = false;

// "web account "admin"": the account of the level as it was named before
// the post (a post may rename it).
std::string account_text(const AgentSettings& before, int level) {
  if (level < 0 || static_cast<std::size_t>(level) >= kWebAccountCount) return "a web client without a session";
  char name[130] = {};
  Web_WideToBytes(before.web_accounts[static_cast<std::size_t>(level)].user.data(), name, sizeof name - 1);
  return std::string("web account \"") + name + "\"";
}

}  // namespace

void SettingsForm_Run(SettingsStore& store, int level, const std::function<void()>& handler) {
  auto before = std::make_unique<AgentSettings>(*store.record);
  const int version = store.file_version;
  g_failed = false;
  g_saved = false;
  handler();
  if (g_failed) {
    *store.record = *before;
    store.file_version = version;
    const std::string& reason = Settings_SaveError();
    const char* why = reason.empty() ? "unknown error" : reason.c_str();
    if (g_eventlog.Add)
      g_eventlog.Add("0.0.0.0", 3, "Can't write agent.ini (%s): the change from the web page was not applied.", why,
                     nullptr);
    WebReply_Set(std::string("Message: Title=Error\nBody=<font color=#F00000>The settings could not be saved (") + why +
                 "): nothing was changed.</font>\n");
  } else if (!g_saved) {
    // Refused, or a post that changes no setting: whatever the handler set
    // on its way to the refusal is taken back.
    *store.record = *before;
    store.file_version = version;
  } else {
    Settings_RecordChanges(*before, *store.record, WebReply_ClientText().c_str(), account_text(*before, level));
  }
  g_failed = false;
  g_saved = false;
  OPENSSL_cleanse(before.get(), sizeof *before);
}

int SettingsForm_Save(SettingsStore& store) {
  if (Settings_Save(store)) {
    g_saved = true;
    return 1;
  }
  g_failed = true;
  return 0;
}

void SettingsForm_Applied() { g_saved = true; }

void SettingsForm_Failed() { g_failed = true; }
