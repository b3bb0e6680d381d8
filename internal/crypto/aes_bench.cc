#include <benchmark/benchmark.h>

#include "internal/crypto/aes.h"
#include "internal/crypto/base64.h"

namespace ostrane::crypto {
namespace {

// One stored prompt: a fresh nonce, AES-256-GCM and URL-safe Base64.
void BM_EncryptPrompt(benchmark::State& state) {
  auto enc = NewEncryptor(Base64Encode(std::string(32, 'k'), Alphabet::kStd));
  const std::string prompt(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    benchmark::DoNotOptimize(enc.value()->Encrypt(prompt));
  }
}
BENCHMARK(BM_EncryptPrompt)->Arg(100)->Arg(2000);

}  // namespace
}  // namespace ostrane::crypto
