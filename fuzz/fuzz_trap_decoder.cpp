// Feeds arbitrary datagrams to the trap decoder, as if sent from a configured
// source, with communities, SNMPv3 users (all three levels) and the Ostra
// format enabled, so every decoding path is reachable.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "config/settings.h"
#include "snmp/crypto.h"
#include "snmp/trap_receiver.h"

namespace {

template <std::size_t N>
void set_text(std::array<char, N>& field, const char* text) {
  field.fill(0);
  std::strncpy(field.data(), text, N - 1);
}

const AgentSettings& settings() {
  static std::unique_ptr<AgentSettings> s = [] {
    auto p = std::make_unique<AgentSettings>();
    p->source_count = 2;
    set_text(p->sources[0].ip, "127.0.0.1");
    set_text(p->sources[0].community, "upsnet");
    set_text(p->sources[1].ip, "::1");
    p->usm_count = 3;
    const char* names[] = {"manager", "watcher", "open"};
    for (int i = 0; i < 3; ++i) {
      set_text(p->usm_users[i].user, names[i]);
      p->usm_users[i].security = static_cast<std::uint8_t>(2 - i);
      set_text(p->usm_users[i].auth, "authpass123");
      set_text(p->usm_users[i].priv, "privpass123");
    }
    p->ostra_enable = 1;
    set_text(p->ostra_power_fail, "S Mainsfailure");
    set_text(p->ostra_battery_low, "S Ua Low");
    return p;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (Crypto_Init(), true);
  (void)ready;
  static TrapNotice notice;
  static TrapDecoder decoder(notice);
  if (size > kTrapDatagramSize) size = kTrapDatagramSize;
  // An exact-size copy: the decoder writes into it and the sanitizer sees
  // every octet past its end.
  auto datagram = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(datagram.get(), data, size);
  static const std::uint8_t kSender[4] = {127, 0, 0, 1};
  decoder.Datagram(datagram.get(), size, kSender, settings(), nullptr, nullptr);
  return 0;
}
