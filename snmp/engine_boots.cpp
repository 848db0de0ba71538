// Engine boots state file: a strict reader of the one line it holds, the
// count for the next start, and the atomic load and save.
#include "snmp/engine_boots.h"

#include "util/file_util.h"

namespace {

constexpr std::string_view kKey = "Boots=";
constexpr std::size_t kMaxDigits = 5;

}  // namespace

int EngineBoots_Parse(std::string_view text) {
  if (!text.starts_with(kKey)) return -1;
  text.remove_prefix(kKey.size());
  std::size_t digits = 0;
  long value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // A sixth digit is refused before it is added, so value stays at or below 99999 and cannot
    // overflow; "000001" fails too.
    if (digits == kMaxDigits) return -1;
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  // Five digits still allow 0 and 65536 to 99999, which are refused here.
  if (digits == 0 || value < 1 || value > kEngineBootsMax) return -1;
  text.remove_prefix(digits);
  if (!text.empty() && text != "\n" && text != "\r\n") return -1;
  return static_cast<int>(value);
}

// A boots of 0 is written as it is, but EngineBoots_Parse refuses it on the next load.
std::string EngineBoots_Format(std::uint16_t boots) {
  return std::string(kKey) + std::to_string(boots) + "\n";
}

std::uint16_t EngineBoots_Next(int stored) {
  if (stored < 1) return 1;
  // Without this hold, 65535 + 1 would be cast to 0.
  if (stored >= kEngineBootsMax) return kEngineBootsMax;
  return static_cast<std::uint16_t>(stored + 1);
}

int EngineBoots_Load(const char* path) {
  std::size_t length = 0;
  FileBuffer text = UF_FileLoad(path, &length);
  if (!text) return -1;
  // The explicit length keeps a zero octet after the number visible, so the parser refuses it.
  return EngineBoots_Parse(std::string_view(text.get(), length));
}

int EngineBoots_Save(const char* path, std::uint16_t boots) {
  std::string text = EngineBoots_Format(boots);
  return UF_FileReplace(path, text.data(), text.size());
}
