/*
 * Measures Allow on a closed circuit, once from a single thread with five providers in the table
 * and once with four threads contending for the lock.
 */
#include <benchmark/benchmark.h>

#include "internal/circuitbreaker/breaker.h"

namespace ostrane::circuitbreaker {
namespace {

void BM_AllowClosed(benchmark::State& state) {
  Breaker b(5, std::chrono::seconds(60));
  for (const char* name : {"anthropic", "azure", "mistral", "ollama", "openai"}) {
    b.Status(name);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Allow("openai"));
  }
}
BENCHMARK(BM_AllowClosed);

void BM_AllowClosedContended(benchmark::State& state) {
  // Static, so that the four threads share one breaker and its mutex.
  static Breaker b(5, std::chrono::seconds(60));
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.Allow("openai"));
  }
}
BENCHMARK(BM_AllowClosedContended)->Threads(4);

}  // namespace
}  // namespace ostrane::circuitbreaker
