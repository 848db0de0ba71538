// The device pages: the values of their template variables (status summary,
// event log, settings pages and their list rows) and the handlers of their
// form posts, the five list editors included. Every value is escaped for the
// place where it lands: element text and attribute values as HTML, the
// texts inside the Func_Select(...) calls of an onclick attribute as a
// script string and then as HTML, the texts of the script lines as a script
// string. Numbers and the fixed markup of the rows are written as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "web/web_reply.h"

struct HttpConnection;
struct HttpRoute;
struct SettingsStore;

// Value callback of the device pages (DeviceValueCallback convention).
void DevicePage_Value(std::FILE* out, const char* name, int pair_count, const char* const* pairs);

// Form callback of the device pages (DeviceFormCallback convention). A post
// the authorisation table refuses to the session's level, for the page or
// for one of its fields, changes nothing and is answered kSystemRefusedAnswer.
void DevicePage_Form(HttpConnection* connection);

// The alarm list of source s (0-based) as the status page shows it: the
// texts of its set flags joined by commas, cut to 255 characters ending "...".
std::string DevicePage_AlarmList(int s);

// The display delay number shown by NOT_DELAY: 5 at start, 3 after the
// first log download.
int DevicePage_NotifyDelay();

// The settings store the forms save (null: the agent's own).
void DevicePage_UseStore(SettingsStore* store);

// What the handlers do beside changing settings. Filled with the agent's own
// operations; tests replace members to watch them. A null member does nothing.
struct DevicePageActions {
  void (*close_trap_sockets)();      // the trap port changed
  void (*close_snmp_sockets)();      // the SNMP port changed
  void (*refresh_usm_keys)();        // USM users or an uploaded file changed
  // Starts a test run in the background, never waiting for it; -1: it
  // could not start.
  int (*start_command)(const char* command_line, const char* capture_path);
};
DevicePageActions& DevicePage_Actions();

// Runs the fire drill of the installed settings (a power failure from every
// source) and returns its text report, empty when it could not be run; set
// by the agent, which owns the drill. Unset, the control page has no report.
using DrillReportRunner = std::string (*)();
void DevicePage_SetDrillRunner(DrillReportRunner runner);

// The settings download: the copy of agent.ini made for one level-0
// session, served once under /tempage/agent.ini and removed after sending
// or after a minute.
inline constexpr char kDownloadRoute[] = "/tempage/agent.ini";
inline constexpr std::uint32_t kDownloadLifetime = 60;  // seconds

// For the web server, before it sends a file: when the route asks for the
// settings download, opens the copy for a level-0 session (and removes its
// name, so nobody else can fetch it) and returns 1 with *file set, or
// returns 1 with *file null (nothing to send: the login page goes out
// instead). Returns 0 for every other route.
int DevicePage_OpenDownload(const HttpRoute& route, std::FILE** file);

// Removes a download copy older than a minute (from the periodic socket
// check; `now` is the agent's seconds counter).
void DevicePage_Tick(std::uint32_t now);

// The path of the current download copy ("" when none), for tests.
const char* DevicePage_DownloadPath();
