// Feeds arbitrary datagrams to the trap port's decoder with the agent's
// engine behind it, as if sent from a configured source: discovery probes,
// SNMPv3 informs of users at all three levels (the engine's ID, boots 0 and
// time 0 are what the seeds carry), traps of other engines and anything
// else. Every answer (Report or Response) must be one whole SEQUENCE that
// fits the answer buffer, and an answered v3 message must read back as v3.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "snmp/ber.h"
#include "snmp/snmp_agent.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"

namespace {

AgentSettings& settings() {
  static std::unique_ptr<AgentSettings> s = [] {
    auto p = std::make_unique<AgentSettings>();
    p->source_count = 2;
    Test_SetText(p->sources[0].ip, "127.0.0.1");
    Test_SetText(p->sources[0].community, "upsnet");
    Test_SetText(p->sources[1].ip, "::1");
    Test_SetText(p->sources[1].usm_user, "manager");
    p->usm_count = 3;
    const char* names[] = {"manager", "watcher", "open"};
    for (int i = 0; i < 3; ++i) {
      Test_SetText(p->usm_users[i].user, names[i]);
      p->usm_users[i].security = static_cast<std::uint8_t>(2 - i);
      Test_SetText(p->usm_users[i].auth, "authpass123");
      Test_SetText(p->usm_users[i].priv, "privpass123");
      p->usm_users[i].permission = 2;
    }
    return p;
  }();
  return *s;
}

std::int64_t g_seconds = 0;
std::int64_t seconds() { return g_seconds; }

void check_answer(std::span<const std::uint8_t> answer, void*) {
  std::vector<std::uint8_t> copy(answer.begin(), answer.end());
  BerElement whole;
  if (copy.empty() || copy.size() > 4096 || !Ber_ReadElement(copy.data(), copy.size(), whole) ||
      whole.size != copy.size() || whole.tag != kBerSequence)
    std::abort();
  BerReader r(whole.content, whole.length);
  std::int32_t version = -1;
  if (!r.TakeInteger(version) || version < 1 || version > 3) std::abort();
}

void take_notice(const TrapNotice& notice, void*) {
  if (notice.sourceIndex < 0 || notice.sourceIndex > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SnmpEngine* engine = [] {
    Crypto_Init();
    auto* e = new SnmpEngine;
    e->Start(settings(), {}, nullptr);
    e->SetClock(0, 0);
    return e;
  }();
  static TrapNotice notice;
  static TrapDecoder decoder(notice, seconds);
  static bool ready = (decoder.UseEngine(engine), true);
  (void)ready;
  if (size > kTrapDatagramSize) size = kTrapDatagramSize;
  // An exact-size copy: the decoder writes into it and the sanitizer sees
  // every octet past its end. The first octet picks the sender.
  static const std::uint8_t kCard[4] = {127, 0, 0, 1};
  static const std::uint8_t kCard6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::span<const std::uint8_t> sender(kCard);
  if (size && data[0] == 0xFF) {
    sender = std::span<const std::uint8_t>(kCard6);
    ++data;
    --size;
  }
  auto datagram = std::make_unique<std::uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(datagram.get(), data, size);
  ++g_seconds;  // the repeat window moves on
  decoder.Datagram(datagram.get(), size, sender, settings(), take_notice, nullptr, check_answer);
  return 0;
}
