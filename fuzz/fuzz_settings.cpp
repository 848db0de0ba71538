// Feeds arbitrary bytes to the agent.ini reader as a whole file, applies the
// migration, writes the result and reads that back.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "crypto/crypto.h"

namespace {

AgentSettings g_first;
AgentSettings g_second;

bool init() {
  Crypto_Init();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return true;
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
  return 0;
}
