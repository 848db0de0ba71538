// The fire drill. The agent's modules keep their effects behind operations
// tables (event log, command runner, wall broadcast, generated files, trap
// receiver, SNMP sockets, settings save); the drill fills those tables with
// recorders and then runs the agent's own loop step (Agent_Step) over a
// simulated clock, so the timeline comes from the same alarm state,
// combination, countdown and shutdown code the daemon runs. Traps are handed
// to the alarm state as the trap receiver would hand them over.
#include "daemon/drill.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "config/settings.h"
#include "core/alarm_state.h"
#include "core/command.h"
#include "core/command_runner.h"
#include "core/shutdown.h"
#include "core/source_rules.h"
#include "core/timer_queue.h"
#include "daemon/agent.h"
#include "eventlog/event_log.h"
#include "snmp/poll_client.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_receiver.h"
#include "web/wide_text.h"
#include "util/file_util.h"
#include "util/paths.h"
#include "util/socket_status.h"

namespace {

// Plays power events against the settings on a simulated clock and returns a timeline with a list
// of findings. Drill_Run loads the settings, installs the recorders, runs the preflight checks
// with recording off, masks the passwords and then steps the agent until an end is reached. The
// recorders find the current run through g_run, which is set only while Drill_Run works. Settings
// and tables are changed for the whole process and not restored, so Drill_RunInChild does the work
// in a forked child and reads the text back through a pipe. The formatters need nothing but the
// finished report.
constexpr const char* kEventNames[kReactionCount] = {"power-fail", "battery-low", "overload", "bypass",
                                                     "smart-shutdown"};
// The three name tables share one index, the reaction number, so an entry moved in one must move
// in the others. The event names are what the command line accepts; these are the words used in
// the timeline and findings.
constexpr const char* kConditionNames[kReactionCount] = {"power fail", "battery low", "overload", "bypass",
                                                         "smart shutdown"};
// The reactions as the Shutdown & sources page labels them.
constexpr const char* kReactionLabels[kReactionCount] = {"Power failure", "Battery low", "Overload", "Bypass",
                                                         "Smart shutdown"};
// The quotation marks belong to the constant, so texts that insert it add none of their own.
constexpr const char kCommandBeforeLabel[] = "\"Run it when less than this many seconds remain\"";
constexpr const char kMask[] = "********";
// The simulation stops at the latest this long after the last scheduled event.
constexpr std::int64_t kHorizonMs = 24LL * 3600 * 1000;
// With nothing left to happen, the drill ends this long after the last event.
constexpr std::int64_t kSettleMs = 3000;

// One trap from one card. An entry stays in the list after delivery with taken set, and the run
// counts as pending while an entry is still untaken. The clears flag only changes the wording,
// because the event number already differs between setting and clearing.
struct Delivery {
  std::int64_t at_ms;
  int source;
  int event;
  int reaction;
  bool clears;
  bool taken;
};

// State of one drill run; the recorders write into it.
struct DrillRun {
  // Borrowed from Drill_Run, whose local report outlives the run.
  DrillReport* report = nullptr;
  std::int64_t now_ms = 0;
  std::vector<Delivery> deliveries;
  bool preflight = false;             // effects are checks: nothing goes on the timeline
  std::vector<std::string> refusals;  // level-3 records made during the preflight
  // Set by the resume hook and read only to word the end of a hibernation.
  bool resumed = false;
};

// The operations tables hold plain function pointers without a context argument, so the recorders
// need this global to find their run. That allows one run at a time in a process.
DrillRun* g_run = nullptr;

// The returned reference points into the timeline vector and holds only until the next add_step,
// which may move the elements. Callers fill in the extra fields at once, before they call agent
// code that could log.
DrillStep& add_step(const char* kind, std::string text) {
  DrillStep step;
  step.at_ms = g_run->now_ms;
  step.kind = kind;
  step.text = std::move(text);
  g_run->report->timeline.push_back(std::move(step));
  return g_run->report->timeline.back();
}

// The index counts from 0 and is not checked; callers stay below sources_in_use().
std::string source_ip(int s) { return g_settings.sources[static_cast<std::size_t>(s)].ip.data(); }

// The configured count is capped at the array size, so loops over the sources cannot run past it.
int sources_in_use() { return std::min<int>(g_settings.source_count, kMaxSources); }

// --- recorders behind the agent's tables -----------------------------------

void record_log(const char* source, int level, const char* message, ...) {
  // The variable arguments are C strings ended by a null pointer. Reading stops at that null or
  // after kEventLogMaxArgs strings, so a caller passing fewer must supply the null.
  const char* args[kEventLogMaxArgs];
  int argc = 0;
  va_list list;
  va_start(list, message);
  while (argc < kEventLogMaxArgs) {
    const char* arg = va_arg(list, const char*);
    if (!arg) break;
    args[argc++] = arg;
  }
  va_end(list);
  char text[kEventLineBuffer];
  EventLog_Compose(text, sizeof text, message ? message : "", args, argc);
  // During the preflight a record of level 3 or higher is kept as a refusal for check_templates to
  // report; lower levels are dropped. Either way the timeline stays untouched.
  if (g_run->preflight) {
    if (level >= 3) g_run->refusals.emplace_back(text);
    return;
  }
  DrillStep& step = add_step("log", text);
  step.source = source ? source : "";
  step.level = level;
}

// The purpose is told from the last path component of the capture file. Without a slash
// find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept. Unknown or null
// names get the general wording.
std::string purpose_of(const char* capture) {
  std::string name = capture ? capture : "";
  name = name.substr(name.find_last_of('/') + 1);
  if (name == "qx_cmd_external") return "run the user command";
  if (name == "qx_cmd_vcentertest") return "run the vCenter shutdown command file";
  if (name == "qx_cmd_vm") return "run the VM shutdown command file";
  if (name == "qx_cmd_hibernate") return "hibernate the host";
  if (name == "qx_cmd_shut") return "run the host's shutdown command file";
  return "run a command";
}

// The calling code gets a default CommandOutcome in both phases, since no command is run that
// could give a real one. The third argument has no effect here.
CommandOutcome record_command(const char* line, const char* capture, std::uint32_t) {
  if (!g_run->preflight) {
    DrillStep& step = add_step("command", purpose_of(capture) + ": " + (line ? line : ""));
    step.command = line ? line : "";
  }
  return CommandOutcome{};
}

// A background command is recorded as a run; there is no process to reap.
pid_t record_spawn(const char* line, const char* capture) {
  record_command(line, capture, 0);
  return 0;
}

void record_wall(int, const char* source, const char* text) {
  if (g_run->preflight) return;
  DrillStep& step = add_step("wall", std::string("<") + (source ? source : "") + ">: " + (text ? text : ""));
  step.source = source ? source : "";
}

int record_generated(const std::string& path, std::string_view first, std::string_view second) {
  if (g_run->preflight) return 1;
  // The two parts are joined to show the file as one text. The path goes into the command field,
  // which Drill_FormatJson prints as "path" for steps of this kind.
  DrillStep& step = add_step("file", "generate " + path.substr(path.find_last_of('/') + 1) + " (not written)");
  step.command = path;
  step.content = std::string(first) + std::string(second);
  return 1;
}

int record_settings_save() {
  if (!g_run->preflight) add_step("settings", "save the settings to agent.ini (not written)");
  return 1;
}

void record_resume() {
  g_run->resumed = true;
  add_step("resume", "the host has resumed: the agent clears its alarm state and counts from now");
}

// One call hands over each delivery that is due, not just the first, and returns their number.
// With two cards and an event at 0 s, both traps are applied in the same poll. The address
// argument is left unfilled.
int deliver_traps(sockaddr_storage*) {
  int taken = 0;
  for (Delivery& d : g_run->deliveries) {
    if (d.taken || d.at_ms > g_run->now_ms) continue;
    d.taken = true;
    ++taken;
    // The notice is a shared global, so it is reset for each trap to keep fields of the previous
    // one out.
    g_trap_notice = TrapNotice{};
    g_trap_notice.sourceIndex = d.source;
    g_trap_notice.version = 0;
    g_trap_notice.kind = 6;
    g_trap_notice.family = kFamilyMibV4;
    g_trap_notice.eventNumber = d.event;
    char text[160];
    std::snprintf(text, sizeof text, "trap from %s: MIBv4 event %d (%s%s)", source_ip(d.source).c_str(), d.event,
                  kConditionNames[d.reaction], d.clears ? " cleared" : "");
    DrillStep& step = add_step("trap", text);
    step.source = source_ip(d.source);
    // Called after the trap step is complete: log records it causes then follow the trap in the
    // timeline, and the step reference above is no longer needed if they move the vector.
    Source_ApplyTrap();
  }
  return taken;
}

void nothing() {}
void nothing_port(std::uint16_t) {}
void nothing_forward(const sockaddr_storage*) {}

// Needed before the preflight as well as the simulation, because check_templates already calls the
// agent's command builders. Their file writes go through g_command_effects and would reach the
// disk without these entries.
void install_recorders() {
  g_eventlog.Add = record_log;
  g_command_runner.Execute = record_command;
  g_command_runner.Spawn = record_spawn;
  Source_KeepStateInMemory();
  g_command_effects = CommandEffectOps{
      .Wall = record_wall,
      .WriteGenerated = record_generated,
      .SaveSettings = record_settings_save,
  };
  g_trap_receiver =
      TrapReceiverOps{.Close = nothing, .Open = nothing_port, .Poll = deliver_traps, .ForwardSend = nothing_forward};
  g_snmp_agent = SnmpAgentOps{};
  g_snmp_agent.Close = nothing;
  Shutdown_SetResumeHook(record_resume);
  // The simulated clock drives the countdown through the second ticks.
  Shutdown_SetClock(nullptr);
}

// --- settings --------------------------------------------------------------

// Reads agent.ini into g_settings as the agent's start does (onto the
// defaults; a damaged file gives way to the last good copy), without ever
// writing or moving a file. Returns a SettingsLoadResult.
int load_settings(const std::string& path) {
  // The reset empties the vCenter list, so it has to come before the read; afterwards it would
  // wipe the entries just loaded. Keys absent from the file keep the value that Settings_Defaults
  // gave them.
  Agent_ResetState();
  Settings_Defaults();
  auto read_whole = [](const std::string& file) {
    int version = 0;
    if (!Settings_ReadWhole(g_settings, version, file, nullptr, nullptr)) return false;
    Settings_Migrate(g_settings, version);
    return true;
  };
  if (read_whole(path)) return kSettingsLoaded;
  // Separates a missing file from an unreadable one. lstat looks at the name itself, so a symbolic
  // link to nowhere counts as present and leads to the last good copy instead of the plain
  // defaults.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return kSettingsDefaulted;
  return read_whole(Settings_LastGoodPath(Settings_Store())) ? kSettingsDamagedLastGood : kSettingsDamagedDefaults;
}

// The drill shows the generated files with their passwords masked.
void mask_passwords() {
  // Only a password that is set gets masked, so an empty one still shows as empty in the generated
  // files.
  if (g_settings.vm_password[0] != L'\0') {
    g_settings.vm_password.fill(L'\0');
    for (std::size_t i = 0; kMask[i]; ++i) g_settings.vm_password[i] = static_cast<wchar_t>(kMask[i]);
  }
  for (VcenterEntry& v : g_settings.vcenters) {
    for (auto* field : {&v.password, &v.host_password}) {
      if ((*field)[0] == '\0') continue;
      // Clearing the whole field first removes the tail of a long password: the mask covers 8
      // characters, so a password of 12 would otherwise leave its last 4 readable. It also leaves
      // the zero that ends the text.
      field->fill('\0');
      std::memcpy(field->data(), kMask, sizeof kMask - 1);
    }
  }
}

// --- preflight -------------------------------------------------------------

void report_problem(DrillReport& report, std::string problem, std::string fix) {
  report.findings.push_back({std::move(problem), std::move(fix)});
}

// An unset and an empty PATH both give the fixed list. The findings print this same string, so the
// user sees the directories that were really searched.
std::string search_path() {
  const char* path = std::getenv("PATH");
  return path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

bool on_path(const std::string& tool) {
  std::string path = search_path();
  std::size_t at = 0;
  // The comparison is <= so that an empty part at the end is visited too. For "/bin:" the first
  // pass takes "/bin", the second starts at 5, equal to the size, and yields an empty part, which
  // means the current directory.
  while (at <= path.size()) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    if (dir.empty()) dir = ".";
    std::string file = dir + "/" + tool;
    struct stat st {};
    // A directory can carry the execute right as well, hence the test for a regular file. stat
    // follows symbolic links, so a linked tool is judged by its target.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// True when a line of the script (comments left out) calls the tool by name.
bool mentions(std::string_view script, std::string_view tool) {
  // Characters that can continue a name. Hyphen, dot and slash are among them, so neither
  // "sshpass" nor "ssh-keygen" counts as a call of "ssh", and a tool written with its full path is
  // not matched by its bare name.
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/';
  };
  std::size_t line_start = 0;
  while (line_start < script.size()) {
    std::size_t line_end = script.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = script.size();
    std::string_view line = script.substr(line_start, line_end - line_start);
    std::size_t first = line.find_first_not_of(" \t");
    // Only lines whose first visible character is # are left out; a comment behind a command on
    // the same line is still searched.
    if (first != std::string_view::npos && line[first] != '#') {
      // The search goes on one character further after a rejected hit. In "sshpass -p x ssh host"
      // the hit at 0 fails because a "p" follows, and the one at 13 is accepted.
      for (std::size_t at = line.find(tool); at != std::string_view::npos; at = line.find(tool, at + 1)) {
        bool before = at == 0 || !word_char(line[at - 1]);
        bool after = at + tool.size() >= line.size() || !word_char(line[at + tool.size()]);
        if (before && after) return true;
      }
    }
    line_start = line_end + 1;
  }
  return false;
}

// One requirement of a command file. Within an entry a single alternative is enough; several
// entries for one file are checked separately and can each give a finding.
struct ToolNeed {
  std::vector<const char*> alternatives;  // any one of them will do
  const char* package;
};

// The tools the shipped command files call. A tool counts only when the
// installed file calls it, so a customised file is judged by what it does.
std::vector<ToolNeed> tools_of(const std::string& name) {
  if (name == "command.shutdown" || name == "command.poweroff") return {{{"systemctl", "shutdown"}, "systemd-sysv"}};
  if (name == "command.hibernate") return {{{"systemctl"}, "systemd"}};
  if (name == "command.wall") return {{{"wall"}, "bsdutils"}};
  if (name == "command.ESX4") return {{{"ssh"}, "openssh-client"}};
  // Two entries instead of two alternatives: a template that calls both ssh and sshpass needs both
  // installed.
  if (name == "command.ESX65.template" || name == "command.ESX5.template" || name == "command.ESX65.Exit.template")
    return {{{"ssh"}, "openssh-client"}, {{"sshpass"}, "sshpass"}};
  if (name == "command.KVM") return {{{"virsh"}, "libvirt-clients"}};
  if (name == "command.Xen") return {{{"xl"}, "xen-utils"}};
  if (name == "command.VMVCenter.template" || name == "command.VMVCenter.Exit.template")
    return {{{"govc"}, "govc (the vSphere command-line client)"}};
  // A name without an entry gets the file checks of check_file but no tool check.
  return {};
}

// The kernel lists "disk" in this file when it offers suspend to disk. check_file accepts that in
// place of a missing tool for command.hibernate.
bool hibernation_by_kernel() {
  FileBuffer state = UF_FileLoad("/sys/power/state");
  return state && std::strstr(state.get(), "disk");
}

struct NeededFile {
  std::string name;
  bool runs;        // run as a program (else a template, read)
  std::string why;  // the setting that needs it
};

// Derives the list from the settings alone, without looking at the disk; check_file does that for
// each entry. Each entry carries the setting that asked for it, so a finding can name what to
// change.
std::vector<NeededFile> needed_files() {
  const AgentSettings& s = g_settings;
  std::vector<NeededFile> files;
  if (s.notify_enable) files.push_back({"command.wall", true, "Notify Message Enable=Yes"});
  switch (s.shutdown_type) {
    case 0:
      files.push_back({"command.shutdown", true, "Type=0 (shutdown)"});
      break;
    case 1:
      files.push_back({"command.poweroff", true, "Type=1 (power off)"});
      break;
    // Hibernation needs two files, because a failed attempt falls back to the ordinary shutdown.
    case 2:
      files.push_back({"command.hibernate", true, "Type=2 (hibernate)"});
      files.push_back({"command.shutdown", true, "Type=2 (a failed hibernation shuts down)"});
      break;
    // Other type numbers need no file; simulate ends such a run with a note that nothing more is
    // run.
    default:
      break;
  }
  if (!s.vm_enable) return files;
  bool server = s.vm_server[0] != L'\0';
  // vCenter entries and a directly addressed server are separate cases, and settings with both
  // need the files of both.
  if (s.vcenter_count > 0) {
    files.push_back({"command.VMVCenter.template", false, "VM Enable=Yes with vCenter entries"});
    if (s.exit_maintenance) files.push_back({"command.VMVCenter.Exit.template", false, "Exit Maintenance=Yes"});
  }
  if (server) {
    // The position in this table is the VM type, so its order is fixed. Types 0 and 1 are
    // templates that are read, types 2 to 4 are programs: type 3 gives command.Xen with runs set.
    // A type above 4 would index past the end and is kept out below.
    static const char* kVmFiles[] = {"command.ESX65.template", "command.ESX5.template", "command.ESX4", "command.Xen",
                                     "command.KVM"};
    if (s.vm_type <= 4) {
      char why[64];
      std::snprintf(why, sizeof why, "VM Enable=Yes, VM Type=%d", s.vm_type);
      files.push_back({kVmFiles[s.vm_type], s.vm_type >= 2, why});
    }
    if (s.vm_type == 0 && s.exit_maintenance)
      files.push_back({"command.ESX65.Exit.template", false, "Exit Maintenance=Yes"});
  }
  return files;
}

void check_file(DrillReport& report, const NeededFile& f) {
  std::string path = Path_Install("command/" + f.name);
  struct stat st {};
  // A missing file ends the check, since nothing further can be learnt from it. The later tests do
  // not exclude each other, so one file can give several findings.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    report_problem(report, path + " is missing (needed for " + f.why + ").",
                   "Install it again from the agent's package, or change the setting that needs it.");
    return;
  }
  // Looks at the owner's execute bit in the mode, which gives the same answer whichever user runs
  // the drill.
  if (f.runs && (st.st_mode & S_IXUSR) == 0)
    report_problem(report, path + " is not executable.", "Make it executable: chmod 755 " + path);
  if (!f.runs && ::access(path.c_str(), R_OK) != 0)
    report_problem(report, path + " cannot be read.", "Make it readable by root: chmod 644 " + path);
  if (st.st_uid != 0)
    report_problem(report, path + " is not owned by root.", "Give it to root: chown root:root " + path);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    report_problem(report, path + " may be changed by other users than its owner.",
                   "Remove their write right: chmod go-w " + path);

  FileBuffer text = UF_FileLoad(path.c_str());
  // The tool check needs the text; without it the permission findings above are what remains.
  if (!text) return;
  for (const ToolNeed& need : tools_of(f.name)) {
    std::vector<const char*> called;
    // Only alternatives the file really calls are looked up. If command.shutdown calls just
    // "shutdown", a systemctl on the PATH does not make up for its absence.
    for (const char* tool : need.alternatives)
      if (mentions(text.get(), tool)) called.push_back(tool);
    if (called.empty()) continue;
    // One tool found is enough, as the file may pick among them itself; the finding then arises
    // only when none is there and names them joined with "or".
    bool present = std::any_of(called.begin(), called.end(), [](const char* t) { return on_path(t); });
    if (!present && f.name == "command.hibernate" && hibernation_by_kernel()) present = true;
    if (present) continue;
    std::string names = called[0];
    for (std::size_t i = 1; i < called.size(); ++i) names += std::string(" or ") + called[i];
    report_problem(report, path + " calls " + names + ", which is not found on the PATH (" + search_path() + ").",
                   std::string("Install ") + need.package + ", or change the command file.");
  }
}

// The daemon's own generation of every command file the settings use, with
// the generated files discarded: a template its settings do not fit is
// refused here exactly as at the shutdown.
void check_templates(DrillReport& report) {
  // The builders' return values are not used. A refusal arrives as a log record of level 3 or
  // higher, which record_log collects while preflight is set, so the list must start empty.
  g_run->refusals.clear();
  std::uint32_t count = std::min<std::uint32_t>(g_settings.vcenter_count, kVcenterCapacity);
  bool exits = g_settings.exit_maintenance != 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    Command_BuildVCenter(static_cast<int>(i), false);
    // The exit variant is a separate generation and can be refused even when the first one fits.
    if (exits) Command_BuildVCenter(static_cast<int>(i), true);
  }
  if (g_settings.vm_server[0] != L'\0') {
    Command_BuildVm(false);
    if (exits) Command_BuildVm(true);
  }
  for (const std::string& refusal : g_run->refusals)
    report_problem(
        report, refusal,
        "Correct the template: a text conversion may stand outside quotes, inside double quotes or in a comment "
        "only, and a literal percent sign is written %%.");
}

// A set event command must be a program the agent can start: a missing or
// non-executable one would leave every notification unsent.
void check_event_command(DrillReport& report) {
  const std::string path(g_settings.event_command.data(),
                         ::strnlen(g_settings.event_command.data(), g_settings.event_command.size()));
  if (path.empty() || ::access(path.c_str(), X_OK) == 0) return;
  report_problem(report, "The event command " + path + " is not found or not executable.",
                 "Install the program (copy an example of the command folder and make it executable), or correct "
                 "\"Event command\" on the Shutdown & sources page.");
}

void check_user_command(DrillReport& report) {
  const AgentSettings& s = g_settings;
  if (!s.command_enable) return;
  std::string line = Command_NarrowText(s.command_file);
  std::size_t first = line.find_first_not_of(" \t");
  // A blank command is reported, but the check goes on, because the timing below can be wrong
  // independently of it.
  if (first == std::string::npos) {
    report_problem(report, "\"Run a command before the end\" is ticked, but \"Command file\" is empty.",
                   "On the Shutdown & sources page, enter the command line to run before the shutdown in "
                   "\"Command file\", or untick \"Run a command before the end\".");
  } else {
    // The first word ends at a blank or a shell operator, so "/opt/save.sh; sync" gives
    // "/opt/save.sh". With no such character the count is npos less the start, which substr cuts
    // to the rest of the line.
    std::string word = line.substr(first, line.find_first_of(" \t;&|<>", first) - first);
    // A word with a slash is taken as a path and tested directly, as a shell would; other words
    // are searched on the PATH.
    bool found = word.find('/') != std::string::npos ? ::access(word.c_str(), X_OK) == 0 : on_path(word);
    if (!found)
      report_problem(report, "The user command " + word + " is not found or not executable.",
                     "Correct \"Command file\" on the Shutdown & sources page, or install the command.");
  }
  // With 0 the remaining time never falls below the limit, so comparing it with the delays would
  // be pointless.
  if (s.command_before == 0) {
    report_problem(report, std::string(kCommandBeforeLabel) + " is 0: the user command never runs.",
                   std::string("On the Shutdown & sources page, set ") + kCommandBeforeLabel +
                       " to the seconds the command needs before the shutdown.");
    return;
  }
  for (std::size_t r = 0; r < kReactionCount; ++r) {
    const ReactionSetting& reaction = s.reactions[r];
    // Reactions that cannot start a shutdown are passed over. With a delay of 30 s, a limit of 29
    // is accepted, while 30 and 60 are reported: the countdown already starts within the limit and
    // leaves the command at most 30 s.
    if (!reaction.enable || reaction.delay == 0 || s.command_before < reaction.delay) continue;
    char text[320];
    std::snprintf(text, sizeof text,
                  "The user command runs when less than %u s remain, which is not shorter than the %s delay of %u "
                  "s: on a %s it runs as soon as the countdown starts and has at most %u s before the shutdown.",
                  s.command_before, kReactionLabels[r], reaction.delay, kConditionNames[r], reaction.delay);
    char fix[320];
    std::snprintf(fix, sizeof fix, "On the Shutdown & sources page, lower %s below %u, or raise the %s delay.",
                  kCommandBeforeLabel, reaction.delay, kReactionLabels[r]);
    report_problem(report, text, fix);
  }
}

// A port the agent listens on that another program holds: the agent's
// socket on it cannot open, and what is sent to it goes to that program.
void check_ports(DrillReport& report) {
  // Without a pid file this is -1, which matches no holder, so each foreign process on the ports
  // is reported.
  const int agent = Agent_ReadPid();
  struct Port {
    bool udp;
    std::uint16_t port;
    bool wanted;
    const char* what;
    const char* loss;
    const char* setting;
  };
  // Both UDP ports are checked regardless of the settings; the web ports count only when their
  // listener bit is set, since a closed listener cannot collide.
  const Port ports[] = {
      {true, g_settings.trap_port, true, "trap port", "the UPS cards' traps never reach the agent",
       "Trap port (UDP) on the Shutdown & sources page, and the trap destination on the UPS cards"},
      {true, g_settings.snmp_port, true, "SNMP port", "SNMP requests never reach the agent",
       "Port (UDP) on the SNMP v1 page"},
      {false, g_settings.http_port, (g_settings.web_listeners & kWebListenHttp) != 0, "HTTP port",
       "the web pages cannot be reached on it", "HTTP port on the Web access page"},
      {false, g_settings.https_port, (g_settings.web_listeners & kWebListenHttps) != 0, "HTTPS port",
       "the web pages cannot be reached on it", "HTTPS port on the Web access page"},
  };
  for (const Port& p : ports) {
    if (!p.wanted) continue;
    // Several processes can hold one port, and each gets a finding of its own.
    for (const PortHolder& holder : Port_Holders(p.udp, p.port)) {
      // The agent's page runs the drill in a child that shares its sockets.
      if (holder.pid == agent || holder.pid == ::getpid()) continue;
      const std::string name = holder.name.empty() ? "another program" : holder.name;
      report_problem(report,
                     std::string(p.udp ? "UDP" : "TCP") + " port " + std::to_string(p.port) + " (the " + p.what +
                         ") is held by " + name + " (pid " + std::to_string(holder.pid) + "): " + p.loss + ".",
                     "Stop " + name + " and keep it from starting again (for a service: systemctl disable --now " +
                         name + "), or choose another port: " + p.setting + ".");
    }
  }
}

void preflight(DrillReport& report, int settings_read, const DrillRequest& request) {
  g_run->preflight = true;
  if (settings_read == kSettingsDefaulted)
    report_problem(report, report.settings_path + " does not exist: the agent would start with the default settings.",
                   "Start the agent once, or write the settings on the web pages.");
  if (settings_read == kSettingsDamagedLastGood || settings_read == kSettingsDamagedDefaults)
    report_problem(report,
                   report.settings_path + " is damaged (no [Format] version or no [End]): the agent would keep it aside "
                       "and start with " +
                       (settings_read == kSettingsDamagedLastGood ? "its last good copy." : "the default settings."),
                   "Restore agent.ini from a backup, or write the settings on the web pages.");
  if (g_settings.source_count == 0)
    report_problem(report, "No UPS card is configured: no power event can reach the agent.",
                   "Add the UPS network cards under \"UPS sources\" on the Shutdown & sources page.");
  // An agent.ini edited by hand may hold what the pages refuse.
  for (const SettingsBadAddress& bad : Settings_BadAddresses(g_settings))
    report_problem(report, Settings_BadAddressText(bad) + ": nothing is received from it or sent to it.",
                   "Give it an address in figures (such as 192.168.1.20 or 2001:db8::20) on the web pages, or "
                   "correct agent.ini.");
  for (const DrillEvent& e : request.events) {
    const ReactionSetting& r = g_settings.reactions[static_cast<std::size_t>(e.reaction)];
    if (r.enable && r.delay > 0) continue;
    report_problem(report,
                   std::string("A ") + kConditionNames[e.reaction] + " never shuts the host down (" +
                       kReactionLabels[e.reaction] + (r.enable ? " has a delay of 0)." : " is not ticked)."),
                   std::string("On the Shutdown & sources page, tick \"") + kReactionLabels[e.reaction] +
                       "\" under \"When to shut down\" and give it a delay above 0.");
  }
  for (const NeededFile& f : needed_files()) check_file(report, f);
  check_templates(report);
  check_user_command(report);
  check_event_command(report);
  check_ports(report);
  g_run->preflight = false;
}

// --- the simulated run -----------------------------------------------------

std::string conditions_text(const std::array<std::uint8_t, 5>& c) {
  std::string out;
  for (std::size_t r = 0; r < c.size(); ++r) {
    if (!c[r]) continue;
    if (!out.empty()) out += ", ";
    out += kConditionNames[r];
  }
  return out.empty() ? "none" : out;
}

// What the agent currently believes, per card and combined. The defaulted comparison covers both
// parts, so a change on one card is noticed even when the combined result stays the same.
struct ConditionSnapshot {
  std::vector<std::array<std::uint8_t, 5>> sources;
  std::array<std::uint8_t, 5> combined{};
  bool operator==(const ConditionSnapshot&) const = default;
};

ConditionSnapshot snapshot() {
  ConditionSnapshot s;
  // The status array is shifted by one against the settings: source 0 has its state in entry 1.
  for (int i = 0; i < sources_in_use(); ++i)
    s.sources.push_back(g_source_status[static_cast<std::size_t>(i) + 1].conditions);
  s.combined = g_combined_conditions;
  return s;
}

void record_conditions(const ConditionSnapshot& s) {
  std::string text;
  for (std::size_t i = 0; i < s.sources.size(); ++i)
    text += source_ip(static_cast<int>(i)) + ": " + conditions_text(s.sources[i]) + "; ";
  // A non-zero logical setting is shown as AND, zero as OR.
  text += std::string("combined (") + (g_settings.logical ? "AND" : "OR") + "): " + conditions_text(s.combined);
  add_step("conditions", text);
}

// The MIBv4 event that sets the flag of a reaction; the next number clears it.
int set_event_of(int reaction) {
  // Walks the family's bits until one maps to the reaction and returns that bit's setting event; 0
  // means that no bit carries it.
  for (int bit = 0; bit < Source_FamilyBits(kFamilyMibV4); ++bit)
    if (Source_ConditionOfBit(kFamilyMibV4, bit) == reaction) return Source_SetEvent(kFamilyMibV4, bit);
  return 0;
}

// Builds the tail of the closing line from conditions that are active but cannot count down, for
// example "; bypass: not enabled". It is empty when no condition is active.
std::string why_no_countdown() {
  std::string reasons;
  for (std::size_t r = 0; r < kReactionCount; ++r) {
    if (!g_combined_conditions[r]) continue;
    const ReactionSetting& reaction = g_settings.reactions[r];
    if (reaction.enable && reaction.delay > 0) continue;
    reasons += std::string("; ") + kConditionNames[r] + (reaction.enable ? ": its delay is 0" : ": not enabled");
  }
  return reasons;
}

// Whether the drill's events have reaction r active at time t.
bool active_at(const DrillRequest& request, int r, std::int64_t t) {
  for (const DrillEvent& e : request.events) {
    if (e.reaction != r || e.at_ms > t) continue;
    // A restore ends the events that began at or before it and leaves later ones alone. With
    // events at 0 s and 90 s and a restore at 60 s, the first is active up to 60 s, nothing is at
    // 70 s, and the second is at 95 s. The clearing traps in simulate follow the same rule.
    if (request.restore_after_ms >= 0 && e.at_ms <= request.restore_after_ms && t >= request.restore_after_ms) continue;
    return true;
  }
  return false;
}

// The poll of source s at the simulated time: the card answers what its
// UPS-MIB would show, or nothing once it is lost.
void simulate_poll(const DrillRequest& request, int s) {
  const std::int64_t t = g_run->now_ms;
  const std::string ip = source_ip(s);
  if (request.lost_card_at_ms >= 0 && t >= request.lost_card_at_ms) {
    add_step("poll", "no answer to the poll of " + ip).source = ip;
    PollClient_Simulate(s, nullptr);
    return;
  }
  PollReading reading;
  reading.has_uptime = true;
  reading.uptime = static_cast<std::uint32_t>(t / 10 + 100000);
  const bool on_battery = active_at(request, kReactionPowerFail, t) || active_at(request, kReactionBatteryLow, t);
  const bool low = active_at(request, kReactionBatteryLow, t);
  reading.output = on_battery ? 5 : 3;
  reading.battery = low ? 3 : 2;
  reading.minutes = low ? 2 : 40;
  if (on_battery && request.runtime_left_minutes >= 0) reading.minutes = request.runtime_left_minutes;
  if (request.charge_left_percent >= 0) reading.charge = on_battery ? request.charge_left_percent : 100;
  std::string text = "poll of " + ip + ": output " + (on_battery ? "battery" : "normal") + ", battery " +
                     (low ? "low" : "normal") + ", " + std::to_string(reading.minutes) + " minutes left";
  if (reading.charge >= 0) text += ", " + std::to_string(reading.charge) + " % charge left";
  add_step("poll", text).source = ip;
  PollClient_Simulate(s, &reading);
}

void simulate(const DrillRequest& request, const std::vector<int>& sources) {
  DrillRun& run = *g_run;
  std::int64_t last_ms = 0;
  const bool polling = request.poll_only || request.lost_card_at_ms >= 0 || request.runtime_left_minutes >= 0 ||
                       request.charge_left_percent >= 0;
  if (request.runtime_left_minutes >= 0 && g_settings.runtime_low_minutes == 0)
    add_step("note", "Runtime Low Minutes= is 0 (off): the minutes left start no battery low");
  if (request.charge_left_percent >= 0 && g_settings.charge_low_percent == 0)
    add_step("note", "Charge Low Percent= is 0 (off): the charge left starts no battery low");
  for (const DrillEvent& e : request.events) {
    if (!request.poll_only)
      for (int s : sources) run.deliveries.push_back({e.at_ms, s, set_event_of(e.reaction), e.reaction, false, false});
    last_ms = std::max(last_ms, e.at_ms);
  }
  if (polling) {
    for (int s : sources) {
      const std::uint32_t period = g_settings.sources[static_cast<std::size_t>(s)].poll;
      if (period == 0) add_step("note", source_ip(s) + " is not polled (Poll= 0): the agent would learn nothing by polling it");
      else last_ms = std::max(last_ms, static_cast<std::int64_t>(period) * 1000 * (kPollMissesLost + 1));
    }
    if (request.lost_card_at_ms >= 0) last_ms = std::max(last_ms, request.lost_card_at_ms);
  }
  if (request.poll_only && request.restore_after_ms >= 0) {
    last_ms = std::max(last_ms, request.restore_after_ms);
  } else if (request.restore_after_ms >= 0) {
    for (const DrillEvent& e : request.events) {
      if (e.at_ms > request.restore_after_ms) continue;
      for (int s : sources)
        run.deliveries.push_back({request.restore_after_ms, s, set_event_of(e.reaction) + 1, e.reaction, true, false});
    }
    last_ms = std::max(last_ms, request.restore_after_ms);
  }
  if (request.hold_at_ms >= 0) last_ms = std::max(last_ms, request.hold_at_ms);
  std::stable_sort(run.deliveries.begin(), run.deliveries.end(),
                   [](const Delivery& a, const Delivery& b) { return a.at_ms < b.at_ms; });
  if (sources.empty()) add_step("note", "no UPS card is configured: the agent accepts no trap");

  Agent_StartTimers(0, 0);
  ConditionSnapshot seen = snapshot();
  bool held = false;
  const std::int64_t horizon = last_ms + kHorizonMs;
  for (run.now_ms = 100; run.now_ms <= horizon; run.now_ms += 100) {
    if (!held && request.hold_at_ms >= 0 && run.now_ms >= request.hold_at_ms) {
      held = true;
      add_step("hold", "the control page holds the countdown");
      const std::size_t step = run.report->timeline.size() - 1;
      char account[65] = "";
      Web_WideToBytes(g_settings.web_accounts[0].user.data(), account, sizeof account - 1);
      if (Shutdown_ToggleHold(account, "the fire drill") == HoldResult::kNothingToHold)
        run.report->timeline[step].text = "the control page's hold does nothing: no countdown runs";
    }
    // Every card is polled at the start of each of its periods.
    if (polling)
      for (int s : sources) {
        const std::int64_t period = g_settings.sources[static_cast<std::size_t>(s)].poll * 1000LL;
        if (period > 0 && run.now_ms % period == 0) simulate_poll(request, s);
      }
    for (;;) {
      std::uint8_t code = Agent_Step(run.now_ms / 1000, run.now_ms % 1000 * 1000);
      if (code == kTimerNoEvent) break;
      if (code == static_cast<std::uint8_t>(MainEvent::StatusScan)) {
        ConditionSnapshot now = snapshot();
        if (!(now == seen)) record_conditions(now);
        seen = now;
      }
      if (code != static_cast<std::uint8_t>(MainEvent::Shutdown)) continue;
      switch (g_settings.shutdown_type) {
        case 0:
          add_step("end", "the host shuts down");
          return;
        case 1:
          add_step("end", "the host powers off");
          return;
        case 2:
          add_step("end", run.resumed ? "the agent runs on after the resume" : "the host stays asleep");
          return;
        default:
          add_step("end", "Type= names no shutdown: nothing more is run");
          return;
      }
    }
    bool pending =
        std::any_of(run.deliveries.begin(), run.deliveries.end(), [](const Delivery& d) { return !d.taken; });
    bool quiet = !pending && Timer_Queue().OnceCount() == 0 && run.now_ms >= last_ms + kSettleMs;
    if (quiet && g_countdown.remaining < 0) {
      add_step("end", std::string("no countdown runs: the host stays up") + why_no_countdown());
      return;
    }
    if (quiet && g_countdown.hold) {
      char text[160];
      std::snprintf(text, sizeof text, "the countdown is held at %d s: the host stays up until the hold is released",
                    g_countdown.remaining);
      add_step("end", text);
      return;
    }
  }
  char text[160];
  std::snprintf(text, sizeof text, "the drill stops here: the countdown still has %d s to run", g_countdown.remaining);
  add_step("end", text);
}

// --- output ----------------------------------------------------------------

std::string seconds_text(std::int64_t ms) {
  char text[32];
  // Tenths are cut off, not rounded: 1250 ms would read "+1.2 s". Times from the 100 ms clock lose
  // nothing.
  std::snprintf(text, sizeof text, "+%lld.%lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000 / 100));
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast keeps bytes from 0x80 up out of this branch where char is signed; they are
        // copied unchanged, so UTF-8 text keeps its encoding.
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void set_locale() {
  // Only character handling is switched, so number formatting is not affected by this call. If the
  // environment selects plain ASCII, C.UTF-8 is tried instead, so that text outside ASCII can be
  // converted.
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(::nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

bool parse_seconds(const char* text, std::int64_t& ms) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtod reports overflow only through errno and does not clear it on success, so an old value
  // would reject good input.
  errno = 0;
  double value = std::strtod(text, &end);
  // Times within a day keep the simulation short.
  if (errno || *end || !(value >= 0 && value <= 86400)) return false;
  // Rounds to the nearest millisecond: "1.5" gives 1500 and "2.0006" gives 2001. On failure ms
  // keeps the caller's value.
  ms = static_cast<std::int64_t>(value * 1000 + 0.5);
  return true;
}

// A whole number from 0 to max.
bool parse_count(const char* text, std::int64_t max, std::int64_t& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno || *end || value < 0 || value > max) return false;
  out = value;
  return true;
}

const char kUsage[] =
    "usage: halvex-agent drill [EVENT[@SECONDS]]... [--source ADDRESS]... [--restore-after SECONDS]\n"
    "                          [--hold-at SECONDS] [--poll-only] [--lost-card SECONDS]\n"
    "                          [--runtime-left MINUTES] [--charge-left PERCENT] [--json]\n"
    "EVENT: power-fail (default), battery-low, overload, bypass, smart-shutdown\n"
    "SECONDS: from the start of the drill, 0 to 86400\n"
    "--poll-only: the cards send no trap; the agent learns the events from its poll of each card\n"
    "--lost-card: the cards stop answering the poll at that time\n"
    "--runtime-left, --charge-left: on battery the polled cards tell this runtime left (0 to 100000 minutes,\n"
    "                               0 to 100 percent)\n";

}  // namespace

// The name must match exactly; -1 tells the caller that it is no event.
int Drill_ReactionOfName(const std::string& name) {
  for (std::size_t r = 0; r < kReactionCount; ++r)
    if (name == kEventNames[r]) return static_cast<int>(r);
  return -1;
}

DrillReport Drill_Run(const DrillRequest& given) {
  DrillReport report;
  DrillRun run;
  run.report = &report;
  // Set before anything that might reach a recorder, and cleared on both ways out, because it
  // points at a local of this function.
  g_run = &run;
  DrillRequest request = given;
  // A request without events plays one default event at its default time.
  if (request.events.empty()) request.events.push_back({});

  set_locale();
  Timer_Init();
  report.settings_path = Path_Install("agent.ini");
  int settings_read = load_settings(report.settings_path);
  // Follows the load because the language of the log texts is itself a setting.
  EventLog_Init(Path_InstallDir(), Settings_LanguageName(g_settings.language));
  Source_BuildLevelMap();
  install_recorders();

  std::vector<int> sources;
  // Addresses are compared as text, so another spelling of the same address is not found. One
  // unknown address ends the drill with an error before the preflight, leaving findings and
  // timeline empty.
  for (const std::string& address : request.sources) {
    int found = -1;
    for (int s = 0; s < sources_in_use(); ++s)
      if (source_ip(s) == address) found = s;
    if (found < 0) {
      report.error = "'" + address + "' is not a configured source (section \"Source IP\")";
      g_run = nullptr;
      return report;
    }
    // An address given twice is used once, otherwise its card would send each trap twice.
    if (std::find(sources.begin(), sources.end(), found) == sources.end()) sources.push_back(found);
  }
  if (request.sources.empty())
    for (int s = 0; s < sources_in_use(); ++s) sources.push_back(s);

  // Runs before the masking so that the templates are tested with the real passwords, whose
  // characters can matter; its generated files are discarded. The simulation shows its files and
  // therefore needs the mask.
  preflight(report, settings_read, request);
  mask_passwords();
  simulate(request, sources);
  g_run = nullptr;
  return report;
}

// Serves as exit status both of the command and of the child in Drill_RunInChild: 2 for a failed
// request, 1 for findings, 0 for none.
int Drill_Status(const DrillReport& report) {
  if (!report.error.empty()) return 2;
  return report.findings.empty() ? 0 : 1;
}

std::string Drill_FormatText(const DrillReport& report) {
  if (!report.error.empty()) return "drill: " + report.error + "\n";
  std::string out = "Fire drill over " + report.settings_path + " (simulated: nothing is run, nothing is written)\n\n";
  for (const DrillStep& step : report.timeline) {
    char head[48];
    std::snprintf(head, sizeof head, "%10s  %-10s ", seconds_text(step.at_ms).c_str(), step.kind.c_str());
    out += head;
    if (step.kind == "log") out += "[" + step.source + " level " + std::to_string(step.level) + "] ";
    out += step.text + "\n";
    if (step.kind != "file") continue;
    std::size_t at = 0;
    // A last line without a line end is still printed, and a final line end does not produce an
    // empty extra line.
    while (at < step.content.size()) {
      std::size_t end = step.content.find('\n', at);
      if (end == std::string::npos) end = step.content.size();
      out += "                        | " + step.content.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  if (report.findings.empty()) {
    out += "\nPreflight: no problem found.\n";
    return out;
  }
  out += "\nPreflight: " + std::to_string(report.findings.size()) +
         (report.findings.size() == 1 ? " problem\n" : " problems\n");
  for (const DrillFinding& f : report.findings) out += "  - " + f.problem + "\n    fix: " + f.fix + "\n";
  return out;
}

std::string Drill_FormatJson(const DrillReport& report) {
  std::string out = "{\"status\": " + std::to_string(Drill_Status(report));
  // After an error the object holds only status and error; timeline and findings are left out.
  if (!report.error.empty()) return out + ", \"error\": " + json_string(report.error) + "}\n";
  out += ", \"settings\": " + json_string(report.settings_path) + ",\n \"timeline\": [";
  for (std::size_t i = 0; i < report.timeline.size(); ++i) {
    const DrillStep& step = report.timeline[i];
    char at[32];
    std::snprintf(at, sizeof at, "%lld.%lld", static_cast<long long>(step.at_ms / 1000),
                  static_cast<long long>(step.at_ms % 1000 / 100));
    out += i ? ",\n  " : "\n  ";
    // The time is written as a bare JSON number in seconds, the other fields shown here as
    // strings.
    out += std::string("{\"at\": ") + at + ", \"kind\": " + json_string(step.kind) +
           ", \"text\": " + json_string(step.text);
    if (!step.source.empty()) out += ", \"source\": " + json_string(step.source);
    // A negative level marks a step that is no log record, and its field is omitted.
    if (step.level >= 0) out += ", \"level\": " + std::to_string(step.level);
    if (!step.command.empty())
      out += std::string(step.kind == "file" ? ", \"path\": " : ", \"command\": ") + json_string(step.command);
    if (step.kind == "file") out += ", \"content\": " + json_string(step.content);
    out += "}";
  }
  out += "],\n \"findings\": [";
  for (std::size_t i = 0; i < report.findings.size(); ++i) {
    out += i ? ",\n  " : "\n  ";
    out += "{\"problem\": " + json_string(report.findings[i].problem) +
           ", \"fix\": " + json_string(report.findings[i].fix) + "}";
  }
  return out + "]}\n";
}

std::string Drill_PageReport() {
  int status = 0;
  // The status is not passed on, so an empty string is the page's only sign that the child could
  // not be started.
  return Drill_RunInChild(DrillRequest{}, false, &status);
}

std::string Drill_RunInChild(const DrillRequest& request, bool json, int* status) {
  // Stays in force when the pipe or the fork fails, or when the child is ended by a signal.
  if (status) *status = 2;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  // Empties the stdio buffers before they are copied into the child; otherwise pending output
  // could appear twice.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {};
  }
  if (child == 0) {
    ::close(out[0]);
    // The changes to settings, tables and locale stay in the child's copy of the memory; the
    // calling process keeps its own.
    DrillReport report = Drill_Run(request);
    std::string text = json ? Drill_FormatJson(report) : Drill_FormatText(report);
    std::size_t done = 0;
    while (done < text.size()) {
      // A pipe may take only part of a long report, so writing continues from what was accepted.
      // An interrupted call is repeated; another failure leaves the text short.
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(Drill_Status(report));
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Reads up to the end before waiting. In the other order a report larger than the pipe would
  // block the child in write while the parent waits for it. The end is seen only because the
  // parent has closed its own writing side.
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (status && WIFEXITED(wait_status)) *status = WEXITSTATUS(wait_status);
  return text;
}

int Drill_Main(int argc, char** argv) {
  DrillRequest request;
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::int64_t ms = 0, count = 0;
    if (arg == "--json") {
      json = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--poll-only") {
      request.poll_only = true;
    } else if (arg == "--lost-card" && parse_seconds(value, ms)) {
      request.lost_card_at_ms = ms;
      ++i;
    } else if ((arg == "--runtime-left" || arg == "--charge-left") &&
               parse_count(value, arg == "--charge-left" ? 100 : 100000, count)) {
      (arg == "--charge-left" ? request.charge_left_percent : request.runtime_left_minutes) = count;
      ++i;
    } else if (arg == "--source" && value) {
      request.sources.push_back(value);
      ++i;
    } else if ((arg == "--restore-after" || arg == "--hold-at") && parse_seconds(value, ms)) {
      (arg == "--hold-at" ? request.hold_at_ms : request.restore_after_ms) = ms;
      ++i;
    } else {
      std::size_t at_sign = arg.find('@');
      int reaction = Drill_ReactionOfName(arg.substr(0, at_sign));
      if (reaction < 0 || (at_sign != std::string::npos && !parse_seconds(arg.c_str() + at_sign + 1, ms))) {
        std::fprintf(stderr, "drill: unknown argument '%s'\n%s", arg.c_str(), kUsage);
        return 2;
      }
      request.events.push_back({reaction, ms});
    }
  }
  DrillReport report = Drill_Run(request);
  std::string text = json ? Drill_FormatJson(report) : Drill_FormatText(report);
  std::fputs(text.c_str(), report.error.empty() ? stdout : stderr);
  return Drill_Status(report);
}
