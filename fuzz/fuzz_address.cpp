// Feeds arbitrary bytes to the address check and to the change description:
// an accepted address prints back through inet_ntop as an address again, a
// bad one in a list is named, and the description of a record changed by the
// bytes never shows the secret they set and stays within its bound.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "crypto/crypto.h"

namespace {

AgentSettings g_before;
AgentSettings g_after;

bool init() {
  Crypto_Init();
  std::setlocale(LC_CTYPE, "C.UTF-8");
  Settings_Defaults(g_before, 0);
  Settings_ClearVcenter(g_before);
  return true;
}

template <std::size_t N>
void set(std::array<char, N>& field, std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field.data(), text.data(), n);
  field[n] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = init();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Settings_IsAddress(text)) {
    const std::string copy(text);
    in6_addr address{};
    char back[INET6_ADDRSTRLEN] = {};
    const int family = ::inet_pton(AF_INET, copy.c_str(), &address) == 1 ? AF_INET : AF_INET6;
    if (family == AF_INET6 && ::inet_pton(AF_INET6, copy.c_str(), &address) != 1) __builtin_trap();
    if (!::inet_ntop(family, &address, back, sizeof back) || !Settings_IsAddress(back)) __builtin_trap();
  }

  // The bytes as a source's address and as its community.
  g_after = g_before;
  g_after.source_count = 1;
  set(g_after.sources[0].ip, text);
  set(g_after.sources[0].community, "Z9q!secret");
  const bool stored_address = Settings_IsAddress(std::string_view(g_after.sources[0].ip.data()));
  if (Settings_BadAddresses(g_after).empty() != stored_address) __builtin_trap();
  if (text.find("Z9q!secret") == std::string_view::npos)
    for (const std::string& change : Settings_DescribeChanges(g_before, g_after))
      if (change.find("Z9q!secret") != std::string::npos) __builtin_trap();
  set(g_after.sources[0].community, text);
  const std::string joined = Settings_ChangeText(Settings_DescribeChanges(g_before, g_after), kSettingsChangeTextLimit);
  if (joined.size() > kSettingsChangeTextLimit) __builtin_trap();
  return 0;
}
