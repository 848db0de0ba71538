// Feeds arbitrary bytes to the agent.ini reader as a whole file, applies the
// migration, writes the result and reads that back. The same bytes as
// agent.ini of a scratch store: a file that is not whole is never loaded,
// is kept aside unchanged, and what stands in agent.ini afterwards is whole.
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "util/file_util.h"
#include "util/paths.h"

namespace {

AgentSettings g_first;
AgentSettings g_second;
AgentSettings g_loaded;
std::string g_dir;

bool init() {
  Crypto_Init();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::string pattern = Path_Tmp("fuzz-settings-XXXXXX");
  if (::mkdtemp(pattern.data())) g_dir = pattern;
  return true;
}

std::string read_all(const std::string& path) {
  std::size_t length = 0;
  FileBuffer text = UF_FileLoad(path.c_str(), &length);
  return text ? std::string(text.get(), length) : std::string();
}

// Loads the bytes as the store's agent.ini with a whole last good copy.
void check_load(std::string_view bytes) {
  if (g_dir.empty()) return;
  SettingsStore store{&g_loaded, g_dir + "/agent.ini", g_dir + "/agent_tmp.ini", 0};
  Settings_Defaults(g_loaded, 0);
  if (Settings_Save(store) != 1) return;  // agent.ini and the last good copy
  if (UF_FileSave(store.ini_path.c_str(), bytes.data(), bytes.size(), kFileReplace) != static_cast<long>(bytes.size()))
    return;
  SettingsLoadNotes notes;
  int result = Settings_Load(store, nullptr, &notes);
  const std::string& aside = notes.damaged_path;
  bool whole = Settings_IsWhole(bytes);
  if (whole != (result == kSettingsLoaded)) __builtin_trap();
  // A whole file that passes as an upload ends with [End]; the reason of a
  // refused one is a short text.
  const std::string upload = Settings_UploadProblem(bytes);
  if (upload.size() > 80) __builtin_trap();
  if (!whole) {
    if (aside.empty() || read_all(aside) != bytes) __builtin_trap();  // kept aside, unchanged
    ::unlink(aside.c_str());
  }
  if (!Settings_IsWhole(read_all(store.ini_path))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = init();
  (void)ready;
  Settings_Defaults(g_first, 0);
  Settings_ClearVcenter(g_first);
  int version = 0;
  Settings_ParseText(g_first, version, std::string_view(reinterpret_cast<const char*>(data), size));
  Settings_Migrate(g_first, version);
  std::string written = Settings_Format(g_first);

  Settings_Defaults(g_second, 0);
  int second_version = 0;
  Settings_ParseText(g_second, second_version, written);
  if (second_version != kSettingsFileVersion) __builtin_trap();  // the writer always states its version
  if (!Settings_IsWhole(written)) __builtin_trap();
  // The floors of the runtime left are read within their ranges and kept
  // by the rewrite.
  if (g_first.runtime_low_minutes > kRuntimeLowMinutesMax || g_first.charge_low_percent > kChargeLowPercentMax)
    __builtin_trap();
  if (g_second.runtime_low_minutes != g_first.runtime_low_minutes ||
      g_second.charge_low_percent != g_first.charge_low_percent)
    __builtin_trap();

  // The file round (two flushed rewrites) is slow: one input in eight by its
  // first byte, so a finding still reproduces.
  if (size == 0 || data[0] % 8 == 0) check_load(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
