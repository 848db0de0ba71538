// The agent's command files: the host's shutdown, power-off and hibernate
// files, the wall broadcast, and the VM and vCenter files generated from
// their templates with the settings just before they run.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/command_template.h"

// A wide settings text as multibyte text of the current locale (at most the
// field's characters); a text the locale cannot express comes back empty.
template <std::size_t N>
std::string Command_NarrowText(const std::array<wchar_t, N>& wide) {
  std::array<wchar_t, N> copy = wide;
  copy.back() = L'\0';
  std::string out(N * MB_LEN_MAX + 1, '\0');
  std::size_t n = std::wcstombs(out.data(), copy.data(), out.size() - 1);
  out.resize(n == static_cast<std::size_t>(-1) ? 0 : n);
  return out;
}

// The other effects of the command layer on the host, as an operations
// table: the wall broadcast, the write of a generated command file (its one
// or two formatted passes; 1 when written whole, else -1) and the save of the
// settings before a hibernation. Filled with the real operations; a dry run
// puts recorders in their place.
struct CommandEffectOps {
  void (*Wall)(int level, const char* source, const char* text);
  int (*WriteGenerated)(const std::string& path, std::string_view first, std::string_view second);
  int (*SaveSettings)();
};
extern CommandEffectOps g_command_effects;

// Path of command.shutdown, command.poweroff or command.hibernate for the
// shutdown type 0, 1 or 2; empty for any other type.
std::string Command_OsPath(int type);

// The command file to run for the configured VM type (generated from its
// template where the type has one), or empty when there is nothing to run.
// exit selects the exit-maintenance variant.
std::string Command_BuildVm(bool exit);

// The same for vCenter entry `index` (0-based).
std::string Command_BuildVCenter(int index, bool exit);

// Seconds a command of the shutdown (VM, vCenter, the host's own) may run
// before it is ended: "Command Timeout", or its default when out of range.
// A hung hypervisor or host command must not hold the sequence for ever.
std::uint32_t Command_Timeout();

// Runs the vCenter files of every entry, then the VM file, for a shutdown
// (exit false) or an exit from maintenance (exit true). Each run is bounded
// by "Command Timeout": a command still running then is ended and recorded,
// and the next step follows.
void Command_RunVirtualisation(bool exit);

// Makes sure the agent's private temporary directory exists (mode 0700,
// owned by the agent's user; see UF_PrivateDir) and returns its path, or ""
// when none can be made. Files handed to commands are written there.
const char* Command_PrepareDir();

// When notifications are enabled, hands the notice to
// g_command_effects.Wall. The agent's broadcast writes the wall message line
// into a new file of the private directory and starts command.wall with that
// file's path, and the same line on its standard input, without waiting for
// it. A message file that cannot be written does not stop the broadcast:
// command.wall then runs without a path, and the first such failure is
// recorded with level 3 (again only after a file was written). A failed
// start, and a notice skipped because several earlier broadcasts still run,
// are recorded with level 3 too. The level is not used.
void Notify_Wall(int level, const char* source, const char* text);

// Collects the wall broadcasts that have ended, removes their message files,
// and records a broadcast that failed. Called on every pass of the loop.
void Notify_ReapWalls();

// Test runs of the generated VM and vCenter files (the test buttons of the
// device pages): one at a time, started in the background with its output
// in capture_path, never waited for. Returns 0 when it started, -1 when it
// could not start or a test still runs. Its exit status is recorded in the
// event log when Command_ReapTests finds it ended.
int Command_StartTest(const char* command_line, const char* capture_path);

// True while a test run started by Command_StartTest has not been collected.
bool Command_TestRunning();

// Collects an ended test run and records how it ended. Called on every pass
// of the loop.
void Command_ReapTests();

// Writes the command file `path` from a template and its values. With
// split, a template longer than 3500 characters is formatted in two passes
// (the first 3500 characters, then at most 3500 more), each with the same
// values, the second appended and quoted as the continuation of the first.
// The file is written whole. Returns 1; 0 (nothing written) when the
// template holds conversions its values or their shell context do not fit;
// -1 when the file could not be written completely.
int Command_WriteTemplate(std::string_view tmpl, std::span<const TemplateArg> args, const std::string& path,
                          bool split);

// Command line that runs an installed file with optional arguments, each
// shell-quoted.
std::string Command_Line(const std::string& path, const std::string& argument = "");
