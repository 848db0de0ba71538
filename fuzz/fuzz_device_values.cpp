// Renders every device page variable over arbitrary settings texts. Input:
// an agent.ini text applied over the defaults, then every name of the
// vocabulary is rendered for the administrator. Checks: raw quotes,
// apostrophes, '<' and newlines appear only where the fixed markup of the
// rows (their data attributes) and script lines puts them, so no settings
// text can open an element, leave an attribute or end a script string.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "web/device_page.h"
#include "web/web_reply.h"

namespace {

struct Expect {
  const char* name;
  const char* unit;  // what one row or the whole output begins with; null: scalar
  int quotes;        // raw '"' per unit
  int apostrophes;   // raw '\'' per unit
  int newlines;      // per unit
};

constexpr Expect kLists[] = {
    {"CFG_SRC_LIST", "<tr align=center>", 20, 0, 1},
    {"CFG_VCENTER_LIST", "<tr align=center>", 22, 0, 1},
    {"FWD_TARGET_LIST", "<tr align=center>", 14, 0, 1},
    {"ACS_SOURCE_LIST", "<tr align=center>", 16, 0, 1},
    {"USM_USER_LIST", "<tr align=center>", 20, 0, 1},
    {"CFG_FUNC_LOAD", "", 0, 18, 2},
    {"FWD_FUNC_LOAD", "", 0, 2, 1},
    {"ACS_FUNC_LOAD", "", 0, 4, 1},
    {"USM_FUNC_LOAD", "", 0, 6, 1},
    {"SUM_SOURCE_LIST", "<SUM_SOURCE_IP>", 0, 0, 11},
};

constexpr const char* kScalars[] = {
    "SUM_TRAP_PORT", "SUM_SHUT_TYPE", "SUM_SOURCE_NUM", "CFG_PF_EN",      "CFG_OSD_SS",     "CFG_MSG_PERIOD",
    "CFG_CMD_FILE",  "CFG_CMD_BEFORE", "CFG_SRC_LOGICAL", "CFG_TRAP_PORT", "CFG_SNMP_PORT", "CFG_USM_CONTEXT",
    "CFG_MAG_EN",    "CFG_VM_HOST",   "CFG_VM_ACCOUNT", "CFG_VM_PASSWORD", "CFG_EXIT_DELAY", "NOT_DELAY"};

constexpr const char* kTags[] = {"<tr align=center>", "</tr>", "<td>", "</td>", "<a href=", "</a>", "<SUM_", "</SUM_"};

// An empty list is this one fixed row (with its column count).
bool no_entries_row(std::string_view text) {
  return text.starts_with("<tr><td colspan=") && text.ends_with(" class=muted>No entries</td></tr>\n") &&
         text.size() <= 60;
}

std::string render(const char* name) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&data, &size);
  DevicePage_Value(out, name, 0, nullptr);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void check_tags(std::string_view text) {
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    bool known = false;
    for (const char* tag : kTags) known = known || text.substr(at).starts_with(tag);
    if (!known) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Settings_Defaults(g_settings, 0);
  Settings_ClearVcenter(g_settings);
  int version = 0;
  Settings_ParseText(g_settings, version, std::string_view(reinterpret_cast<const char*>(data), size));
  Source_ResetAll();
  session_level = 0;  // the administrator's pages hold every value
  for (const Expect& e : kLists) {
    const std::string text = render(e.name);
    if (*e.unit && no_entries_row(text)) continue;
    check_tags(text);
    const int units = *e.unit ? count(text, e.unit) : 1;
    if (units == 0 && !text.empty()) __builtin_trap();
    if (count(text, "\"") != units * e.quotes || count(text, "'") != units * e.apostrophes ||
        count(text, "\n") != units * e.newlines)
      __builtin_trap();
  }
  for (const char* name : kScalars) {
    const std::string text = render(name);
    if (text.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
  }
  return 0;
}
