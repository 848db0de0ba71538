// Costs of the per-trap security work: the SNMPv3 password-to-key transform
// (1 MB of MD5), the HMAC-MD5 of a full-size message, and DES-CBC over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "crypto/crypto.h"

namespace {

// Each benchmark calls Crypto_Init before its first use of g_crypto, prepares its inputs outside
// the timed loop and passes the result to DoNotOptimize, so that the compiler cannot drop the
// work. The two 4096-byte benchmarks also report throughput in bytes; the key transform reports
// time alone.
void BM_PasswordToKey(benchmark::State& state) {
  Crypto_Init();
  Md5Context md5;
  const std::uint8_t engine[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::uint8_t key[16];
  for (auto _ : state) {
    g_crypto.Usm_PasswordToKey(md5, key, "maplesyrup", 10, engine, sizeof engine);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PasswordToKey);

void BM_AuthDigest4096(benchmark::State& state) {
  Crypto_Init();
  Md5Context md5;
  std::vector<std::uint8_t> message(4096, 0x5a);
  std::uint8_t key[16] = {1, 2, 3}, out[16];
  for (auto _ : state) {
    g_crypto.Usm_AuthDigest(md5, message.data(), message.size(), key, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_AuthDigest4096);

void BM_DesCbc4096(benchmark::State& state) {
  Crypto_Init();
  std::vector<std::uint8_t> data(4096, 0xa5);
  std::uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2};
  for (auto _ : state) {
    // The chain starts at zero in each iteration and then carries the last ciphertext block into
    // the next XOR, over 4096 / 8 = 512 blocks. Encryption is in place, so the next iteration
    // works on the ciphertext this one left.
    std::array<std::uint8_t, 8> chain{};
    for (std::size_t i = 0; i < data.size(); i += 8) {
      for (std::size_t k = 0; k < 8; ++k) data[i + k] ^= chain[k];
      g_crypto.Des_EncryptBlock(&data[i], key, &data[i]);
      std::copy_n(&data[i], 8, chain.begin());
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_DesCbc4096);

}  // namespace
