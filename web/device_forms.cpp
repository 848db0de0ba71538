// Form posts of the device pages: the event log page and its settings, the
// device configuration, control, SNMP and batch pages, the debug page, and
// the five list editors. A handler works on a staged copy of the settings
// and commits it only when the whole form is accepted, so a refused form
// (markup in a text, a number outside its field's values) changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/command.h"
#include "core/command_runner.h"
#include "core/shutdown.h"
#include "core/timer_queue.h"
#include "eventlog/event_log.h"
#include "eventlog/event_view.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_receiver.h"
#include "util/escape.h"
#include "util/file_util.h"
#include "util/host_info.h"
#include "util/paths.h"
#include "web/access.h"
#include "web/device_page.h"
#include "web/form.h"
#include "web/http_request.h"
#include "web/session.h"
#include "web/settings_form.h"
#include "web/system_page.h"
#include "web/web_server.h"
#include "web/wide_text.h"

namespace device_page_detail {
extern int g_notify_delay;
}

namespace {

using device_page_detail::g_notify_delay;

// --- answers -----------------------------------------------------------

constexpr char kNotFound[] = "Message: Title=Error\nBody=<font color=#F00000>FIFO_GROUP_POST not found!</font>\n";
constexpr char kDateError[] =
    "Message: Redirect=/en/hist_log.asp\nTitle=Incorrect Date Format\nBody=<font color=#808000>The date format is not "
    "correct, please check it again.</font>\n";
constexpr char kLogPageDone[] = "OK: Redirect=/en/hist_log.asp";
constexpr char kLogSettingsUpdated[] =
    "Message: Redirect=/en/hist_config.asp\nTitle=Information\nBody=<font color=#008000>Update successful.</font>\n";
constexpr char kDeviceUpdated[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";
constexpr char kReactionWithoutDelay[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Error\nBody=<font color=#F00000>A ticked reaction needs a "
    "delay of at least one second: untick the reaction to disable it.</font>\n";
constexpr char kTestStarted[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Information\nBody=<font color=#008000>The test was started; "
    "the event log records how it ends.</font>\n";
constexpr char kTestNotStarted[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Error\nBody=<font color=#F00000>The test could not be "
    "started.</font>\n";
constexpr char kTestStillRuns[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Error\nBody=<font color=#F00000>The test was not started: "
    "an earlier test still runs.</font>\n";
constexpr char kPasswordAgain[] =
    "Message: Title=Error\nBody=<font color=#F00000>A changed server or account needs its password again: nothing "
    "was changed.</font>\n";
constexpr char kOptionLike[] =
    "Message: Title=Error\nBody=<font color=#F00000>A server or account may not begin with a dash (-): nothing was "
    "changed.</font>\n";
constexpr char kNotAnAddress[] =
    "Message: Title=Error\nBody=<font color=#F00000>The address must be an IPv4 or IPv6 address in figures, such as "
    "192.168.1.20 or 2001:db8::20 (host names are not looked up): nothing was changed.</font>\n";
constexpr char kSourceCommunityAgain[] =
    "Message: Title=Error\nBody=<font color=#F00000>A source whose address, poll port or user changes needs its "
    "community again: nothing was changed.</font>\n";
constexpr char kSourceUserAdmins[] =
    "Message: Title=Error\nBody=<font color=#F00000>Only the administrator may name the SNMPv3 user of a source or "
    "move a source that has one: nothing was changed.</font>\n";
constexpr char kNotAPath[] =
    "Message: Redirect=/en/device/dev_config.asp\nTitle=Error\nBody=<font color=#F00000>The event command must be "
    "the absolute path of a program (beginning with /), or empty: it runs without a shell, so it takes no "
    "arguments. Nothing was changed.</font>\n";
constexpr char kCommandSubmitted[] =
    "Message: Redirect=/en/device/dev_control.asp\nTitle=Information\nBody=<font color=#008000>Command "
    "submitted.</font>\n";
constexpr char kCountdownHeld[] =
    "Message: Redirect=/en/device/dev_control.asp\nTitle=Information\nBody=<font color=#008000>The countdown is on "
    "hold: the host stays up until the hold is released.</font>\n";
constexpr char kHoldReleased[] =
    "Message: Redirect=/en/device/dev_control.asp\nTitle=Information\nBody=<font color=#008000>The hold is released: "
    "the countdown goes on.</font>\n";
constexpr char kNothingToHold[] =
    "Message: Redirect=/en/device/dev_control.asp\nTitle=Error\nBody=<font color=#F00000>No countdown runs: there is "
    "nothing to hold. A countdown that starts later runs unless it is held then.</font>\n";
constexpr char kSnmpV1Updated[] =
    "Message: Redirect=/en/device/dev_snmpv1.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";
constexpr char kSnmpV3Updated[] =
    "Message: Redirect=/en/device/dev_snmpv3.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";
constexpr char kDownload[] = "OK: Redirect=/tempage/agent.ini";
constexpr char kUploadFailed[] =
    "Message: Redirect=/en/sys_batch.asp\nTitle=Error\nBody=<font color=#800000>File format mismatched or "
    "error.</font>\n";
constexpr char kUploadFailedBecause[] =
    "Message: Redirect=/en/sys_batch.asp\nTitle=Error\nBody=<font color=#800000>File format mismatched or error: ";
constexpr char kUploadRefused[] =
    "Message: Redirect=/en/sys_batch.asp\nTitle=Error\nBody=<font color=#F00000>The file was not applied: ";
constexpr char kUploadDone[] =
    "Message: Redirect=/en/sys_batch.asp\nTitle=Information\nBody=<font color=#008000>Upload successful.</font>\n";
constexpr char kDebugPage[] = "OK: Redirect=/debug.asp";
constexpr char kHomePage[] = "OK: Redirect=/home.asp";
constexpr char kForwardUpdated[] =
    "Message: Redirect=/en/device/dev_forward.asp\nTitle=Information\nBody=<font color=#008000>Update "
    "successful.</font>\n";
constexpr char kAddressInUse[] = "Message: Title=Error\nBody=<font color=#F00000>IP Address already in use!</font>\n";
constexpr char kUserInUse[] = "Message: Title=Error\nBody=<font color=#F00000>User Name already in use!</font>\n";
constexpr char kCannotDelete[] = "Message: Title=Error\nBody=<font color=#F00000>There is no entry to delete!</font>\n";
constexpr char kShortPassword[] =
    "Message: Title=Error\nBody=<font color=#F00000>The password must be longer than 8 bytes!</font>\n";
constexpr char kManagerEdit[] = "Message: Title=Error\nBody=<font color=#F00000>Cannot edit the manager!</font>\n";
constexpr char kManagerDelete[] = "Message: Title=Error\nBody=<font color=#F00000>Cannot delete the manager!</font>\n";
constexpr char kSourcesFull[] =
    "Message: Title=Error\nBody=<font color=#F00000>The list of trap sources is full!</font>\n";
constexpr char kForwardFull[] =
    "Message: Title=Error\nBody=<font color=#F00000>The list of trap targets is full!</font>\n";
constexpr char kAccessFull[] =
    "Message: Title=Error\nBody=<font color=#F00000>The list of SNMP access entries is full!</font>\n";
constexpr char kUsmFull[] =
    "Message: Title=Error\nBody=<font color=#F00000>The list of USM users is full!</font>\n";
constexpr char kVcenterFull[] =
    "Message: Title=Error\nBody=<font color=#F00000>The list of vCenter servers is full!</font>\n";

// Applies to posted passwords that are not empty; an empty one means "keep the stored password"
// when a user is edited.
constexpr std::size_t kMinUsmPassword = 8;
constexpr int kEventPauseBroadcast = 10;

// --- state -------------------------------------------------------------

SettingsStore* g_store = nullptr;

// The hook is looked up when the action runs, not when g_actions is set up, so a receiver that is
// put in place later is still reached. Without a hook nothing happens.
void close_trap_sockets() {
  if (g_trap_receiver.Close) g_trap_receiver.Close();
}
void close_snmp_sockets() {
  if (g_snmp_agent.Close) g_snmp_agent.Close();
}
void refresh_usm_keys() {
  if (g_snmp_agent.RefreshKeys) g_snmp_agent.RefreshKeys();
}

// The side effects of the forms go through this table, which DevicePage_Actions hands out for
// changing. An entry may be null, so callers test it before the call.
DevicePageActions g_actions{close_trap_sockets, close_snmp_sockets, refresh_usm_keys, Command_StartTest};

// The staged settings of the form being handled.
AgentSettings g_staged;

// The account level of the post being handled.
int g_level = kAccessNoSession;

// The store given to DevicePage_UseStore wins; without one the agent's own store is used.
SettingsStore& store() { return g_store ? *g_store : Settings_Store(); }
// A reference to the settings in force, not a copy: writing through it is the commit, so values
// must be checked before they are assigned.
AgentSettings& live() { return *store().record; }
int save() { return SettingsForm_Save(store()); }

// The download copy and when it was made.
std::string g_download_path;
// Taken from g_host.seconds; it means something only while g_download_path is not empty.
std::uint32_t g_download_made = 0;

// --- field helpers -----------------------------------------------------

bool begins(const char* text, std::string_view prefix) {
  return text && std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

const FormField* fields() { return FormFields.data(); }
// Keeps every loop over the fields inside the array, whatever the parser left in the count; a
// negative count reads as no fields.
int field_count() { return std::clamp(FormFieldCount, 0, kFormFieldMax); }

// Names are compared by prefix, so "CFG_SNMP_PORT" also finds "CFG_SNMP_PORT2". A new field name
// must not begin with the name of another field that is looked up this way. The first match wins
// here, while list_value takes the last.
const FormField* first_field(std::string_view prefix) {
  for (int k = 0; k < field_count(); ++k)
    if (begins(fields()[k].name, prefix)) return &fields()[k];
  return nullptr;
}

bool present(std::string_view prefix) { return first_field(prefix) != nullptr; }

// A number as the forms read them: decimal, leading spaces skipped, 0 when
// there are no digits. It must lie within [min, max].
bool number_in(const char* text, long long min, long long max, long long& out) {
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would refuse a good number.
  errno = 0;
  // Text after the digits is ignored: "12abc" gives 12, and null, "" or "abc" give 0. A field
  // whose minimum is 1 is therefore refused when it is empty, while one that starts at 0 takes it
  // as 0. The result is written even when false is returned.
  out = std::strtoll(text ? text : "", nullptr, 10);
  if (errno == ERANGE) return false;
  return out >= min && out <= max;
}

// The field is touched only when the number is in range, and the range must fit T, since the cast
// does not check. A port, for example, is held to 1..UINT16_MAX before it goes into 16 bits.
template <typename T>
bool set_number(const char* text, long long min, long long max, T& field) {
  long long value = 0;
  if (!number_in(text, min, max, value)) return false;
  field = static_cast<T>(value);
  return true;
}

template <std::size_t N>
void set_bytes(std::array<char, N>& field, const char* text) {
  // Longer text is cut to N-1 bytes and always ends in a zero: with N = 16, 20 posted bytes are
  // stored as the first 15. Bytes behind that zero keep their old content, so fields are compared
  // through bytes_of and not as whole arrays.
  std::snprintf(field.data(), N, "%.*s", static_cast<int>(N - 1), text ? text : "");
}

template <std::size_t N>
std::string_view bytes_of(const std::array<char, N>& field) {
  // The length is bounded by N, so a field without a closing zero is not read past its end.
  return std::string_view(field.data(), ::strnlen(field.data(), N));
}

// The same answer serves for numbers out of range and list positions that don't exist, not just
// for markup.
void refuse() { WebReply_Set(kFormMarkupAnswer); }

// The token must be posted with the form and is checked together with the client's address, so a
// token issued to one address is looked up for that address only. A form without the field fails.
bool token_accepted() {
  const int i = Form_Find("SYS_UCTOKEN");
  return i >= 0 && Session_CheckToken(web_reply.client_addr.data(), FormFields[static_cast<std::size_t>(i)].value);
}

// --- hist_log and hist_config ------------------------------------------

int last_page() { return EventLog_Count > 0 ? (EventLog_Count + kEventPageSize - 1) / kEventPageSize - 1 : 0; }

// Stores the ticked entries first, then acts on the first button found in posted order. The
// results live in the session, not in the settings: page buttons set kValueLogView to 1 and a date
// range sets it to 0. A form without a known button still keeps the ticks and returns to the log
// page.
void hist_log_form() {
  std::uint64_t selected = 0;
  for (int k = 0; k < field_count(); ++k) {
    const FormField& f = fields()[k];
    // The number behind the nine letters of LOG_SELID names the bit: LOG_SELID5 sets bit 5. The
    // remainder keeps the shift below 64, as a larger one would be undefined.
    if (begins(f.name, "LOG_SELID")) selected |= std::uint64_t{1} << (std::strtoul(f.name + 9, nullptr, 10) % 64);
  }
  // Session values are ints, so the 64 bits are split in two halves: bit 5 goes into the low one,
  // bit 40 into bit 8 of the high one.
  Session_SetValue(kValueSelectedLow, static_cast<int>(static_cast<std::uint32_t>(selected)));
  Session_SetValue(kValueSelectedHigh, static_cast<int>(static_cast<std::uint32_t>(selected >> 32)));

  for (int k = 0; k < field_count(); ++k) {
    const FormField& f = fields()[k];
    if (begins(f.name, "LOG_BUT")) {
      int page = 0;
      if (std::strcmp(f.value, "<<") == 0) {
        page = 0;
      } else if (std::strcmp(f.value, ">>") == 0) {
        // Pages count from 0 and the division rounds up: if a page held 10 entries, 21 entries
        // would give (21 + 9) / 10 - 1 = 2, the third page. An empty log gives 0.
        page = last_page();
      } else {
        long long label = 0;
        number_in(f.value, LLONG_MIN, LLONG_MAX, label);
        // Labels count from 1 and pages from 0, so button "3" shows page 2. Text without digits
        // reads as 0, and 0 - 1 is raised to 0, the first page. Large labels stop at INT_MAX
        // before the cast.
        page = static_cast<int>(std::clamp<long long>(label - 1, 0, INT_MAX));
      }
      Session_SetValue(kValueLogPage, page);
      Session_SetValue(kValueLogView, 1);
      return WebReply_Set(kLogPageDone);
    }
    if (begins(f.name, "DLLOG_BUT")) {
      // Set before the CSV file is built; the browser then goes back to the log page.
      g_notify_delay = 3;
      if (g_eventlog.BuildCsv) g_eventlog.BuildCsv();
      return WebReply_Set(kLogPageDone);
    }
    if (begins(f.name, "BUT_APPLY")) {
      // Both dates are parsed into locals and reach the session only when both are good, so a
      // wrong second date does not leave half a new range behind.
      EventDate from, to;
      bool have_from = false, have_to = false;
      // The search ends at LOG_TO, so LOG_FROM has to come before it in the form; otherwise the
      // range counts as incomplete and gets the date answer.
      for (int j = 0; j < field_count() && !have_to; ++j) {
        const FormField& d = fields()[j];
        if (std::strcmp(d.name, "LOG_FROM") == 0) {
          if (ParseEventDate(d.value, &from, 1) != 3) return WebReply_Set(kDateError);
          have_from = true;
        } else if (std::strcmp(d.name, "LOG_TO") == 0) {
          if (ParseEventDate(d.value, &to, 1) != 3) return WebReply_Set(kDateError);
          have_to = true;
        }
      }
      if (!have_from || !have_to) return WebReply_Set(kDateError);
      // Each date takes three session values in a row: month, day, year. The two that follow
      // kValueFromMonth and kValueToMonth belong to that date and must not be given another use.
      Session_SetValue(kValueFromMonth, from.month);
      Session_SetValue(kValueFromMonth + 1, from.day);
      Session_SetValue(kValueFromMonth + 2, from.year);
      Session_SetValue(kValueToMonth, to.month);
      Session_SetValue(kValueToMonth + 1, to.day);
      Session_SetValue(kValueToMonth + 2, to.year);
      Session_SetValue(kValueLogView, 0);
      return WebReply_Set(kLogPageDone);
    }
  }
  WebReply_Set(kLogPageDone);
}

void hist_config_form() {
  // Without the CLEAR_LOG field nothing is cleared, yet the answer is the same.
  if (present("CLEAR_LOG") && g_eventlog.Clear) g_eventlog.Clear();
  WebReply_Set(kLogSettingsUpdated);
}

// --- dev_config --------------------------------------------------------

constexpr const char* kEnableNames[kReactionCount] = {"CFG_PF_EN", "CFG_BL_EN", "CFG_OL_EN", "CFG_BP_EN", "CFG_SS_EN"};
// Runs parallel to kEnableNames, to the labels in warn_late_command and to the reactions array:
// position r means the same reaction in all four, so a change of order has to be made everywhere.
constexpr const char* kDelayNames[kReactionCount] = {"CFG_OSD_PF", "CFG_OSD_BL", "CFG_OSD_OL", "CFG_OSD_BP",
                                                     "CFG_OSD_SS"};

// Applies selector 0..4 or 7 to the staged settings; false when a number is out
// of range (nothing is then committed).
bool config_group(int selector, AgentSettings& s) {
  switch (selector) {
    case 0:
      for (auto& r : s.reactions) r.enable = 0;
      for (int k = 0; k < field_count(); ++k) {
        const FormField& f = fields()[k];
        if (begins(f.name, "CFG_SHUT_TYPE") && !set_number(f.value, 0, 2, s.shutdown_type)) return false;
        for (std::size_t r = 0; r < kReactionCount; ++r) {
          if (begins(f.name, kEnableNames[r])) s.reactions[r].enable = 1;
          if (begins(f.name, kDelayNames[r]) && !set_number(f.value, 0, kSettingsMaxDelay, s.reactions[r].delay))
            return false;
        }
      }
      return true;
    case 1:
      s.notify_enable = 0;
      s.command_enable = 0;
      for (int k = 0; k < field_count(); ++k) {
        const FormField& f = fields()[k];
        if (begins(f.name, "CFG_MSG_EN")) s.notify_enable = 1;
        if (begins(f.name, "CFG_CMD_EN")) s.command_enable = 1;
        if (begins(f.name, "CFG_MSG_PERIOD") && !set_number(f.value, 0, UINT16_MAX, s.notify_period)) return false;
        if (begins(f.name, "CFG_CMD_BEFORE") && !set_number(f.value, 0, kSettingsMaxDelay, s.command_before)) return false;
        if (begins(f.name, "CFG_CMD_FILE")) Web_BytesToWide(f.value, s.command_file);
      }
      return true;
    case 2:
      for (int k = 0; k < field_count(); ++k) {
        const FormField& f = fields()[k];
        if (begins(f.name, "CFG_TRAP_PORT") && !set_number(f.value, 1, UINT16_MAX, s.trap_port)) return false;
        if (begins(f.name, "CFG_SRC_LOGICAL") && !set_number(f.value, 0, 1, s.logical)) return false;
        if (begins(f.name, "CFG_RUNTIME_LOW") && !set_number(f.value, 0, kRuntimeLowMinutesMax, s.runtime_low_minutes))
          return false;
        if (begins(f.name, "CFG_CHARGE_LOW") && !set_number(f.value, 0, kChargeLowPercentMax, s.charge_low_percent))
          return false;
      }
      // The poll's reaction goes with the trap settings; a form without the
      // box (an older page) leaves it as it is.
      if (present("CFG_POLL_SHOWN")) s.poll_lost_shutdown = present("CFG_POLL_LOST") ? 1 : 0;
      return true;
    case 3:
      s.manageable = present("CFG_MAG_EN") ? 1 : 0;
      s.usm_users[0].permission = s.manageable ? 2 : 0;
      return true;
    case 7:
      // The event command: a path the agent can start, and its level.
      for (int k = 0; k < field_count(); ++k) {
        const FormField& f = fields()[k];
        if (begins(f.name, "CFG_EVT_LEVEL") && !set_number(f.value, 0, kEventLevelMax, s.event_level)) return false;
        if (begins(f.name, "CFG_EVT_CMD")) {
          if (std::strlen(f.value ? f.value : "") >= s.event_command.size()) return false;
          set_bytes(s.event_command, f.value);
        }
      }
      return true;
    case 4:
      s.vm_enable = s.guest_enable = s.exit_maintenance = 0;
      for (int k = 0; k < field_count(); ++k) {
        const FormField& f = fields()[k];
        if (begins(f.name, "CFG_VM_TYPE") && !set_number(f.value, 0, 4, s.vm_type)) return false;
        if (begins(f.name, "CFG_VM_EN")) s.vm_enable = 1;
        if (begins(f.name, "CFG_GS_EN")) s.guest_enable = 1;
        if (begins(f.name, "CFG_EXIT_MT")) s.exit_maintenance = 1;
        if (begins(f.name, "CFG_EXIT_DELAY") && !set_number(f.value, 0, UINT16_MAX, s.exit_delay)) return false;
        if (begins(f.name, "CFG_VM_HOST")) Web_BytesToWide(f.value, s.vm_server);
        if (begins(f.name, "CFG_VM_ACCOUNT")) Web_BytesToWide(f.value, s.vm_account);
        if (begins(f.name, "CFG_VM_PASSWORD") && f.value[0]) Web_BytesToWide(f.value, s.vm_password);
      }
      return true;
    default:
      return false;
  }
}

// Starts a test run of a generated file in the background; the answer says
// whether it started. An earlier test still running is not disturbed: its
// file is not generated again.
template <typename Build>
void start_test(Build build, const std::string& capture, const char* failure) {
  // Must come before build(), which writes the file anew.
  if (Command_TestRunning()) return WebReply_Set(kTestStillRuns);
  const std::string file = build();
  bool started = false;
  // An empty file name means the build failed, and an empty capture path means there is no place
  // for the output; either way nothing is started. The start action reports success with 0.
  if (!file.empty() && !capture.empty() && g_actions.start_command)
    started = g_actions.start_command(Command_Line(file).c_str(), capture.c_str()) == 0;
  // The failure also goes into the event log, so it stays visible after the answer page is gone.
  if (!started && g_eventlog.Add) g_eventlog.Add("0.0.0.0", 3, failure, nullptr);
  WebReply_Set(started ? kTestStarted : kTestNotStarted);
}

void vm_test() {
  // Without a private directory the capture path is left empty, which start_test treats as not
  // startable. The posted fields are not read on this path, and nothing is saved.
  const char* dir = Command_PrepareDir();
  start_test([] { return Command_BuildVm(false); }, dir && dir[0] ? std::string(dir) + "/qx_cmd_shuttest" : "",
             "Can't run the VM shutdown command file!");
}

// A saved user command that would start as soon as a countdown starts
// (its offset not below an enabled delay) is kept, but the answer says so.
void warn_late_command(const AgentSettings& s) {
  // Stays silent when the command is off or its offset is 0. It also stays silent when the
  // standing answer is no longer the success text, so that the warning can't cover up another
  // message.
  if (!s.command_enable || s.command_before == 0 || std::string_view(web_reply.text) != kDeviceUpdated) return;
  static constexpr const char* kLabels[kReactionCount] = {"Power failure", "Battery low", "Overload", "Bypass",
                                                          "Smart shutdown"};
  std::string late;
  for (std::size_t r = 0; r < kReactionCount; ++r) {
    // With an offset of 60, a delay of 30 or of 60 is listed, since the command would be due at
    // once, and a delay of 90 is not, since 30 seconds pass first. Reactions that are off are
    // skipped.
    if (!s.reactions[r].enable || s.reactions[r].delay == 0 || s.command_before < s.reactions[r].delay) continue;
    late += std::string(late.empty() ? "" : ", ") + kLabels[r] + " (" + std::to_string(s.reactions[r].delay) + " s)";
  }
  if (late.empty()) return;
  WebReply_Set("Message: Redirect=/en/device/dev_config.asp\nTitle=Warning\nBody=<font color=#808000>Saved. "
               "Warning: the command runs when less than " +
               std::to_string(s.command_before) + " s remain, which is not below the delay of " + late +
               ": there the command starts as soon as the countdown starts.</font>\n");
}

// A changed VM server or account must come with its password: the stored
// one must never go to a server or account it was not given for.
bool vm_password_missing(const AgentSettings& staged, const AgentSettings& before) {
  // The staged settings began as a copy of the live ones, so a server or account field that was
  // not posted compares as unchanged and asks for no password.
  if (staged.vm_server == before.vm_server && staged.vm_account == before.vm_account) return false;
  const FormField* password = first_field("CFG_VM_PASSWORD");
  return !password || !password->value || !password->value[0];
}

void dev_config_form() {
  static constexpr const char* kSelectors[] = {"SUB_SHUTDOWN", "SUB_REACTION", "SUB_LOGICAL", "SUB_MAG",
                                               "SUB_VM",       "SUB_TSH",      "SUB_CLU_TSH",  "SUB_NOTIFY"};
  int selector = -1;
  for (int k = 0; k < field_count(); ++k)
    for (int i = 0; i < static_cast<int>(std::size(kSelectors)); ++i)
      if (begins(fields()[k].name, kSelectors[i])) {
        selector = i;
        break;
      }
  if (selector < 0 || selector == 6) return WebReply_Set(kNotFound);
  if (selector == 5) return vm_test();
  if (selector == 1 && Form_RejectMarkup({"CFG_CMD_FILE"})) return;
  if (selector == 7 && Form_RejectMarkup({"CFG_EVT_CMD"})) return;
  if (selector == 4 && Form_RejectMarkup({"CFG_VM_VCLI", "CFG_VM_HOST", "CFG_VM_ACCOUNT", "CFG_VM_PASSWORD"})) return;
  AgentSettings& s = live();
  g_staged = s;
  if (!config_group(selector, g_staged)) return refuse();
  // A delay of 0 would make a ticked reaction start nothing.
  for (const ReactionSetting& r : g_staged.reactions)
    if (r.enable && r.delay == 0) return WebReply_Set(kReactionWithoutDelay);
  if (selector == 7 && !Settings_IsEventCommand(bytes_of(g_staged.event_command))) return WebReply_Set(kNotAPath);
  if (selector == 4) {
    if (Settings_OptionLike(g_staged.vm_server.data()) || Settings_OptionLike(g_staged.vm_account.data()))
      return WebReply_Set(kOptionLike);
    if (vm_password_missing(g_staged, s)) return WebReply_Set(kPasswordAgain);
  }
  const bool trap_port_changed = g_staged.trap_port != s.trap_port;
  s = g_staged;
  if (trap_port_changed && g_actions.close_trap_sockets) g_actions.close_trap_sockets();
  save();
  WebReply_Set(kDeviceUpdated);
  if (selector <= 1) warn_late_command(s);
}

// --- dev_control -------------------------------------------------------

void simulate(int event) {
  // The notice is emptied and filled completely before the timer is started, so the event can't
  // meet fields left from an earlier trap.
  g_trap_notice = TrapNotice{};
  g_trap_notice.sourceIndex = 0;
  g_trap_notice.version = 0;
  g_trap_notice.family = 0;
  g_trap_notice.kind = 6;
  g_trap_notice.eventNumber = event;
  if (g_timer.StartOnce) g_timer.StartOnce(static_cast<std::uint8_t>(MainEvent::SimulatedTrap), 1);
}

void dev_control_form() {
  for (int k = 0; k < field_count(); ++k) {
    const char* name = fields()[k].name;
    if (begins(name, "SHUT_CANCEL")) {
      // The entry names the account and the address that pressed it.
      char account[65] = "";
      if (session_level >= 0 && session_level < static_cast<int>(g_settings.web_accounts.size()))
        Web_WideToBytes(g_settings.web_accounts[static_cast<std::size_t>(session_level)].user.data(), account,
                        sizeof account - 1);
      switch (Shutdown_ToggleHold(account, WebReply_ClientText().c_str())) {
        case HoldResult::kHeld:
          return WebReply_Set(kCountdownHeld);
        case HoldResult::kReleased:
          return WebReply_Set(kHoldReleased);
        case HoldResult::kNothingToHold:
          return WebReply_Set(kNothingToHold);
      }
    } else if (begins(name, "PAUSE_BROAD")) {
      Notify_StopAll();
      EventLog_AddCommon(kEventPauseBroadcast);
    } else if (begins(name, "SIM_POWERFAIL")) {
      simulate(3);
    } else if (begins(name, "SIM_POWERRESTORE")) {
      simulate(4);
    } else {
      continue;
    }
    return WebReply_Set(kCommandSubmitted);
  }
}

// --- SNMP pages --------------------------------------------------------

void dev_snmpv1_form() {
  if (!present("SUB_PORT")) return;
  const FormField* port = first_field("CFG_SNMP_PORT");
  if (!port) return;
  AgentSettings& s = live();
  std::uint16_t value = 0;
  // Read into a local first: the live settings are edited directly here, and a refused port must
  // not reach them.
  if (!set_number(port->value, 1, UINT16_MAX, value)) return refuse();
  // Sockets are closed only on a real change, so saving the page with the same port does not
  // interrupt SNMP.
  if (value != s.snmp_port) {
    s.snmp_port = value;
    if (g_actions.close_snmp_sockets) g_actions.close_snmp_sockets();
  }
  save();
  WebReply_Set(kSnmpV1Updated);
}

void dev_snmpv3_form() {
  if (Form_RejectMarkup({"CFG_USM_CONTEXT"})) return;
  if (!present("SUB_CONTEXT")) return;
  const FormField* context = first_field("CFG_USM_CONTEXT");
  // No staged copy is needed: this is the only value, and storing text can't fail, it is only cut
  // to the field's size.
  if (context) set_bytes(live().usm_context, context->value);
  save();
  WebReply_Set(kSnmpV3Updated);
}

// --- sys_batch ---------------------------------------------------------

void remove_download() {
  // The name is cleared together with the file, so a path that is not empty stands for the one
  // copy that may still be fetched.
  if (!g_download_path.empty()) ::unlink(g_download_path.c_str());
  g_download_path.clear();
}

// Copies agent.ini into a new file of the agent's private directory, made
// exclusively with mode 0600, for one download.
bool make_download() {
  // At most one copy exists at a time. The old one goes first, so a failure further on leaves no
  // download rather than an outdated one.
  remove_download();
  std::size_t length = 0;
  FileBuffer data = UF_FileLoad(store().ini_path.c_str(), &length);
  const char* dir = Command_PrepareDir();
  if (!data || !dir || !dir[0]) return false;
  std::string path = std::string(dir) + "/download.XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  // A write may take fewer bytes than asked, so the loop goes on from the count done so far. An
  // empty ini file skips the loop and gives an empty copy.
  for (std::size_t done = 0; ok && done < length;) {
    const ssize_t n = ::write(fd, data.get() + done, length - done);
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The close comes first so that it runs even after a failed write, and its own failure counts as
  // well.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return false;
  }
  // Path and time are set only once the copy is complete, so DevicePage_OpenDownload can't hand
  // out a partial file.
  g_download_path = path;
  g_download_made = g_host.seconds;
  return true;
}

// Makes every setting of an uploaded file take effect: sockets whose port
// changed are closed (the socket check reopens them), the USM keys are
// derived again, and a new language is loaded.
void apply_upload(const AgentSettings& before, const AgentSettings& after) {
  // Called after the import, when the new settings are already live; what was open before has to
  // be compared with the copy taken earlier.
  if (after.trap_port != before.trap_port && g_actions.close_trap_sockets) g_actions.close_trap_sockets();
  if (after.snmp_port != before.snmp_port && g_actions.close_snmp_sockets) g_actions.close_snmp_sockets();
  if (g_actions.refresh_usm_keys) g_actions.refresh_usm_keys();
  if (after.language != before.language && g_timer.StartOnce)
    g_timer.StartOnce(static_cast<std::uint8_t>(MainEvent::CatalogueReload), 1);
}

// True when a port or the choice of listeners differs. Only then does sys_batch_form close the web
// connections, since doing so cuts off every user.
bool web_changed(const AgentSettings& before, const AgentSettings& after) {
  return before.http_port != after.http_port || before.https_port != after.https_port ||
         before.web_listeners != after.web_listeners;
}

void sys_batch_form() {
  for (int k = 0; k < field_count(); ++k) {
    const char* name = fields()[k].name;
    if (begins(name, "DL_SYSTEM")) {
      if (!make_download()) return WebReply_Set(kUploadFailed);
      return WebReply_Set(kDownload);
    }
    if (begins(name, "UL_SYSTEM")) {
      const FormField* file = nullptr;
      for (int j = 0; j < field_count(); ++j)
        if (std::strcmp(fields()[j].name, "UL_F_SYSTEM") == 0) {
          file = &fields()[j];
          break;
        }
      if (!file || !file->value) return WebReply_Set(kUploadFailed);
      const std::size_t length = file->value_end ? (file->value_end < file->value ? 0 : file->value_end - file->value + 1)
                                                 : std::strlen(file->value);
      g_staged = live();
      if (length <= 1) return WebReply_Set(kUploadFailed);
      // A file that is not a settings file is answered with what is wrong.
      const std::string problem = Settings_UploadProblem(std::string_view(file->value, length));
      if (!problem.empty())
        return WebReply_Set(std::string(kUploadFailedBecause) + Escape_HtmlText(problem) + ".</font>\n");
      std::string refusal;
      const int imported = Settings_Import(store(), file->value, length, &refusal);
      if (imported < 0) return SettingsForm_Failed();
      if (imported == 0 && !refusal.empty())
        return WebReply_Set(std::string(kUploadRefused) + Escape_HtmlText(refusal) + ".</font>\n");
      if (imported == 0) return WebReply_Set(kUploadFailed);
      SettingsForm_Applied();
      apply_upload(g_staged, live());
      const bool web = web_changed(g_staged, live());
      // Closing every connection frees this request's body: nothing below
      // reads the fields.
      if (web && g_web.CloseAll) g_web.CloseAll();
      WebReply_Set(kUploadDone);
      const AgentSettings& s = live();
      if (web && g_web.OpenListeners)
        g_web.OpenListeners(s.http_port, s.https_port, (s.web_listeners & kWebListenHttp) != 0,
                            (s.web_listeners & kWebListenHttps) != 0);
      return;
    }
  }
}

// --- debug -------------------------------------------------------------

void debug_form() {
  for (int k = 0; k < field_count(); ++k) {
    const char* name = fields()[k].name;
    // Both buttons just lead back to the debug page; nothing is cleared here.
    if (begins(name, "DBG_REFRESH") || begins(name, "DBG_CLEAR")) return WebReply_Set(kDebugPage);
    if (begins(name, "DBG_HOME")) return WebReply_Set(kHomePage);
  }
}

// --- list editors ------------------------------------------------------

enum class ListOp { kNone, kAdd, kEdit, kDelete, kTest };

// The button and the entry number that follows it in its name; n counts from 1 as on the page and
// stays 0 when no number follows.
struct ListPost {
  ListOp op = ListOp::kNone;
  long long n = 0;
};

// Scans the operation buttons (the last one wins); `base` is the fixed part
// before ADD, EDIT, DEL and TST.
ListPost list_buttons(std::string_view base) {
  ListPost post;
  static constexpr struct {
    const char* suffix;
    ListOp op;
  } kButtons[] = {{"ADD", ListOp::kAdd}, {"EDIT", ListOp::kEdit}, {"DEL", ListOp::kDelete}, {"TST", ListOp::kTest}};
  for (int k = 0; k < field_count(); ++k) {
    const char* name = fields()[k].name;
    // Ordinary fields share the base with the buttons: CFG_DEV_IP passes this test but matches
    // none of the suffixes and is skipped. No field name may therefore go on with ADD, EDIT, DEL
    // or TST.
    if (!begins(name, base)) continue;
    for (const auto& b : kButtons) {
      const std::size_t length = std::strlen(b.suffix);
      if (std::strncmp(name + base.size(), b.suffix, length) != 0) continue;
      post.op = b.op;
      // For "CFG_DEV_EDIT2" the base and "EDIT" are skipped and n becomes 2. The range result is
      // ignored because edit_list and vcenter_test check n against the list.
      number_in(name + base.size() + length, LLONG_MIN, LLONG_MAX, post.n);
      break;
    }
  }
  return post;
}

// The last posted value of the field, "" when absent.
const char* list_value(std::string_view name) {
  // Starts as "" and skips null values, so callers may read value[0] without a test. An absent
  // field can't be told from an empty one.
  const char* value = "";
  for (int k = 0; k < field_count(); ++k)
    if (begins(fields()[k].name, name) && fields()[k].value) value = fields()[k].value;
  return value;
}

// The shared steps of the five editors over one list.
template <typename Entry, typename Count>
struct ListEditor {
  // Points into the live settings, as does the count, so a change through the editor takes effect
  // at once. edit_list therefore prepares each entry as a local copy and stores it only when it
  // was accepted.
  Entry* entries;
  std::size_t capacity;
  Count& count;
  const char* full_answer;
  const char* in_use_answer;       // null: no duplicate key
  bool manager_first = false;      // entry 1 may be neither edited nor deleted
  std::string_view (*key)(const Entry&) = nullptr;

  // A stored count above the capacity is cut here, so that loops and range checks stay inside the
  // array.
  std::size_t size() const { return std::min<std::size_t>(count, capacity); }
  bool key_taken(std::string_view wanted, std::size_t except) const {
    // Without a key function duplicates are allowed, and then in_use_answer is not needed.
    if (!key) return false;
    for (std::size_t i = 0; i < size(); ++i)
      if (i != except && key(entries[i]) == wanted) return true;
    return false;
  }
  // The lower bound is tested before the cast, which would turn a negative number into a huge one.
  bool in_range(long long n) const { return n >= 1 && static_cast<std::size_t>(n) <= size(); }
};

// Runs add, edit or delete. fill(entry, adding) writes the posted values
// into an entry (false: a number out of range). Returns true when the list
// changed; otherwise the answer is set.
template <typename Entry, typename Count, typename Fill>
bool edit_list(ListEditor<Entry, Count>& list, const ListPost& post, std::string_view new_key, Fill fill) {
  switch (post.op) {
    case ListOp::kAdd: {
      if (list.size() >= list.capacity) return WebReply_Set(list.full_answer), false;
      // SIZE_MAX is no valid position, so no entry is left out of the comparison.
      if (list.key_taken(new_key, SIZE_MAX)) return WebReply_Set(list.in_use_answer), false;
      Entry entry{};
      if (!fill(entry, true)) return refuse(), false;
      // The entry is written before the count grows, because size() gives the free position only
      // as long as the count is the old one.
      list.entries[list.size()] = entry;
      list.count = static_cast<Count>(list.size() + 1);
      return true;
    }
    case ListOp::kEdit: {
      if (list.manager_first && post.n == 1) return WebReply_Set(kManagerEdit), false;
      if (!list.in_range(post.n)) return refuse(), false;
      const std::size_t i = static_cast<std::size_t>(post.n - 1);
      // The entry itself is left out, so it can be saved again under its own key.
      if (list.key_taken(new_key, i)) return WebReply_Set(list.in_use_answer), false;
      // Starts from the stored entry, so what the fill step leaves alone, such as a password
      // posted empty, survives the edit.
      Entry entry = list.entries[i];
      if (!fill(entry, false)) return refuse(), false;
      list.entries[i] = entry;
      return true;
    }
    case ListOp::kDelete: {
      if (list.manager_first && post.n == 1) return WebReply_Set(kManagerDelete), false;
      if (list.size() == 0) return WebReply_Set(kCannotDelete), false;
      if (!list.in_range(post.n)) return refuse(), false;
      const std::size_t i = static_cast<std::size_t>(post.n - 1);
      // Closes the gap: deleting number 2 of 4 gives i = 1, positions 2 and 3 move to 1 and 2,
      // position 3 is emptied and the count becomes 3. For the last entry the range is empty and
      // nothing moves.
      std::move(list.entries + i + 1, list.entries + list.size(), list.entries + i);
      // Emptied so that no passwords or addresses stay behind the end of the list. This has to
      // happen before the count is lowered, since size() depends on it.
      list.entries[list.size() - 1] = Entry{};
      list.count = static_cast<Count>(list.size() - 1);
      return true;
    }
    default:
      WebReply_Set(kNotFound);
      return false;
  }
}

template <std::size_t N>
void set_password(std::array<char, N>& field, const char* value, bool adding) {
  // On an edit an empty value keeps the stored password; on an add it is written as an empty one.
  if (value[0] || adding) set_bytes(field, value);
}

// Moves the alarm state of the sources after a deleted one down with them.
void source_deleted(int index, int old_count) {
  // The status array is one ahead of the settings list: source 0 has its state at position 1.
  // Source_Reset is called with the list position, the array with that position plus 1.
  Source_Reset(index);
  // With 4 sources and index 1, positions 3 and 4 are copied to 2 and 3. Without this each later
  // source would go on with the alarm state of its neighbour.
  for (int s = index; s + 1 < old_count && s + 1 < kMaxSources; ++s)
    g_source_status[static_cast<std::size_t>(s) + 1] = g_source_status[static_cast<std::size_t>(s) + 2];
  if (old_count >= 1 && old_count <= kMaxSources) {
    // The last position still holds a copy of the state that moved down, so it is cleared; a
    // source added later starts without old alarms.
    Source_Reset(old_count - 1);
    g_source_status[static_cast<std::size_t>(old_count)] = SourceStatus{};
  }
}

// A source that moves (address, poll port or user) must bring its
// community again, or for an SNMPv3 source be the administrator's change:
// the stored secret must never go to an address it was not given for.
// Naming a source's SNMPv3 user is the administrator's too.
const char* source_refusal(const SourceEntry& e, const SourceEntry& before, bool adding, const char* community) {
  if (!Settings_IsAddress(bytes_of(e.ip))) return kNotAnAddress;
  if (g_level != 0 && bytes_of(e.usm_user) != bytes_of(before.usm_user)) return kSourceUserAdmins;
  const bool moved = bytes_of(e.ip) != bytes_of(before.ip) || e.poll_port != before.poll_port ||
                     bytes_of(e.usm_user) != bytes_of(before.usm_user);
  if (adding || !moved) return nullptr;
  if (!bytes_of(e.usm_user).empty()) return g_level == 0 ? nullptr : kSourceUserAdmins;
  return community[0] ? nullptr : kSourceCommunityAgain;
}

void source_editor() {
  if (Form_RejectMarkup({"CFG_DEV_IP", "CFG_DEV_COMM", "CFG_DEV_USER"})) return;
  const ListPost post = list_buttons("CFG_DEV_");
  if (post.op == ListOp::kNone || post.op == ListOp::kTest) return WebReply_Set(kNotFound);
  AgentSettings& s = live();
  const int old_count = s.source_count;
  ListEditor<SourceEntry, std::uint8_t> list{s.sources.data(), kSourceCapacity, s.source_count, kSourcesFull,
                                             kAddressInUse, false, [](const SourceEntry& e) { return bytes_of(e.ip); }};
  const char* ip = list_value("CFG_DEV_IP");
  std::string key(ip, ::strnlen(ip, 51));
  const char* refusal = nullptr;
  const bool changed = edit_list(list, post, key, [&](SourceEntry& e, bool adding) {
    const SourceEntry before = e;
    set_bytes(e.ip, ip);
    // The device manager's page shows no community: an empty one there
    // leaves the stored community as it is.
    const char* community = list_value("CFG_DEV_COMM");
    if (adding || community[0] || g_level == 0) set_bytes(e.community, community);
    // A form without the user field keeps the source's user.
    if (present("CFG_DEV_USER")) set_bytes(e.usm_user, list_value("CFG_DEV_USER"));
    // A new source is polled every 30 seconds on the usual port unless
    // the form says otherwise; a change without the fields keeps them.
    if (adding) {
      e.poll = kPollNewSourceDefault;
      e.poll_port = kPollPortDefault;
    }
    const char* poll = list_value("CFG_DEV_PERIOD");
    const char* port = list_value("CFG_DEV_PPORT");
    if (poll[0] && !set_number(poll, 0, kPollMaxPeriod, e.poll)) return false;
    if (port[0] && !set_number(port, 1, UINT16_MAX, e.poll_port)) return false;
    refusal = source_refusal(e, before, adding, community);
    return refusal == nullptr;
  });
  if (refusal) return WebReply_Set(refusal);
  if (!changed) return;
  save();
  WebReply_Set(kDeviceUpdated);
  if (post.op == ListOp::kEdit) Source_Reset(static_cast<int>(post.n - 1));
  if (post.op == ListOp::kDelete) source_deleted(static_cast<int>(post.n - 1), old_count);
}

void forward_editor() {
  if (Form_RejectMarkup({"FWD_TARGET_IP"})) return;
  const ListPost post = list_buttons("FWD_TARGET_");
  if (post.op == ListOp::kNone || post.op == ListOp::kTest) return WebReply_Set(kNotFound);
  AgentSettings& s = live();
  ListEditor<ForwardEntry, std::uint8_t> list{s.forwards.data(), kForwardCapacity, s.forward_count,
                                              kForwardFull, kAddressInUse, false,
                                              [](const ForwardEntry& e) { return bytes_of(e.ip); }};
  const char* ip = list_value("FWD_TARGET_IP");
  std::string key(ip, ::strnlen(ip, 51));
  const char* refusal = nullptr;
  if (!edit_list(list, post, key, [&](ForwardEntry& e, bool) {
        set_bytes(e.ip, ip);
        if (!Settings_IsAddress(bytes_of(e.ip))) refusal = kNotAnAddress;
        return !refusal && set_number(list_value("FWD_TARGET_PORT"), 1, UINT16_MAX, e.port);
      }))
    return refusal ? WebReply_Set(refusal) : void();
  save();
  WebReply_Set(kForwardUpdated);
}

void access_editor() {
  if (Form_RejectMarkup({"CFG_DEV_IP", "CFG_DEV_COMM"})) return;
  const ListPost post = list_buttons("CFG_DEV_");
  if (post.op == ListOp::kNone || post.op == ListOp::kTest) return WebReply_Set(kNotFound);
  AgentSettings& s = live();
  ListEditor<SnmpAccessEntry, std::uint8_t> list{s.snmp_access.data(), kSnmpAccessCapacity,
                                                 s.snmp_access_count, kAccessFull, kAddressInUse, false,
                                                 [](const SnmpAccessEntry& e) { return bytes_of(e.ip); }};
  const char* ip = list_value("CFG_DEV_IP");
  std::string key(ip, ::strnlen(ip, 51));
  const char* refusal = nullptr;
  if (!edit_list(list, post, key, [&](SnmpAccessEntry& e, bool) {
        set_bytes(e.ip, ip);
        set_bytes(e.community, list_value("CFG_DEV_COMM"));
        if (!Settings_IsAddress(bytes_of(e.ip))) refusal = kNotAnAddress;
        return !refusal && set_number(list_value("CFG_DEV_PERMISSION"), 0, 2, e.permission);
      }))
    return refusal ? WebReply_Set(refusal) : void();
  save();
  WebReply_Set(kDeviceUpdated);
}

void usm_editor() {
  if (Form_RejectMarkup({"CFG_USM_USER", "CFG_USM_AUTH", "CFG_USM_PRIV"})) return;
  const ListPost post = list_buttons("CFG_DEV_");
  const char* auth = list_value("CFG_USM_AUTH");
  const char* priv = list_value("CFG_USM_PRIV");
  const auto too_short = [](const char* p) { return p[0] && std::strlen(p) < kMinUsmPassword; };
  // Checked before the list is touched, but not for a delete, where the password fields play no
  // part. An empty password passes, as it means "keep" on an edit.
  if (post.op != ListOp::kDelete && (too_short(auth) || too_short(priv))) return WebReply_Set(kShortPassword);
  if (post.op == ListOp::kNone || post.op == ListOp::kTest) return WebReply_Set(kNotFound);
  AgentSettings& s = live();
  // The flag true protects entry 1, the manager. User names have to be unique.
  ListEditor<UsmUserEntry, std::uint8_t> list{s.usm_users.data(), kUsmCapacity, s.usm_count, kUsmFull,
                                              kUserInUse, true,
                                              [](const UsmUserEntry& e) { return bytes_of(e.user); }};
  const char* user = list_value("CFG_USM_USER");
  std::string key(user, ::strnlen(user, 16));
  if (!edit_list(list, post, key, [&](UsmUserEntry& e, bool adding) {
        set_bytes(e.user, user);
        set_password(e.auth, auth, adding);
        set_password(e.priv, priv, adding);
        return set_number(list_value("CFG_USM_SECURITY"), 0, 2, e.security) &&
               set_number(list_value("CFG_USM_PERMISSION"), 0, 2, e.permission);
      }))
    return;
  save();
  WebReply_Set(kSnmpV3Updated);
  // Runs after the list has changed, so the keys are derived from the new users and passwords.
  if (g_actions.refresh_usm_keys) g_actions.refresh_usm_keys();
}

void vcenter_test(long long n) {
  AgentSettings& s = live();
  // The list editor is not used for a test, so the number is checked here against the same capped
  // count; with 2 servers only 1 and 2 are accepted.
  if (n < 1 || static_cast<std::size_t>(n) > std::min<std::size_t>(s.vcenter_count, kVcenterCapacity)) return refuse();
  const int index = static_cast<int>(n - 1);
  // The index is captured by value. The test uses the entry as it is stored, so values typed into
  // the form but not saved have no part in it.
  start_test([index] { return Command_BuildVCenter(index, false); }, Path_Install("qx_cmd_vcentertest"),
             "Can't run the vCenter shutdown command file!");
}

// What a changed vCenter entry must bring again: the vCenter password when
// its server or account changed, the host password when its server or host
// account changed (the hosts are the ones the server names).
bool vcenter_password_missing(const VcenterEntry& entry, const VcenterEntry& before) {
  // A new server asks for both passwords, a new account only for the one that belongs to it.
  // Fields are compared as whole arrays here.
  const bool server = entry.host != before.host;
  const auto missing = [](const char* name) { return list_value(name)[0] == '\0'; };
  if ((server || entry.account != before.account) && missing("CFG_VCENTER_PASSWORD")) return true;
  return (server || entry.host_account != before.host_account) && missing("CFG_VCENTER_HOST_PASSWORD");
}

// Looks at the three texts named in the kOptionLike answer, the server and both accounts; the
// passwords and the machine list are not looked at.
bool vcenter_option_like(const VcenterEntry& e) {
  return Settings_OptionLike(bytes_of(e.host)) || Settings_OptionLike(bytes_of(e.account)) ||
         Settings_OptionLike(bytes_of(e.host_account));
}

void vcenter_editor() {
  if (Form_RejectMarkup({"CFG_VCENTER_IP", "CFG_VCENTER_ACCOUNT", "CFG_VCENTER_HOST_ACCOUNT",
                         "CFG_VCENTER_HOST_PASSWORD", "CFG_VCENTER_VMLIST"}))
    return;
  const ListPost post = list_buttons("CFG_VCENTER_");
  if (post.op == ListOp::kNone) return WebReply_Set(kNotFound);
  if (post.op == ListOp::kTest) return vcenter_test(post.n);
  AgentSettings& s = live();
  // No key function is given, so the same server may be listed more than once.
  ListEditor<VcenterEntry, std::uint32_t> list{s.vcenters.data(), kVcenterCapacity, s.vcenter_count,
                                               kVcenterFull, nullptr, false, nullptr};
  // Carries the reason out of the fill step, which can only say yes or no. edit_list then sets its
  // general answer, and the precise one replaces it below. When refusal stays null, the answer of
  // edit_list stands.
  const char* refusal = nullptr;
  const bool changed = edit_list(list, post, {}, [&](VcenterEntry& e, bool adding) {
        // Has to be copied before the first set_bytes, or the password check would compare the new
        // values with themselves.
        const VcenterEntry before = e;
        set_bytes(e.host, list_value("CFG_VCENTER_IP"));
        set_bytes(e.account, list_value("CFG_VCENTER_ACCOUNT"));
        set_password(e.password, list_value("CFG_VCENTER_PASSWORD"), adding);
        set_bytes(e.host_account, list_value("CFG_VCENTER_HOST_ACCOUNT"));
        set_password(e.host_password, list_value("CFG_VCENTER_HOST_PASSWORD"), adding);
        set_bytes(e.vm_list, list_value("CFG_VCENTER_VMLIST"));
        // A new entry has no stored passwords that could go to a wrong server, so the second check
        // is for edits only.
        if (vcenter_option_like(e)) refusal = kOptionLike;
        else if (!adding && vcenter_password_missing(e, before)) refusal = kPasswordAgain;
        return refusal == nullptr;
      });
  if (refusal) return WebReply_Set(refusal);
  if (!changed) return;
  save();
  WebReply_Set(kDeviceUpdated);
}

// --- dispatch ----------------------------------------------------------

constexpr const char* kPages[] = {"hist_log",    "hist_config", "dev_config", "dev_isource", "dev_iforward",
                                  "dev_control", "dev_snmpv1",  "dev_iaccess", "dev_snmpv3", "dev_iusm",
                                  "sys_batch",   "dev_ivcenter", "debug"};

}  // namespace

void DevicePage_Form(HttpConnection* connection) {
  if (!connection) return;
  const HttpRoute& route = connection->route;
  const char* page = route.path.c_str();
  int index = -1;
  for (int i = 0; i < static_cast<int>(std::size(kPages)); ++i)
    if (begins(page, kPages[i])) {
      index = i;
      break;
    }
  FormFieldCount = 0;
  const int level = route.looked_up ? route.session_level : kAccessNoSession;
  g_level = level;
  if (!Access_PageAllows(level, page)) return WebReply_Set(kSystemRefusedAnswer);
  if (index < 0) return WebReply_Set(kNotFound);
  if (connection->body && connection->body_length > 0)
    Form_Parse(connection->body, static_cast<std::size_t>(connection->body_length),
               route.has_boundary ? route.boundary.c_str() : nullptr);
  // Some fields of a page the device manager may post are the administrator's.
  if (!Access_FormAllows(level, page)) return WebReply_Set(kSystemRefusedAnswer);
  if (index != 0 && index != 12 && !token_accepted()) return;
  SettingsForm_Run(store(), level, [index] {
    switch (index) {
      case 0: return hist_log_form();
      case 1: return hist_config_form();
      case 2: return dev_config_form();
      case 3: return source_editor();
      case 4: return forward_editor();
      case 5: return dev_control_form();
      case 6: return dev_snmpv1_form();
      case 7: return access_editor();
      case 8: return dev_snmpv3_form();
      case 9: return usm_editor();
      case 10: return sys_batch_form();
      case 11: return vcenter_editor();
      default: return debug_form();
    }
  });
}

// Null goes back to the agent's own store.
void DevicePage_UseStore(SettingsStore* store) { g_store = store; }

DevicePageActions& DevicePage_Actions() { return g_actions; }

// Returns 0 when the route is not the download, so the caller goes on looking. 1 means the route
// was answered here, with *file null when there is nothing to send; otherwise the caller owns the
// stream and has to close it.
int DevicePage_OpenDownload(const HttpRoute& route, std::FILE** file) {
  *file = nullptr;
  if (route.path != kDownloadRoute) return 0;
  // A request without administrator rights returns before remove_download, so it can't use up the
  // copy that is waiting for the administrator.
  if (!route.looked_up || route.session_level != 0 || g_download_path.empty()) return 1;
  // The unsigned difference stays right when the counter wraps: made at 4294967290 and asked for
  // at 5 gives an age of 11 seconds.
  if (g_host.seconds - g_download_made <= kDownloadLifetime) {
    const int fd = ::open(g_download_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      *file = ::fdopen(fd, "rb");
      // fdopen takes over the descriptor only when it succeeds, so after a failure it still has to
      // be closed here.
      if (!*file) ::close(fd);
    }
  }
  // Sent once: the name goes now, the open file lives until it is sent.
  remove_download();
  return 1;
}

void DevicePage_Tick(std::uint32_t now) {
  // Clears away a copy nobody fetched. The limit itself still counts as valid, as in
  // DevicePage_OpenDownload, so a copy that can be sent is not removed here.
  if (!g_download_path.empty() && now - g_download_made > kDownloadLifetime) remove_download();
}

// The pointer belongs to the global string and holds only until the next download is made or
// removed; the text is empty when there is none.
const char* DevicePage_DownloadPath() { return g_download_path.c_str(); }
