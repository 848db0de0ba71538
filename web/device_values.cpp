// Template values of the device pages. A group is chosen by the name's first
// three characters; inside it the first listed name that is a prefix of the
// requested one answers. Scalar values go through web_reply; list rows are
// written straight to the page, since one row may outgrow the reply text.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/shutdown.h"
#include "core/poll_state.h"
#include "core/source_rules.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_log.h"
#include "eventlog/event_view.h"
#include "util/escape.h"
#include "util/host_info.h"
#include "util/socket_status.h"
#include "web/device_page.h"
#include "web/session.h"
#include "web/status_render.h"
#include "web/status_snapshot.h"
#include "web/wide_text.h"

namespace device_page_detail {
// This counter sits in a named namespace, unlike the other state here, so code outside this file
// can lower it. This file only reads it, for NOT_DELAY and DevicePage_NotifyDelay.
int g_notify_delay = 5;
}

namespace {

using device_page_detail::g_notify_delay;

// Counts the terminator, so at most 255 bytes of text fit.
constexpr std::size_t kAlarmListSize = 256;
// Bounds both the log rows of the summary and the number given by SUM_SLOG_NUM, so the two are
// taken from one limit.
constexpr int kSummaryLogEntries = 5;
// Caps the counted names of one list; vm_count stops at this number however long the text is.
constexpr int kMaxVmPieces = 256;

// For element text. Values inside a quoted attribute go through Escape_HtmlAttribute in row_link,
// and values inside a script line through in_script; the three are not interchangeable.
std::string html(std::string_view text) { return Escape_HtmlText(text); }
// The link of a list row: the entry number and the values that the page's
// editor form of the same data-func takes, as data attributes that the
// page script reads (data-v0, data-v1, ...), so nothing runs from the page.
std::string row_link(std::string_view id, std::string_view func, std::size_t n,
                     std::initializer_list<std::string_view> values, std::string_view text) {
  // The id and func go in unescaped, so callers must pass only fixed names and numbers. Entry 2 of
  // a list with id "2" starts as: a link with id 2, the function name, and data-entry 2.
  std::string out = "<a href=\"#\" id=\"" + std::string(id) + "\" data-func=\"" + std::string(func) +
                    "\" data-entry=\"" + std::to_string(n) + "\"";
  // Values are numbered by position alone, so their order in each caller's list is a contract with
  // the page script. Inserting a value in the middle shifts the number of all that follow; an
  // unused place must be kept with an empty text.
  int i = 0;
  for (std::string_view value : values) out += " data-v" + std::to_string(i++) + "=\"" + Escape_HtmlAttribute(value) + "\"";
  return out + ">" + Escape_HtmlText(text) + "</a>";
}
// A text inside a quoted script string of a script element.
std::string in_script(std::string_view text) { return Escape_JsInAttribute(text); }

// Communities, USM users, the command file and the VM and vCenter servers
// and accounts are written only into the administrator's pages.
bool administrator() { return session_level == 0; }
// A secret text as the page of this request may show it.
std::string_view secret(std::string_view text) { return administrator() ? text : std::string_view(); }

// Goes through the reply text, which has a limited size, so use it for scalar values; rows and
// long blocks go through write_raw.
void emit(std::FILE* out, std::string_view text) { WebReply_Emit(out, text); }
void emit_number(std::FILE* out, long long value) { emit(out, std::to_string(value)); }

// Bypasses the reply text. Callers clear the reply first, so that no earlier value is left in it
// beside what they write here. A null stream or an empty text writes nothing.
void write_raw(std::FILE* out, std::string_view text) {
  if (out && !text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

// Reserves the largest number of bytes the locale's encoding can need for each wide character,
// plus one spare byte, then shrinks the string to the length the conversion returned.
std::string multibyte(const wchar_t* text, std::size_t characters) {
  std::string bytes(characters * MB_LEN_MAX + 1, '\0');
  bytes.resize(Web_WideToBytes(text, bytes.data(), bytes.size() - 1));
  return bytes;
}
template <std::size_t N>
std::string multibyte(const std::array<wchar_t, N>& text) {
  // Passes the full array length as the limit, so the text does not depend on a terminator for its
  // bound.
  return multibyte(text.data(), N);
}

template <std::size_t N>
std::string_view bytes_of(const std::array<char, N>& text) {
  // Stops at the first null byte or at the end of the array, so a field filled to its last byte
  // still reads correctly. The view copies nothing and is valid only while the settings array
  // stays in place and unchanged.
  return std::string_view(text.data(), ::strnlen(text.data(), N));
}

std::string date_text(int month, int day, int year) {
  char text[32];
  // Month first, each part padded with zeros: 7, 4, 2024 gives "07/04/2024". The year must already
  // be the full one.
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", month, day, year);
  return text;
}

// --- SUM ---------------------------------------------------------------

// Appends while a byte is left for the terminator, then a comma if it fits.
void append_alarm(char (&list)[kAlarmListSize], std::size_t& used, const char* text) {
  // Stopping at used + 1 keeps one byte free, so used never passes 255 and the terminator written
  // below always lands inside the array.
  for (const char* p = text; *p && used + 1 < kAlarmListSize; ++p) list[used++] = *p;
  if (used + 1 < kAlarmListSize) list[used++] = ',';
  list[used] = '\0';
}

}  // namespace

// The alarm list of source s (0-based): the catalogue texts of its set flags,
// joined by commas, cut to 255 characters with "..." at a cut.
std::string DevicePage_AlarmList(int s) {
  char list[kAlarmListSize] = {};
  std::size_t used = 0;
  // Checked before the index is used; a source number outside the range gives an empty list rather
  // than a read beside the table.
  if (s < 0 || s >= kMaxSources) return {};
  // The status table is indexed from 1 for the sources, while s counts from 0, so source 0 reads
  // slot 1. The settings array, by contrast, is indexed with s itself.
  const SourceStatus& status = g_source_status[static_cast<std::size_t>(s) + 1];
  for (int family = 0; family < kFamilyCount; ++family) {
    for (int bit = 0; bit < Source_FamilyBits(family); ++bit) {
      // Each family has its own word of flags, and bit b of it stands for the event that
      // Source_SetEvent gives for that family and bit. Texts therefore come out in family order,
      // then bit order, not in the order the alarms arrived.
      if (!(status.current[static_cast<std::size_t>(family)] & (1u << bit))) continue;
      const char* text = Catalogue_Text(static_cast<EventTable>(family), Source_SetEvent(family, bit));
      append_alarm(list, used, text ? text : "");
    }
  }
  if (used == 0) return {};
  // Each text was followed by a comma, so the last one is dropped before the length is tested.
  // Texts "A" and "B" are built as "A,B," and returned as "A,B".
  if (list[used - 1] == ',') list[--used] = '\0';
  // A list that still fills all 255 bytes has its last three overwritten by dots, so the length
  // stays 255 and the terminator is untouched.
  if (used == kAlarmListSize - 1) std::memcpy(list + used - 3, "...", 3);
  return std::string(list, used);
}

namespace {

// The source's last trap (as the status snapshot has it), and what its
// poll knows: the last answer and its age in seconds, whether the card is
// lost, and its output source, battery status and minutes left as its last
// answer gave them ("-1" where unknown).
std::string poll_block(int s, std::int64_t last_trap, std::int64_t now) {
  static constexpr const char* kOutputs[] = {"other", "none", "normal", "bypass", "battery", "booster", "reducer"};
  static constexpr const char* kBatteries[] = {"unknown", "normal", "low", "depleted"};
  const PollView& v = Poll_View(s);
  const std::string output = v.output >= 1 && v.output <= 7 ? kOutputs[v.output - 1] : "-1";
  const std::string battery = v.battery >= 1 && v.battery <= 4 ? kBatteries[v.battery - 1] : "-1";
  const std::string poll = !v.polled ? "off" : v.lost ? "lost" : v.last_answer ? "answering" : "waiting";
  return "<SUM_SOURCE_TRAP>" + Status_LocalTime(last_trap) + "</SUM_SOURCE_TRAP>\n<SUM_SOURCE_POLL>" + poll +
         "</SUM_SOURCE_POLL>\n<SUM_SOURCE_ANSWER>" + Status_LocalTime(v.last_answer) + "</SUM_SOURCE_ANSWER>\n<SUM_SOURCE_AGE>" +
         std::to_string(v.last_answer > 0 ? std::max<std::int64_t>(now - v.last_answer, 0) : -1) +
         "</SUM_SOURCE_AGE>\n<SUM_SOURCE_OUTPUT>" + output + "</SUM_SOURCE_OUTPUT>\n<SUM_SOURCE_BATTERY>" +
         battery + "</SUM_SOURCE_BATTERY>\n<SUM_SOURCE_MINUTES>" + std::to_string(v.minutes) +
         "</SUM_SOURCE_MINUTES>\n";
}

void sum_source_list(std::FILE* out) {
  WebReply_Clear();
  const StatusSnapshot snapshot = StatusSnapshot_Take();
  const int count = static_cast<int>(snapshot.sources.size());
  for (int s = 0; s < count; ++s) {
    const SourceEntry& e = g_settings.sources[static_cast<std::size_t>(s)];
    const std::string alarms = DevicePage_AlarmList(s);
    std::string block = "<SUM_SOURCE_IP>" + html(bytes_of(e.ip)) + "</SUM_SOURCE_IP>\n<SUM_SOURCE_COMM>" +
                        html(secret(bytes_of(e.community))) + "</SUM_SOURCE_COMM>\n<SUM_SOURCE_STS>" +
                        std::to_string(snapshot.sources[static_cast<std::size_t>(s)].severity) +
                        "</SUM_SOURCE_STS>\n<SUM_SOURCE_EVT>" + (alarms.empty() ? "-1" : html(alarms)) +
                        "</SUM_SOURCE_EVT>\n" + poll_block(s, snapshot.sources[static_cast<std::size_t>(s)].last_trap, snapshot.time);
    write_raw(out, block);
  }
}

// The clamp also turns a negative count into 0, so the result can be used as an array bound.
int summary_log_count() { return std::clamp<int>(EventLog_Count, 0, kSummaryLogEntries); }

void sum_log_list(std::FILE* out) {
  WebReply_Clear();
  const int n = summary_log_count();
  // The line buffers are static, which keeps them off the stack but makes them shared by all
  // calls; the texts taken from them must be used before this function runs again.
  static char lines[kSummaryLogEntries][kEventLineBuffer];
  EventLog_ReadNewest(lines, n);
  for (int i = 0; i < n; ++i) {
    char* line = lines[i];
    char *source, *level, *date, *time, *message;
    // An entry that does not split into its five parts is left out, and the following ones are
    // still written.
    if (!EventLog_SplitEntry(line, &source, &level, &date, &time, &message)) continue;
    std::string ip = std::strcmp(source, "0.0.0.0") == 0 ? "Local" : html(source);
    write_raw(out, "<SUM_SLOG_IP>" + ip + "</SUM_SLOG_IP>\n<SUM_SLOG_LEVEL>" + std::to_string(std::atoi(level)) +
                       "</SUM_SLOG_LEVEL>\n<SUM_SLOG_TIME>" + html(date) + " " + html(time) +
                       "</SUM_SLOG_TIME>\n<SUM_SLOG_EVENT>" + html(message) + "</SUM_SLOG_EVENT>\n");
  }
}

// A red notice while a trap or SNMP socket or a web listener the agent
// wants is not open (nothing when all are).
void sum_socket_notice(std::FILE* out) {
  WebReply_Clear();
  const std::vector<std::string> problems = SocketStatus_Problems();
  // Returning before anything is written leaves no empty box on the page.
  if (problems.empty()) return;
  std::string block = "<section class=\"alarm\" id=\"socket-notice\" role=\"alert\"><h2>Not listening</h2>\n";
  for (const std::string& problem : problems) block += "<p>" + html(problem) + "</p>\n";
  write_raw(out, block + "</section>\n");
}

// The index is the position of the name in kSum, so a case number and its table entry must be
// changed together.
void sum_value(std::FILE* out, int index) {
  switch (index) {
    // The host name is bounded by its array, in case it fills the array without a terminator.
    case 0: return emit(out, html(std::string_view(g_host.host_name, ::strnlen(g_host.host_name, sizeof g_host.host_name))));
    case 1: return emit(out, html(multibyte(g_host.os_description, std::size(g_host.os_description))));
    case 2: return emit_number(out, g_settings.trap_port);
    case 3: {
      // The numbers of the page are those of /api/status and /metrics.
      const StatusSnapshot s = StatusSnapshot_TakeCountdown();
      // A countdown of 0 seconds is a real value, so -1 is used to say that none is running.
      return emit_number(out, s.countdown_running ? s.countdown_seconds : -1);
    }
    case 4: return emit_number(out, g_settings.shutdown_type);
    case 5: return sum_source_list(out);
    case 6: return sum_log_list(out);
    case 7: return emit_number(out, g_settings.source_count);
    case 8: return emit_number(out, summary_log_count());
    case 9: return emit_number(out, StatusSnapshot_TakeCountdown().countdown_held ? 1 : 0);
    case 10: return sum_socket_notice(out);
    default: return;
  }
}

// --- LOG ---------------------------------------------------------------

EventDate session_date(int first) {
  EventDate d;
  // Three session values in a row, starting at first, hold month, day and year. The year is kept
  // as an offset from 2000, which is why it fits in one byte.
  d.month = static_cast<std::uint8_t>(Session_GetValue(first));
  d.day = static_cast<std::uint8_t>(Session_GetValue(first + 1));
  d.year = static_cast<std::uint8_t>(Session_GetValue(first + 2));
  return d;
}

std::string session_date_text(int first) {
  const int month = Session_GetValue(first), day = Session_GetValue(first + 1), year = Session_GetValue(first + 2);
  // All three at 0 means that no date was chosen, and today's local date is shown in the form. A
  // stored 7, 4, 24 gives "07/04/2024".
  if (month == 0 && day == 0 && year == 0) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return date_text(local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  }
  return date_text(month, day, year + 2000);
}

void log_value(std::FILE* out, int index) {
  const bool page_view = Session_GetValue(kValueLogView) != 0;
  switch (index) {
    case 0: {
      if (page_view) {
        const int page = Session_GetValue(kValueLogPage);
        emit(out, "Page " + std::to_string(page + 1));
        if (g_eventlog.BuildPageView) g_eventlog.BuildPageView(page);
        return;
      }
      const EventDate from = session_date(kValueFromMonth), to = session_date(kValueToMonth);
      emit(out, date_text(from.month, from.day, from.year + 2000) + " ~ " + date_text(to.month, to.day, to.year + 2000));
      if (g_eventlog.BuildDateView) g_eventlog.BuildDateView(from, to);
      return;
    }
    case 1: {
      char buttons[512] = {};
      if (g_eventlog.PageButtons) g_eventlog.PageButtons(buttons, sizeof buttons, Session_GetValue(kValueLogPage));
      return emit(out, buttons);
    }
    case 2: return emit(out, page_view ? "Checked" : "");
    case 3: return emit(out, page_view ? "" : "Checked");
    case 4: return emit(out, session_date_text(kValueFromMonth));
    case 5: return emit(out, session_date_text(kValueToMonth));
    case 6: {
      const std::uint64_t ids = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(Session_GetValue(kValueSelectedHigh))) << 32) +
                                static_cast<std::uint32_t>(Session_GetValue(kValueSelectedLow));
      std::string bits;
      for (int b = 0; b <= 32; ++b) bits += (ids >> b) & 1u ? '1' : '0';
      return emit(out, bits);
    }
    default: return;
  }
}

// --- CFG and the lists -------------------------------------------------

std::string n_text(std::size_t n) { return std::to_string(n); }

// The row of an empty list, across its `columns`.
void no_entries_row(std::FILE* out, int columns) {
  // The column count is the number of cells in a normal row of the same table; adding a cell to a
  // row means changing the number its caller passes here.
  write_raw(out, "<tr><td colspan=" + std::to_string(columns) + " class=muted>No entries</td></tr>\n");
}

// Names of the SNMP permission and security levels, as the editors' choices call them.
std::string permission_name(int permission) {
  constexpr const char* kNames[] = {"No access", "Read", "Read and write"};
  // A value outside the known names is shown as its number, so an odd setting stays visible. The
  // result is a fixed name or digits and needs no escaping.
  return permission >= 0 && permission <= 2 ? kNames[permission] : std::to_string(permission);
}
std::string security_name(int security) {
  constexpr const char* kNames[] = {"No authentication", "Authentication", "Authentication and privacy"};
  return security >= 0 && security <= 2 ? kNames[security] : std::to_string(security);
}

// How a source is polled, as the source list shows it.
std::string poll_text(const SourceEntry& e) {
  if (e.poll == 0) return "off";
  // A stored port of 0 means the default port, and the default is what the list shows. source_row
  // applies the same rule to the value it hands to the editor.
  return "every " + std::to_string(e.poll) + " s, port " + std::to_string(e.poll_port ? e.poll_port : kPollPortDefault);
}

// The community comes as a parameter, already passed through secret by the caller, because it is
// written twice: in the link's values and in its own cell. Reading it from the entry here would
// show it to every session.
void source_row(std::FILE* out, std::size_t n, const SourceEntry& e, std::string_view community, int flag) {
  const std::string_view ip = bytes_of(e.ip), user = bytes_of(e.usm_user);
  const std::string poll = std::to_string(e.poll), port = std::to_string(e.poll_port ? e.poll_port : kPollPortDefault);
  write_raw(out, "<tr align=center><td>" + n_text(n) + "</td><td>" +
                     row_link(n_text(n), "Func_Select", n, {ip, community, user, std::to_string(flag), poll, port}, ip) +
                     "</td><td>" + html(community) + "</td><td>" + html(user) + "</td><td>" + html(poll_text(e)) +
                     "</td></tr>\n");
}

void cfg_source_list(std::FILE* out) {
  WebReply_Clear();
  // The stored count is held to the array's capacity, so a count that is too large cannot lead
  // past the end. The other lists do the same.
  const std::size_t count = std::min<std::size_t>(g_settings.source_count, kSourceCapacity);
  if (count == 0) return no_entries_row(out, 5);
  for (std::size_t i = 0; i < count; ++i) {
    const SourceEntry& e = g_settings.sources[i];
    source_row(out, i + 1, e, secret(bytes_of(e.community)), 1);
  }
}

// Counts the names between semicolons and skips empty pieces, so "a;;b;" gives 2 and an empty list
// gives 0.
int vm_count(std::string_view list) {
  int count = 0;
  std::size_t start = 0;
  // The start may equal the length once, which handles an empty last piece; the next step moves it
  // past the end and finishes the loop.
  while (start <= list.size() && count < kMaxVmPieces) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) ++count;
    start = end + 1;
  }
  return count;
}

void vcenter_row(std::FILE* out, std::size_t n, std::string_view host, std::string_view account,
                 std::string_view host_account, int flag, std::string_view vm_list, int vms) {
  write_raw(out, "<tr align=center><td>" + n_text(n) + "</td><td>" +
                     row_link("Cluster" + n_text(n), "Func_SelectVCenter", n,
                              {host, account, "", host_account, "", std::to_string(flag), vm_list}, host) +
                     "</td><td>" + html(account) + "</td><td>" + html(host_account) + "</td><td>" + std::to_string(vms) +
                     "</td></tr>\n");
}

void cfg_vcenter_list(std::FILE* out) {
  WebReply_Clear();
  // The other accounts get the empty list's row, and nothing of the servers.
  const std::size_t count = administrator() ? std::min<std::size_t>(g_settings.vcenter_count, kVcenterCapacity) : 0;
  if (count == 0) return no_entries_row(out, 5);
  for (std::size_t i = 0; i < count; ++i) {
    const VcenterEntry& e = g_settings.vcenters[i];
    vcenter_row(out, i + 1, bytes_of(e.host), bytes_of(e.account), bytes_of(e.host_account), 1, bytes_of(e.vm_list),
                vm_count(bytes_of(e.vm_list)));
  }
}

// Writes the script calls that fill both editors when the page opens, each with the first entry of
// its list. The last flag of a source call is 0 for an empty list and 1 for a stored entry.
void cfg_func_load(std::FILE* out) {
  WebReply_Clear();
  std::string text;
  if (g_settings.source_count == 0) {
    text = "Func_Select(1,'0.0.0.0','" + in_script(secret(build_config::kDefaultCommunity)) + "','',0);\n";
  } else {
    const SourceEntry& e = g_settings.sources[0];
    text = "Func_Select(1,'" + in_script(bytes_of(e.ip)) + "','" + in_script(secret(bytes_of(e.community))) + "','" +
           in_script(bytes_of(e.usm_user)) + "',1);\n";
  }
  // A session other than level 0 gets the same call as an empty list, so it cannot tell whether
  // servers are set.
  if (g_settings.vcenter_count == 0 || !administrator()) {
    text += "Func_SelectVCenter(1,'0.0.0.0','','', '', '',0,'');\n";
  } else {
    const VcenterEntry& v = g_settings.vcenters[0];
    text += "Func_SelectVCenter(1,'" + in_script(bytes_of(v.host)) + "','" + in_script(bytes_of(v.account)) + "','','" +
            in_script(bytes_of(v.host_account)) + "', '', 1,'" + in_script(bytes_of(v.vm_list)) + "');\n";
  }
  write_raw(out, text);
}

void cfg_value(std::FILE* out, int index) {
  const AgentSettings& s = g_settings;
  const auto reaction = [&](int r) -> const ReactionSetting& { return s.reactions[static_cast<std::size_t>(r)]; };
  switch (index) {
    case 0: case 1: case 2: case 3: case 4: return emit_number(out, reaction(index).enable);
    case 5: return emit_number(out, s.notify_enable);
    case 6: return emit_number(out, s.command_enable);
    case 7: case 8: case 9: case 10: case 11: return emit_number(out, reaction(index - 7).delay);
    case 12: return cfg_source_list(out);
    case 14: return emit_number(out, s.notify_period);
    case 16: return emit(out, html(secret(multibyte(s.command_file))));
    case 17: return administrator() ? emit_number(out, s.command_before) : WebReply_Clear();
    case 18: return cfg_func_load(out);
    case 19: return emit_number(out, s.logical);
    case 20: return emit_number(out, s.trap_port);
    case 21: return emit_number(out, s.shutdown_type);
    case 22: return emit_number(out, s.snmp_port);
    case 23: return emit(out, html(secret(bytes_of(s.usm_context))));
    case 24: return emit_number(out, s.manageable);
    case 25: return emit_number(out, s.vm_enable);
    case 26: return emit_number(out, s.vm_type);
    case 27: return emit(out, html(secret(multibyte(s.vm_server))));
    case 28: return emit(out, html(secret(multibyte(s.vm_account))));
    case 29: return WebReply_Clear();  // the VM password never goes to a page
    case 30: return cfg_vcenter_list(out);
    case 31: return emit_number(out, s.guest_enable);
    case 32: return emit_number(out, s.exit_maintenance);
    case 33: return emit_number(out, s.exit_delay);
    case 34: return emit_number(out, s.poll_lost_shutdown);
    case 35: return emit_number(out, s.runtime_low_minutes);
    case 36: return emit_number(out, s.charge_low_percent);
    case 37: return emit(out, html(secret(bytes_of(s.event_command))));
    case 38: return administrator() ? emit_number(out, s.event_level) : WebReply_Clear();
    default: return;
  }
}

void forward_value(std::FILE* out, int index) {
  WebReply_Clear();
  const std::size_t count = std::min<std::size_t>(g_settings.forward_count, kForwardCapacity);
  if (index == 0) {
    const auto row = [&](std::size_t n, std::string_view ip, int port, int flag) {
      write_raw(out, "<tr align=center><td>" + n_text(n) + "</td><td>" +
                         row_link(n_text(n), "Func_Select", n, {ip, std::to_string(port), std::to_string(flag)}, ip) +
                         "</td><td>" + std::to_string(port) + "</td></tr>\n");
    };
    if (count == 0) return no_entries_row(out, 3);
    for (std::size_t i = 0; i < count; ++i) row(i + 1, bytes_of(g_settings.forwards[i].ip), g_settings.forwards[i].port, 1);
    return;
  }
  // An empty list starts the editor with port 162, the standard port for SNMP traps, and flag 0.
  if (count == 0) return write_raw(out, "Func_Select(1,'0.0.0.0',162,0);\n");
  write_raw(out, "Func_Select(1,'" + in_script(bytes_of(g_settings.forwards[0].ip)) + "'," +
                     std::to_string(g_settings.forwards[0].port) + ",1);\n");
}

void access_value(std::FILE* out, int index) {
  WebReply_Clear();
  // Other sessions get nothing at all here, neither an empty-list row nor a script call.
  if (!administrator()) return;
  const std::size_t count = std::min<std::size_t>(g_settings.snmp_access_count, kSnmpAccessCapacity);
  const std::string_view default_community = build_config::kDefaultCommunity;
  if (index == 0) {
    const auto row = [&](std::size_t n, std::string_view ip, std::string_view community, int permission, int flag) {
      write_raw(out, "<tr align=center><td>" + n_text(n) + "</td><td>" +
                         row_link(n_text(n), "Func_Select", n,
                                  {ip, community, std::to_string(permission), std::to_string(flag)}, ip) +
                         "</td><td>" + html(community) + "</td><td>" + permission_name(permission) + "</td></tr>\n");
    };
    if (count == 0) return no_entries_row(out, 4);
    for (std::size_t i = 0; i < count; ++i) {
      const SnmpAccessEntry& e = g_settings.snmp_access[i];
      row(i + 1, bytes_of(e.ip), bytes_of(e.community), e.permission, 1);
    }
    return;
  }
  if (count == 0) return write_raw(out, "Func_Select(1,'0.0.0.0','" + in_script(default_community) + "',0,0);\n");
  const SnmpAccessEntry& e = g_settings.snmp_access[0];
  write_raw(out, "Func_Select(1,'" + in_script(bytes_of(e.ip)) + "','" + in_script(bytes_of(e.community)) + "'," +
                     std::to_string(e.permission) + ",1);\n");
}

void usm_value(std::FILE* out, int index) {
  WebReply_Clear();
  if (!administrator()) return;
  const std::size_t count = std::min<std::size_t>(g_settings.usm_count, kUsmCapacity);
  if (index == 0) {
    const auto row = [&](std::size_t n, std::string_view user, int security, std::string_view auth,
                         std::string_view priv, int permission, int flag) {
      write_raw(out, "<tr align=center><td>" + n_text(n) + "</td><td>" +
                         row_link(n_text(n), "Func_Select", n,
                                  {user, std::to_string(security), auth, priv, std::to_string(permission),
                                   std::to_string(flag)},
                                  user) +
                         "</td><td>" + security_name(security) + "</td><td>" + std::string(auth) + "</td><td>" +
                         std::string(priv) + "</td><td>" + permission_name(permission) + "</td></tr>\n");
    };
    if (count == 0) return no_entries_row(out, 6);
    for (std::size_t i = 0; i < count; ++i) {
      const UsmUserEntry& e = g_settings.usm_users[i];
      // The auth and priv texts are passed empty, so neither the link nor the cells carry what is
      // stored for them.
      row(i + 1, bytes_of(e.user), e.security, "", "", e.permission, 1);
    }
    return;
  }
  if (count == 0) return write_raw(out, "Func_Select(1,'',0,'auth','priv',0,0);\n");
  const UsmUserEntry& e = g_settings.usm_users[0];
  write_raw(out, "Func_Select(1,'" + in_script(bytes_of(e.user)) + "'," + std::to_string(e.security) + ",'',''," +
                     std::to_string(e.permission) + ",1);\n");
}

// --- lookup ------------------------------------------------------------

struct Group {
  const char* const* names;
  int count;
  void (*value)(std::FILE* out, int index);
};

constexpr const char* kSum[] = {"SUM_HOST_NAME",  "SUM_OS_DESC",    "SUM_TRAP_PORT", "SUM_OS_COUNTDOWN",
                                "SUM_SHUT_TYPE",  "SUM_SOURCE_LIST", "SUM_SLOG_LIST", "SUM_SOURCE_NUM",
                                "SUM_SLOG_NUM",   "SUM_OS_CANCEL",   "SUM_SOCKET_NOTICE"};
constexpr const char* kLog[] = {"LOG_PAGE", "LOG_BUTTON", "LOG_ISPAGE", "LOG_ISDATE",
                                "LOG_FROM", "LOG_TO",     "LOG_SELECTID"};
constexpr const char* kHcg[] = {"HCG_MAX_DATANUM", "HCG_MAX_EVENTNUM", "HCG_AE_INTERVAL", "HCG_AE_PATH"};
constexpr const char* kCfg[] = {
    "CFG_PF_EN",       "CFG_BL_EN",      "CFG_OL_EN",      "CFG_BP_EN",     "CFG_SS_EN",       "CFG_MSG_EN",
    "CFG_CMD_EN",      "CFG_OSD_PF",     "CFG_OSD_BL",     "CFG_OSD_OL",    "CFG_OSD_BP",      "CFG_OSD_SS",
    "CFG_SRC_LIST",    "CFG_MSG_EN",     "CFG_MSG_PERIOD", "CFG_CMD_EN",    "CFG_CMD_FILE",    "CFG_CMD_BEFORE",
    "CFG_FUNC_LOAD",   "CFG_SRC_LOGICAL", "CFG_TRAP_PORT", "CFG_SHUT_TYPE", "CFG_SNMP_PORT",   "CFG_USM_CONTEXT",
    "CFG_MAG_EN",      "CFG_VM_EN",      "CFG_VM_TYPE",    "CFG_VM_HOST",   "CFG_VM_ACCOUNT",  "CFG_VM_PASSWORD",
    "CFG_VCENTER_LIST", "CFG_GS_EN",     "CFG_EXIT_MT",    "CFG_EXIT_DELAY", "CFG_POLL_LOST",
    "CFG_RUNTIME_LOW", "CFG_CHARGE_LOW",  "CFG_EVT_CMD",   "CFG_EVT_LEVEL"};
constexpr const char* kFwd[] = {"FWD_TARGET_LIST", "FWD_FUNC_LOAD"};
constexpr const char* kAcs[] = {"ACS_SOURCE_LIST", "ACS_FUNC_LOAD"};
constexpr const char* kUsm[] = {"USM_USER_LIST", "USM_FUNC_LOAD"};
constexpr const char* kNot[] = {"NOT_DELAY"};
constexpr const char* kDbg[] = {"DBG_TX_OK",       "DBG_TX_ERR",      "DBG_RX_OK",  "DBG_RX_TIMEOUT",
                                "DBG_RX_CSERR",    "DBG_RX_OVERFLOW", "DBG_RX_PARSEERR", "DBG_VER_OS",
                                "DBG_VER_NMC",     "DBG_VER_UPS",     "DBG_COM_LOG", "DBG_COM_FILE",
                                "DBG_TRAPS_ACCEPTED", "DBG_TRAPS_REFUSED", "DBG_TRAPS_FORWARDED", "DBG_SNMP_REQUESTS",
                                "DBG_WEB_REQUESTS",   "DBG_SINCE"};

void hcg_value(std::FILE* out, int index) {
  if (index == 1) return emit_number(out, kEventLogLimit);
  emit(out, "");
}
void not_value(std::FILE* out, int) { emit_number(out, g_notify_delay); }
// The diagnostics page: what the agent received and sent since it started,
// from the counts the metrics show (the serial-link values of the first
// twelve names have no meaning here and stay empty).
void dbg_value(std::FILE* out, int index) {
  const Counters& c = g_counters;
  std::uint64_t refused = 0, snmp = 0, web = 0;
  for (std::size_t r = 1; r < c.traps.size(); ++r) refused += c.traps[r];
  for (const auto& version : c.snmp)
    for (std::uint64_t n : version) snmp += n;
  for (std::uint64_t n : c.web) web += n;
  switch (index) {
    case 12: return emit(out, std::to_string(c.traps[static_cast<std::size_t>(TrapResult::kAccepted)]));
    case 13: return emit(out, std::to_string(refused));
    case 14: return emit(out, std::to_string(c.traps_forwarded));
    case 15: return emit(out, std::to_string(snmp));
    case 16: return emit(out, std::to_string(web));
    case 17: return emit(out, Status_LocalTime(c.start_time));
    default: return emit(out, "");
  }
}

// The fire drill of the installed settings (a power failure from every
// source), for the administrator: it shows the command file and the
// generated VM files. It runs in a child process, so the agent's own state
// stays as it is; the drill simulates its clock and ends at once.
constexpr const char* kDrl[] = {"DRL_REPORT"};
DrillReportRunner g_drill_runner = nullptr;
// The drill runs while the page is being written, each time the value is asked for, and the level
// is tested first so that other sessions cannot start it.
void drill_value(std::FILE* out, int) {
  if (!administrator()) return emit(out, "");
  std::string text = g_drill_runner ? g_drill_runner() : std::string();
  if (text.empty()) text = "The drill could not be run.";
  // The report of many sources is longer than a value's text: the page gets
  // it whole.
  const std::string page = html(text);
  // The reply text is set as well as the page, and the page is written directly so that the report
  // is not cut.
  WebReply_Set(page);
  write_raw(out, page);
}

template <std::size_t N>
constexpr Group group(const char* const (&names)[N], void (*value)(std::FILE*, int)) {
  // The count is taken from the array itself, so adding a name cannot leave it out of date.
  return Group{names, static_cast<int>(N), value};
}

// The first three characters of each table's first name select the group, so all names of one
// table must share them and no two tables may use the same three.
const Group kGroups[] = {group(kSum, sum_value),     group(kLog, log_value),    group(kHcg, hcg_value),
                         group(kCfg, cfg_value),     group(kFwd, forward_value), group(kAcs, access_value),
                         group(kUsm, usm_value),     group(kNot, not_value),    group(kDbg, dbg_value),
                         group(kDrl, drill_value)};

}  // namespace

void DevicePage_SetDrillRunner(DrillReportRunner runner) { g_drill_runner = runner; }

void DevicePage_Value(std::FILE* out, const char* name, int, const char* const*) {
  WebReply_Clear();
  // Clearing comes before this test, so a null, short or unknown name leaves an empty reply rather
  // than the previous value.
  if (!name || std::strlen(name) < 3) return;
  for (const Group& g : kGroups) {
    if (std::strncmp(name, g.names[0], 3) != 0) continue;
    for (int i = 0; i < g.count; ++i) {
      const std::size_t length = std::strlen(g.names[i]);
      // Only the length of the listed name is compared, so text after it in the request is
      // ignored. A name that is the start of another must therefore be listed after the longer
      // one, or it would answer for both.
      if (std::strncmp(name, g.names[i], length) == 0) return g.value(out, i);
    }
    return;
  }
}

int DevicePage_NotifyDelay() { return g_notify_delay; }
