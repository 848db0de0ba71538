// Building one forwarded trap: SNMPv1, and SNMPv3 authPriv under the agent's
// engine (keys from the forwarder's cache after the first trap, then a
// digest and DES-CBC per trap).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "bench/card_settings.h"
#include "crypto/crypto.h"
#include "snmp/trap_forward.h"
#include "snmp/trap_receiver.h"
#include "tests/support/settings_text.h"

namespace {

// Both benchmarks go through build, which makes one notice and encodes it again and again into the
// same buffer. The settings are created once, on first use, from the shared card record plus a
// context name.
const AgentSettings& settings() {
  static std::unique_ptr<AgentSettings> s = [] {
    auto p = Bench_CardSettings();
    Test_SetText(p->usm_context, "cn1027");
    return p;
  }();
  return *s;
}

// The version is 0 for SNMPv1 and 3 for SNMPv3, as in the message itself.
void build(benchmark::State& state, int version) {
  Crypto_Init();
  TrapNotice notice;
  notice.sourceIndex = 0;
  notice.version = version;
  notice.kind = 6;
  notice.eventNumber = 3;
  notice.enterpriseArcs = {4, 0};
  const char user[] = "manager";
  // The length leaves out the terminating null, giving 7 for "manager", the user configured in the
  // shared settings.
  notice.v3.userNameLength = sizeof user - 1;
  std::copy(user, user + sizeof user - 1, notice.v3.userName.begin());
  static const std::uint8_t kEngineId[] = {0x80, 0x00, 0x0E, 0x8D, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  UsmSalt salt;
  ForwardEngine engine{kEngineId, 3, 77, &salt};
  ForwardAddress address;
  address.octets = {192, 0, 2, 2};
  address.length = 4;
  // Lives outside the loop so that its key cache lasts from one iteration to the next.
  TrapForwarder forwarder;
  std::array<std::uint8_t, kForwardBufferSize> out;
  for (auto _ : state) {
    std::size_t length = forwarder.Build(notice, settings(), engine, address, 42, out);
    // A length of 0 means no trap was built, and the run is reported as an error.
    if (length == 0) state.SkipWithError("no trap built");
    benchmark::DoNotOptimize(out);
  }
}

void BM_ForwardV1(benchmark::State& state) { build(state, 0); }
void BM_ForwardV3AuthPriv(benchmark::State& state) { build(state, 3); }

}  // namespace

BENCHMARK(BM_ForwardV1);
BENCHMARK(BM_ForwardV3AuthPriv)->Unit(benchmark::kMicrosecond);
