// Posts arbitrary form fields to the login and system form handlers, after
// a valid form token, as an account of each level. Input: byte 0 picks the
// page, byte 1 the level (none, 0, 1, 2), byte 2 'M' for a multipart body
// (boundary "B", the token as its first part), anything else URL-encoded
// ("SYS_UCTOKEN=<token>&" first); the rest is the body. Checks: the answer
// record stays consistent, a post the level refuses leaves every setting
// as it was, the language stays one of the four, sessions keep levels 0..2.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "config/settings.h"
#include "core/timer_queue.h"
#include "fuzz/form_body.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "web/form.h"
#include "web/session.h"
#include "web/system_page.h"
#include "web/web_server.h"

namespace {

const char* const kPages[] = {"login", "sys_user", "sys_info", "sys_web", "language", "hist_log", "logout"};

struct Setup {
  SettingsStore store;
  std::unique_ptr<HttpConnection> connection = std::make_unique<HttpConnection>();
  Setup() : store{&g_settings, Path_Tmp("fuzz_system_form.ini"), Path_Tmp("fuzz_system_form_tmp.ini"), 0} {
    Timer_Init();
    Fuzz_KeepListeners();
    SystemPage_UseStore(&store);
    SystemPage_SetDeviceCallbacks(nullptr, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 3) return 0;
  const char* page = kPages[data[0] % std::size(kPages)];
  const int level = data[1] % 4 - 1;
  const bool multipart = data[2] == 'M';
  data += 3;
  size -= 3;

  Settings_Defaults(g_settings, 0);
  Timer_Queue() = TimerQueue{};
  g_host.seconds = 1000;
  Session_Init();
  web_reply.client_family = 2;
  web_reply.client_addr = {127, 0, 0, 1};
  Session_MakeChallenge(web_reply.client_addr.data());
  // The token of the poster's own session; none without a session.
  const char* made = level >= 0 && Session_Create(static_cast<std::uint8_t>(level))
                         ? Session_MakeToken(web_reply.client_addr.data())
                         : nullptr;
  const std::string token = made ? made : "";

  FuzzFormBody body = Fuzz_TokenBody(token, multipart, data, size);

  HttpConnection& c = *setup.connection;
  Fuzz_RoutePost(c, page, level, multipart, body);

  const std::string before = Settings_Format(g_settings);
  WebReply_Clear();
  SystemPage_Form(&c);
  c.body = nullptr;

  if (web_reply.length != 0 && web_reply.length != std::strlen(web_reply.text) + 1) __builtin_trap();
  if (!SystemPage_LevelAllows(level, page) &&
      (Settings_Format(g_settings) != before || std::strcmp(web_reply.text, kSystemRefusedAnswer) != 0))
    __builtin_trap();
  // Whatever the reason (the page or one of its fields), a refusal changes nothing.
  if (std::strcmp(web_reply.text, kSystemRefusedAnswer) == 0 && Settings_Format(g_settings) != before)
    __builtin_trap();
  if (g_settings.language > 3) __builtin_trap();
  for (int i = 0; i < kSessionSlots; ++i)
    if (Session_Table()[i].active && Session_Table()[i].level > 2) __builtin_trap();
  return 0;
}
