// Feeds arbitrary datagrams to the trap decoder, as if sent from a configured
// source, with communities, SNMPv3 users (all three levels) and the Ostra
// format enabled, so every decoding path is reachable. The Response to every
// accepted inform must be one whole element no longer than the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "snmp/ber.h"
#include "crypto/crypto.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"

namespace {

const AgentSettings& settings() {
  static std::unique_ptr<AgentSettings> s = [] {
    auto p = std::make_unique<AgentSettings>();
    p->source_count = 2;
    Test_SetText(p->sources[0].ip, "127.0.0.1");
    Test_SetText(p->sources[0].community, "upsnet");
    Test_SetText(p->sources[1].ip, "::1");
    p->usm_count = 3;
    const char* names[] = {"manager", "watcher", "open"};
    for (int i = 0; i < 3; ++i) {
      Test_SetText(p->usm_users[i].user, names[i]);
      p->usm_users[i].security = static_cast<std::uint8_t>(2 - i);
      Test_SetText(p->usm_users[i].auth, "authpass123");
      Test_SetText(p->usm_users[i].priv, "privpass123");
    }
    p->ostra_enable = 1;
    Test_SetText(p->ostra_power_fail, "S Mainsfailure");
    Test_SetText(p->ostra_battery_low, "S Ua Low");
    return p;
  }();
  return *s;
}

struct Check {
  TrapDecoder* decoder;
  std::size_t size;
};

void check_answer(const TrapNotice& notice, void* context) {
  auto* c = static_cast<Check*>(context);
  std::span<const std::uint8_t> answer = c->decoder->Answer();
  if (answer.empty()) return;
  if (notice.version != 1 && notice.version != 2) std::abort();
  std::vector<std::uint8_t> copy(answer.begin(), answer.end());
  BerElement whole;
  if (answer.size() > c->size || !Ber_ReadElement(copy.data(), copy.size(), whole) || whole.size != copy.size() ||
      whole.tag != kBerSequence)
    std::abort();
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
  Check check{&decoder, size};
  decoder.Datagram(datagram.get(), size, kSender, settings(), check_answer, &check);
  return 0;
}
