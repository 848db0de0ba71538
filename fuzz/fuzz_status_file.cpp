// Feeds arbitrary bytes to the status file reader of "halvex-agent status"
// and to the /proc stat line parser it checks the agent with. A status file
// it accepts must come back unchanged through the writer; a stat line it
// accepts has a start time that is no negative number.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/process_stat.h"
#include "web/status_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ProcessStat stat;
  if (Process_ParseStat(bytes, stat) && stat.start_ticks < 0) __builtin_trap();
  StatusFileContent content;
  if (!StatusFile_Parse(bytes, content)) return 0;
  if (content.pid <= 0 || (content.exit_status != 0 && content.exit_status != 1)) __builtin_trap();
  StatusFileContent again;
  if (!StatusFile_Parse(StatusFile_Compose(content), again)) __builtin_trap();
  if (again.pid != content.pid || again.start_ticks != content.start_ticks ||
      again.exit_status != content.exit_status || again.text != content.text || again.json != content.json)
    __builtin_trap();
  return 0;
}
