// Posts arbitrary form fields to the device form handlers after a valid form
// token, as an account of each level. Input: byte 0 picks the page, byte 1
// the level (none, 0, 1, 2), byte 2 'M' for a multipart body (boundary "B",
// the token as its first part), anything else URL-encoded
// ("SYS_UCTOKEN=<token>&" first); the rest is the body. Commands are never
// run. Checks: the answer record stays consistent, list counts stay within
// their capacities, ports stay non-zero (but for an upload), a refused form
// ("Incorrect input!", "Access Denied") changes no setting and starts no
// command, a page the level may not post is always refused, a field the
// level may not post never changes anything, the event command stays a path
// the agent can start, and a download copy never lies under the web root.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "fuzz/form_body.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "web/access.h"
#include "web/device_page.h"
#include "web/form.h"
#include "web/session.h"
#include "web/system_page.h"
#include "web/web_server.h"

namespace {

const char* const kPages[] = {"hist_log",    "hist_config", "dev_config", "dev_isource", "dev_iforward",
                              "dev_control", "dev_snmpv1",  "dev_iaccess", "dev_snmpv3", "dev_iusm",
                              "sys_batch",   "dev_ivcenter", "debug",     "nothing"};

int g_started = 0;
int no_run(const char*, const char*) {
  ++g_started;
  return 0;
}

struct Setup {
  SettingsStore store;
  std::unique_ptr<HttpConnection> connection = std::make_unique<HttpConnection>();
  Setup() : store{&g_settings, Path_Tmp("fuzz_device_form.ini"), Path_Tmp("fuzz_device_form_tmp.ini"), 0} {
    Timer_Init();
    Fuzz_KeepListeners();
    DevicePage_UseStore(&store);
    DevicePage_Actions() = DevicePageActions{nullptr, nullptr, nullptr, no_run};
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
  Settings_ClearVcenter(g_settings);
  Timer_Queue() = TimerQueue{};
  Source_ResetAll();
  Shutdown_Reset();
  g_host.seconds = 1000;
  Session_Init();
  web_reply.client_family = 2;
  web_reply.client_addr = {127, 0, 0, 1};
  Session_Create(level >= 0 ? level : 0);
  const std::string token = Session_MakeToken(web_reply.client_addr.data());

  FuzzFormBody body = Fuzz_TokenBody(token, multipart, data, size);

  HttpConnection& c = *setup.connection;
  Fuzz_RoutePost(c, page, level, multipart, body);

  const std::string before = Settings_Format(g_settings);
  const std::string download_before = DevicePage_DownloadPath();
  g_started = 0;
  WebReply_Clear();
  DevicePage_Form(&c);
  c.body = nullptr;

  const bool refused = std::strcmp(web_reply.text, kSystemRefusedAnswer) == 0;
  if (!Access_PageAllows(level, page) && !refused) __builtin_trap();
  if (refused && (Settings_Format(g_settings) != before || g_started != 0 || download_before != DevicePage_DownloadPath()))
    __builtin_trap();
  // A level that may not post one of the fields got nothing changed.
  if (!Access_FormAllows(level, page) && (Settings_Format(g_settings) != before || g_started != 0)) __builtin_trap();

  if (web_reply.length != 0 && web_reply.length != std::strlen(web_reply.text) + 1) __builtin_trap();
  const AgentSettings& s = g_settings;
  if (s.source_count > kSourceCapacity || s.forward_count > kForwardCapacity ||
      s.snmp_access_count > kSnmpAccessCapacity || s.usm_count > kUsmCapacity || s.vcenter_count > kVcenterCapacity)
    __builtin_trap();
  // The floors of the runtime left stay in their ranges, from a form or an
  // upload alike.
  if (s.runtime_low_minutes > kRuntimeLowMinutesMax || s.charge_low_percent > kChargeLowPercentMax) __builtin_trap();
  // The event command is always one the agent can start without a shell
  // (an upload too: the reader refuses any other), and its level one of four.
  if (!Settings_IsEventCommand(std::string_view(s.event_command.data(), ::strnlen(s.event_command.data(), s.event_command.size()))) ||
      s.event_level > kEventLevelMax)
    __builtin_trap();
  // An uploaded file is taken as the settings file reader takes it; every
  // other form refuses numbers outside their values.
  if (std::strcmp(page, "sys_batch") != 0) {
    if (s.trap_port == 0 || s.snmp_port == 0 || s.shutdown_type > 2 || s.vm_type > 4) __builtin_trap();
    for (std::size_t i = 0; i < s.forward_count; ++i)
      if (s.forwards[i].port == 0) __builtin_trap();
  }
  if (std::strcmp(web_reply.text, kFormMarkupAnswer) == 0 && Settings_Format(g_settings) != before) __builtin_trap();
  if (std::strstr(DevicePage_DownloadPath(), "/httpd/")) __builtin_trap();
  DevicePage_Tick(g_host.seconds + kDownloadLifetime + 1);
  return 0;
}
