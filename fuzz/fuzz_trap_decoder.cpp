// Feeds arbitrary datagrams to the trap decoder, as if sent from a configured
// source, with communities, SNMPv3 users (all three levels) and the Ostra
// format enabled, so every decoding path is reachable. The Response to every
// accepted inform must be one whole element no longer than the datagram.
// Every accepted notice is forwarded as from a source whose community is not
// checked: a v1 or v2c one must come out as one whole message carrying the
// community the datagram did.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "snmp/ber.h"
#include "crypto/crypto.h"
#include "snmp/trap_forward.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"

namespace {

const AgentSettings& settings() {
  static std::unique_ptr<AgentSettings> s = [] {
    auto p = std::make_unique<AgentSettings>();
    p->source_count = 3;
    Test_SetText(p->sources[0].ip, "127.0.0.1");
    Test_SetText(p->sources[0].community, "upsnet");
    Test_SetText(p->sources[1].ip, "::1");
    Test_SetText(p->sources[2].ip, "127.0.0.2");  // any community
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

// The settings with no source's community checked.
const AgentSettings& unchecked_settings() {
  static std::unique_ptr<AgentSettings> s = [] {
    auto p = std::make_unique<AgentSettings>(settings());
    Test_SetText(p->sources[0].community, "");
    return p;
  }();
  return *s;
}

void check_forward(const TrapNotice& notice) {
  static TrapForwarder forwarder;
  static UsmSalt salt;
  static const std::uint8_t kEngineId[] = {0x80, 0x00, 0x0E, 0x8D, 0x03, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  ForwardEngine engine{kEngineId, 1, 1, &salt};
  ForwardAddress address;
  address.length = 4;
  std::array<std::uint8_t, kForwardBufferSize> out{};
  std::size_t length = forwarder.Build(notice, unchecked_settings(), engine, address, 1, out);
  if (notice.version == 3) return;
  BerElement whole, community;
  std::int32_t version = -1;
  if (length == 0 || !Ber_ReadElement(out.data(), length, whole) || whole.size != length) std::abort();
  BerReader message(whole.content, whole.length);
  if (!message.TakeInteger(version) || version != notice.version ||
      !message.Take(kBerOctetString, community, true) || community.length != notice.communityLength ||
      std::memcmp(community.content, notice.community.data(), community.length) != 0)
    std::abort();
}

struct Check {
  TrapDecoder* decoder;
  std::size_t size;
};

void check_answer(const TrapNotice& notice, void* context) {
  auto* c = static_cast<Check*>(context);
  check_forward(notice);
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
  // Odd sizes come from the source whose community is not checked.
  const std::uint8_t sender[4] = {127, 0, 0, static_cast<std::uint8_t>(size % 2 ? 2 : 1)};
  Check check{&decoder, size};
  decoder.Datagram(datagram.get(), size, sender, settings(), check_answer, &check);
  return 0;
}
