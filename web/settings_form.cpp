// Settings forms answered as failures when their save fails.

#include "web/settings_form.h"

#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "config/settings.h"
#include "eventlog/event_log.h"
#include "web/web_reply.h"

namespace {

// Undoes a settings form whose save or upload fails. SettingsForm_Save and SettingsForm_Failed
// only raise this one flag; SettingsForm_Run reads it after the handler returns, so the rollback
// also covers changes the handler makes after the failure.
bool g_failed = false;

}  // namespace

void SettingsForm_Run(SettingsStore& store, const std::function<void()>& handler) {
  auto before = std::make_unique<AgentSettings>(*store.record);
  const int version = store.file_version;
  g_failed = false;
  handler();
  if (g_failed) {
    *store.record = *before;
    // The version goes back together with the record, so the two still describe the same state.
    store.file_version = version;
    const std::string& reason = Settings_SaveError();
    const char* why = reason.empty() ? "unknown error" : reason.c_str();
    if (g_eventlog.Add)
      g_eventlog.Add("0.0.0.0", 3, "Can't write agent.ini (%s): the change from the web page was not applied.", why,
                     nullptr);
    WebReply_Set(std::string("Message: Title=Error\nBody=<font color=#F00000>The settings could not be saved (") + why +
                 "): nothing was changed.</font>\n");
  }
  g_failed = false;
  // The copy holds every setting, so it is wiped before its memory is freed.
  OPENSSL_cleanse(before.get(), sizeof *before);
}

int SettingsForm_Save(SettingsStore& store) {
  if (Settings_Save(store)) return 1;
  g_failed = true;
  return 0;
}

void SettingsForm_Failed() { g_failed = true; }
