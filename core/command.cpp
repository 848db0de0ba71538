// Command files of the agent: which file runs for what, generation of the VM
// and vCenter files from their templates, and the wall broadcast. Template
// values are quoted by the template formatter for where they stand, and a
// template with conversions the values do not fit is refused with a
// Severity record. The wall broadcast runs beside the loop, each notice with
// its own message file in the agent's private temporary directory.
#include "core/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <vector>

#include "config/settings.h"
#include "core/command_runner.h"
#include "core/command_spawn.h"
#include "core/command_template.h"
#include "eventlog/event_log.h"
#include "util/file_util.h"
#include "util/paths.h"
#include "util/signals.h"

namespace {

constexpr int kSystem = 0;
constexpr int kSeverity = 3;
// Longest part of a vCenter template formatted in one pass.
constexpr std::size_t kVcenterPass = 3500;

void record(int level, const char* text) {
  if (g_eventlog.Add) g_eventlog.Add("0.0.0.0", level, text, nullptr);
}

template <std::size_t N>
std::string text(const std::array<char, N>& bytes) {
  std::size_t n = 0;
  while (n < N && bytes[n]) ++n;
  return std::string(bytes.data(), n);
}

std::string command_path(const char* name) { return Path_Install(std::string("command/") + name); }

}  // namespace

std::uint32_t Command_Timeout() {
  std::uint32_t timeout = g_settings.command_timeout;
  return timeout >= 1 && timeout <= kCommandTimeoutMax ? timeout : kCommandTimeoutDefault;
}

int Command_WriteTemplate(std::string_view tmpl, std::span<const TemplateArg> args, const std::string& path,
                          bool split) {
  // Both passes are checked before anything is written. The second pass
  // continues the script of the first, so its values are quoted for where
  // they stand in the whole file.
  std::string first, second;
  ShellScanner scanner;
  std::string_view head = split ? tmpl.substr(0, kVcenterPass) : tmpl;
  if (!Template_Format(head, args, first, &scanner)) return 0;
  if (split && tmpl.size() > kVcenterPass &&
      !Template_Format(tmpl.substr(kVcenterPass, kVcenterPass), args, second, &scanner))
    return 0;
  return g_command_effects.WriteGenerated(path, first, second);
}

namespace {

// Written byte for byte and whole: a script cut short may end inside a
// quoted value and fail.
int write_generated(const std::string& path, std::string_view first, std::string_view second) {
  if (UF_FileSave(path.c_str(), first.data(), first.size(), kFileReplace) != static_cast<long>(first.size()))
    return -1;
  if (!second.empty() &&
      UF_FileSave(path.c_str(), second.data(), second.size(), kFileAppend) != static_cast<long>(second.size()))
    return -1;
  return 1;
}

// Records why a template produced no command file: its conversions, or the
// write of the generated file (never run half written or stale).
void refuse_template(const char* name, const std::string& generated, int result) {
  char message[512];
  if (result < 0) {
    std::snprintf(message, sizeof message, "Can't write the command file %s!", generated.c_str());
  } else {
    std::snprintf(message, sizeof message, "The command template %s holds conversions its settings do not fit.",
                  name);
  }
  record(kSeverity, message);
}

// Generates `generated` from `tmpl_name` in one pass; returns its path or "".
std::string generate(const char* tmpl_name, const char* generated, const std::vector<TemplateArg>& args,
                     const char* assigned) {
  FileBuffer tmpl = UF_FileLoad(command_path(tmpl_name).c_str());
  if (!tmpl) return {};
  std::string path = command_path(generated);
  int written = Command_WriteTemplate(tmpl.get(), args, path, false);
  if (written != 1) {
    refuse_template(tmpl_name, path, written);
    return {};
  }
  record(kSystem, assigned);
  return path;
}

}  // namespace

std::string Command_Line(const std::string& path, const std::string& argument) {
  std::string line = Template_ShellQuote(path);
  if (!argument.empty()) {
    line += ' ';
    line += Template_ShellQuote(argument);
  }
  return line;
}

std::string Command_OsPath(int type) {
  switch (type) {
    case 0: return command_path("command.shutdown");
    case 1: return command_path("command.poweroff");
    case 2: return command_path("command.hibernate");
    default: return {};
  }
}

std::string Command_BuildVm(bool exit) {
  const AgentSettings& s = g_settings;
  if (!s.vm_enable || s.vm_type > 4) return {};
  std::string account = Command_NarrowText(s.vm_account), password = Command_NarrowText(s.vm_password), server = Command_NarrowText(s.vm_server);
  switch (s.vm_type) {
    case 0: {
      if (server.empty()) return {};
      if (!exit) {
        std::vector<TemplateArg> args = {TemplateText(account), TemplateText(password), TemplateText(server),
                                         TemplateInteger(s.guest_enable)};
        return generate("command.ESX65.template", "command.ESX65", args,
                        "Assign the VMWare ESXi 6.5 shutdown command.");
      }
      std::vector<TemplateArg> args = {TemplateText(account), TemplateText(password), TemplateText(server)};
      return generate("command.ESX65.Exit.template", "command.ESX65.exit", args,
                      "Assign the VMWare ESXi 6.5 exit maintenance command.");
    }
    case 1: {
      if (exit || server.empty()) return {};
      std::vector<TemplateArg> args = {TemplateText(account), TemplateText(password), TemplateText(server),
                                       TemplateInteger(s.guest_enable)};
      return generate("command.ESX5.template", "command.ESX5", args, "Assign the VMWare ESXi 5 shutdown command.");
    }
    default: {
      if (exit) return {};
      static const struct {
        const char* file;
        const char* assigned;
      } kFixed[] = {{"command.ESX4", "Assign the VMWare ESXi 4 shutdown command."},
                    {"command.Xen", "Assign the Xen shutdown command."},
                    {"command.KVM", "Assign the KVM shutdown command."}};
      const auto& fixed = kFixed[s.vm_type - 2];
      record(kSystem, fixed.assigned);
      return command_path(fixed.file);
    }
  }
}

std::string Command_BuildVCenter(int index, bool exit) {
  const AgentSettings& s = g_settings;
  if (!s.vm_enable || index < 0 || static_cast<std::size_t>(index) >= kVcenterCapacity) return {};
  const char* tmpl_name = exit ? "command.VMVCenter.Exit.template" : "command.VMVCenter.template";
  std::size_t length = 0;
  FileBuffer tmpl = UF_FileLoad(command_path(tmpl_name).c_str(), &length);
  if (!tmpl) return {};
  const VcenterEntry& v = s.vcenters[static_cast<std::size_t>(index)];
  std::string account = text(v.account), password = text(v.password), host = text(v.host),
              vm_list = text(v.vm_list), host_account = text(v.host_account), host_password = text(v.host_password);
  std::vector<TemplateArg> args = {TemplateText(account), TemplateText(password),     TemplateText(host),
                                   TemplateText(vm_list), TemplateText(host_account), TemplateText(host_password)};
  char name[48];
  std::snprintf(name, sizeof name, exit ? "command.VMVCenter.Exit%d" : "command.VMVCenter%d", index);
  std::string path = command_path(name);
  int written = Command_WriteTemplate(std::string_view(tmpl.get(), length), args, path, !exit);
  if (written != 1) {
    refuse_template(tmpl_name, path, written);
    return {};
  }
  record(kSystem, exit ? "Assign the VMWare vCenter exit maintenance command."
                       : "Assign the VMWare vCenter shutdown command.");
  return path;
}

void Command_RunVirtualisation(bool exit) {
  std::uint32_t count = g_settings.vcenter_count;
  if (count > kVcenterCapacity) count = kVcenterCapacity;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string file = Command_BuildVCenter(static_cast<int>(i), exit);
    if (file.empty()) continue;
    std::string capture = Path_Install(exit ? "qx_cmd_venter.exit" : "qx_cmd_vcentertest");
    if (Command_Execute(Command_Line(file).c_str(), capture.c_str(), Command_Timeout()).result != 0)
      record(kSeverity, exit ? "Can't run the vCenter exit maintenance command file!"
                             : "Can't run the vCenter shutdown command file!");
  }
  if (g_settings.vm_server[0] == L'\0') return;
  std::string file = Command_BuildVm(exit);
  if (file.empty()) return;
  std::string capture = Path_Install(exit ? "qx_cmd_vm.exit" : "qx_cmd_vm");
  if (Command_Execute(Command_Line(file).c_str(), capture.c_str(), Command_Timeout()).result != 0)
    record(kSeverity, exit ? "Can't run the VM exit maintenance command file!"
                           : "Can't run the VM shutdown command file!");
}

namespace {

// A wall broadcast still running, and the message file it was given.
struct WallRun {
  pid_t pid = -1;
  std::string file;
};
// A slow or hung command.wall must neither hold the loop nor pile up
// processes: a few may run at once, further notices are skipped.
constexpr std::size_t kMaxWalls = 8;
std::array<WallRun, kMaxWalls> g_walls;
bool g_walls_full_recorded = false;
bool g_wall_file_recorded = false;  // until a message file is written again
std::string g_private_dir;

const char* private_dir() {
  if (g_private_dir.empty() || !UF_IsPrivateDir(g_private_dir.c_str()))
    g_private_dir = UF_PrivateDir(Path_TmpDir(), "halvex-agent");
  return g_private_dir.c_str();
}

// The wall message line of a notice: local date and time, the source and
// the text, ending in a line feed.
std::string wall_line(const char* source, const char* message) {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char line[2048];
  int n = std::snprintf(line, sizeof line, "%02d/%02d/%04d %02d:%02d:%02d <%s>: %s\n", local.tm_mon + 1,
                        local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                        source ? source : "", message ? message : "");
  std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof line - 1);
  if (n >= static_cast<int>(sizeof line)) line[length - 1] = '\n';
  return std::string(line, length);
}

// Writes the message line into a new file of the private directory; returns
// its path, or "" (nothing left behind) when it cannot be written whole.
std::string write_wall_message(const std::string& line) {
  const char* dir = private_dir();
  if (!*dir || line.empty()) return {};
  std::string path = std::string(dir) + "/wall.XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0 || done != line.size()) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

}  // namespace

const char* Command_PrepareDir() { return private_dir(); }

void Notify_ReapWalls() {
  for (WallRun& run : g_walls) {
    int status = 0;
    if (run.pid <= 0 || !Command_Reap(run.pid, &status)) continue;
    if (!run.file.empty()) ::unlink(run.file.c_str());
    run = WallRun{};
    g_walls_full_recorded = false;
    Command_Count("command.wall",
                  CommandOutcome{.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)});
    // Recorded like every other command: a signal counts as 128 + its number.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      Command_RecordStatus("command.wall", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      Command_RecordStatus("command.wall", 128 + WTERMSIG(status));
  }
}

namespace {

struct TestRun {
  pid_t pid = -1;
  std::string name;
};
TestRun g_test;

}  // namespace

int Command_StartTest(const char* command_line, const char* capture_path) {
  Command_ReapTests();
  if (g_test.pid > 0 || Signal_StopPending() || !command_line) return -1;
  const pid_t pid = Command_Spawn(command_line, capture_path);
  if (pid < 0) return -1;
  g_test.pid = pid;
  g_test.name = Command_Name(command_line);
  return 0;
}

bool Command_TestRunning() {
  Command_ReapTests();
  return g_test.pid > 0;
}

void Command_ReapTests() {
  int status = 0;
  if (g_test.pid <= 0 || !Command_Reap(g_test.pid, &status)) return;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
  char number[16];
  std::snprintf(number, sizeof number, "%d", code);
  if (g_eventlog.Add)
    g_eventlog.Add("0.0.0.0", code == 0 ? 1 : kSeverity, "The test of %s ended with exit status %s.",
                   g_test.name.c_str(), number, nullptr);
  g_test = TestRun{};
}

void Notify_Wall(int level, const char* source, const char* message) {
  if (!g_settings.notify_enable) return;
  g_command_effects.Wall(level, source, message);
}

namespace {

void wall_broadcast(int, const char* source, const char* message) {
  if (Signal_StopPending()) return;
  Notify_ReapWalls();
  WallRun* slot = nullptr;
  for (WallRun& run : g_walls)
    if (run.pid <= 0) slot = &run;
  if (!slot) {
    if (!g_walls_full_recorded) record(kSeverity, "The command.wall was not run: earlier runs have not ended.");
    g_walls_full_recorded = true;
    return;
  }
  // Each notice gets a file of its own that no other user can replace. The
  // line also goes to command.wall on its standard input, so a message file
  // that cannot be written (a full or read-only temporary directory) never
  // keeps the warning from the users: command.wall then gets no file.
  std::string line = wall_line(source, message);
  std::string file = write_wall_message(line);
  if (file.empty()) {
    if (!g_wall_file_recorded)
      record(kSeverity, "Can't write the wall message file! command.wall gets the message on its standard input.");
    g_wall_file_recorded = true;
  } else {
    g_wall_file_recorded = false;
  }
  pid_t pid = Command_Spawn(Command_Line(command_path("command.wall"), file).c_str(), nullptr, line);
  if (pid < 0) {
    if (!file.empty()) ::unlink(file.c_str());
    Command_Count("command.wall", CommandOutcome{.result = -1});
    record(kSeverity, "Can't run the command.wall!");
    return;
  }
  slot->pid = pid;
  slot->file = std::move(file);
}

}  // namespace

CommandEffectOps g_command_effects = {
    .Wall = wall_broadcast,
    .WriteGenerated = write_generated,
    .SaveSettings = [] { return Settings_Save(); },
};
