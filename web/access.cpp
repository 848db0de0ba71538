// The authorisation table of the web interface and its lookups.
#include "web/access.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "web/form.h"

namespace {

constexpr std::string_view kGenerated = "tempage";

// One row: a page, generated file or form (its name begins with `name`)
// and, when `field` is set, the fields (their names beginning with it) of
// a post to that page. `level` is the highest level number allowed.
struct AccessRow {
  std::string_view name;
  std::string_view field;
  int level;
};

// Read-only accounts (2) see the status, the event log and the language;
// device managers (1) also the control, shutdown and source, log settings
// and system information pages; everything else (the trap forwarding list
// too: a forwarded trap carries the card's community), and the
// sections of the shutdown page that hold the command file, the event
// command, the SNMP management switch and the virtual machines, is the
// administrator's (0).
constexpr AccessRow kTable[] = {
    {"login", {}, kAccessNoSession},
    {"logout", {}, 2},
    {"message", {}, kAccessNoSession},
    {"home", {}, 2},
    {"index", {}, 2},
    {"menu", {}, 2},
    {"hist_log", {}, 2},
    {"language", {}, 2},
    {"tempage/iframe_log", {}, 2},
    {"tempage/event_log", {}, 2},
    {"tempage/events", {}, 2},
    {"hist_config", {}, 1},
    {"dev_control", {}, 1},
    {"dev_isource", {}, 1},
    {"sys_info", {}, 1},
    {"dev_config", {}, 1},
    {"dev_config", "CFG_CMD_FILE", 0},
    {"dev_config", "CFG_CMD_BEFORE", 0},
    {"dev_config", "SUB_MAG", 0},
    {"dev_config", "CFG_MAG_EN", 0},
    {"dev_config", "SUB_VM", 0},
    {"dev_config", "SUB_TSH", 0},
    {"dev_config", "SUB_CLU_TSH", 0},
    {"dev_config", "CFG_VM_", 0},
    {"dev_config", "CFG_GS_EN", 0},
    {"dev_config", "CFG_EXIT_", 0},
    {"dev_config", "SUB_NOTIFY", 0},
    {"dev_config", "CFG_EVT_", 0},
    {"dev_drill", {}, 0},
    {"dev_forward", {}, 0},
    {"dev_iforward", {}, 0},
    {"dev_snmpv1", {}, 0},
    {"dev_iaccess", {}, 0},
    {"dev_snmpv3", {}, 0},
    {"dev_iusm", {}, 0},
    {"dev_ivcenter", {}, 0},
    {"sys_user", {}, 0},
    {"sys_web", {}, 0},
    {"sys_batch", {}, 0},
    {"debug", {}, 0},
};

bool separator(char c) { return c == '/' || c == '\\'; }

bool allows(int row_level, int level) {
  return row_level == kAccessNoSession || (level >= 0 && level <= row_level);
}

// True when a component of the path is the generated-files folder, in any
// letter case.
bool in_generated(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part.size() == kGenerated.size() &&
        std::equal(part.begin(), part.end(), kGenerated.begin(),
                   [](char a, char b) { return (a | 0x20) == b; }))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view Access_Name(std::string_view path) {
  std::size_t at = path.size();
  while (at > 0 && !separator(path[at - 1])) --at;
  std::string_view last = path.substr(at);
  if (!in_generated(path)) return last;
  // "tempage/<file>": the rows of the generated files carry the folder.
  if (at >= kGenerated.size() + 1) {
    std::string_view folder = path.substr(at - kGenerated.size() - 1, kGenerated.size() + 1);
    if (folder.substr(0, kGenerated.size()) == kGenerated) return path.substr(at - kGenerated.size() - 1);
  }
  return {};
}

bool Access_Guarded(std::string_view path) {
  return path.find(".asp") != std::string_view::npos || in_generated(path);
}

int Access_PageLevel(std::string_view path) {
  const std::string_view name = Access_Name(path);
  if (name.empty()) return 0;
  for (const AccessRow& row : kTable)
    if (row.field.empty() && name.starts_with(row.name)) return row.level;
  return 0;
}

bool Access_PageAllows(int level, std::string_view path) { return allows(Access_PageLevel(path), level); }

int Access_FieldLevel(std::string_view page, std::string_view field) {
  const std::string_view name = Access_Name(page);
  for (const AccessRow& row : kTable)
    if (!row.field.empty() && !name.empty() && name.starts_with(row.name) && field.starts_with(row.field))
      return row.level;
  return Access_PageLevel(page);
}

bool Access_FormAllows(int level, std::string_view page) {
  if (!Access_PageAllows(level, page)) return false;
  const int count = std::clamp(FormFieldCount, 0, kFormFieldMax);
  for (int k = 0; k < count; ++k) {
    const char* name = FormFields[static_cast<std::size_t>(k)].name;
    if (name && !allows(Access_FieldLevel(page, name), level)) return false;
  }
  return true;
}
