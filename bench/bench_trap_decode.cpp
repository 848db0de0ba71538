// Decoding speed of one trap datagram from a configured source: an SNMPv1
// trap, an SNMPv2c trap and an SNMPv3 authPriv trap (which computes two
// localized keys, a digest and DES-CBC per message).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/card_settings.h"
#include "crypto/crypto.h"
#include "snmp/trap_receiver.h"
#include "tests/support/trap_builder.h"

namespace {

using namespace trap_builder;

const AgentSettings& settings() {
  static const std::unique_ptr<AgentSettings> s = Bench_CardSettings();
  return *s;
}

void decode(benchmark::State& state, const Bytes& message) {
  static const std::uint8_t kSender[4] = {127, 0, 0, 1};
  TrapNotice notice;
  TrapDecoder decoder(notice);
  std::uint8_t buffer[kTrapDatagramSize];
  for (auto _ : state) {
    std::memcpy(buffer, message.data(), message.size());
    int accepted = decoder.Datagram(buffer, message.size(), kSender, settings(), nullptr, nullptr);
    if (accepted != 1) state.SkipWithError("trap not accepted");
    benchmark::DoNotOptimize(notice);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

const Arcs kEnterprise = {1, 3, 6, 1, 4, 1, 3725, 2, 4};

void BM_DecodeV1(benchmark::State& state) {
  Crypto_Init();
  decode(state, V1("upsnet", kEnterprise, {127, 0, 0, 1}, 6, 3));
}

void BM_DecodeV2c(benchmark::State& state) {
  Crypto_Init();
  decode(state, V2(1, "upsnet", kBerSnmpV2Trap, {UpTime(), TrapOid({1, 3, 6, 1, 4, 1, 3725, 2, 5, 0, 7, 0})}));
}

void BM_DecodeV3AuthPriv(benchmark::State& state) {
  Crypto_Init();
  decode(state, V3(V3Params{}, {UpTime(), TrapOid({1, 3, 6, 1, 4, 1, 3725, 2, 4, 0, 3, 0})}));
}

}  // namespace

BENCHMARK(BM_DecodeV1);
BENCHMARK(BM_DecodeV2c);
BENCHMARK(BM_DecodeV3AuthPriv)->Unit(benchmark::kMillisecond);
