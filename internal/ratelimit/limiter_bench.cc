/*
 * Measures one Allow call in four situations: a warm single user, 10,000 warm tenant and user
 * pairs, a refusal, and four threads on one tenant. The first three create their buckets before
 * timing starts, so their loops measure lookups and token arithmetic rather than insertion.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/ratelimit/limiter.h"
#include "platform/log/log.h"

namespace ostrane::ratelimit {
namespace {

// Steady state of the hot path: known tenant, known user, tokens available.
void BM_AllowHit(benchmark::State& state) {
  // A billion per minute is one token per 60 ns, on top of a billion-token burst, so the loop is
  // not expected to run dry.
  Limiter limiter({"", 1'000'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000, true},
                  platform::log::Logger::Discard());
  const std::string tenant = "tenant-0123456789";
  const std::string user = "user-0123456789abcdef";
  limiter.Allow(tenant, user);
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow(tenant, user));
  }
}
BENCHMARK(BM_AllowHit);

// Many tenants and users already seen.
void BM_AllowSpread(benchmark::State& state) {
  Limiter limiter({"", 1'000'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000, true},
                  platform::log::Logger::Discard());
  std::vector<std::pair<std::string, std::string>> keys;
  for (int t = 0; t < 100; ++t) {
    for (int u = 0; u < 100; ++u) {
      keys.emplace_back("tenant-" + std::to_string(t), "user-" + std::to_string(u));
      limiter.Allow(keys.back().first, keys.back().second);
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    // The user changes on each iteration and the tenant after every 100.
    const auto& k = keys[i++ % keys.size()];
    benchmark::DoNotOptimize(limiter.Allow(k.first, k.second));
  }
}
BENCHMARK(BM_AllowSpread);

// A refused request (debug logging off): the common shape under attack.
void BM_AllowRefused(benchmark::State& state) {
  Limiter limiter({"", 1, 1, 1, 1, true}, platform::log::Logger::Discard());
  // Spends the single token; the next is a minute away, so the loop measures the tenant refusal
  // path.
  limiter.Allow("t", "u");
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Allow("t", "u"));
  }
}
BENCHMARK(BM_AllowRefused);

void BM_AllowContended(benchmark::State& state) {
  // Thread 0 builds the shared limiter before the timed loop. The loop's start and end are
  // barriers for all threads, so none uses the pointer too early or after the delete.
  static Limiter* limiter = nullptr;
  if (state.thread_index() == 0) {
    limiter = new Limiter({"", 1'000'000'000, 1'000'000'000, 1'000'000'000, 1'000'000'000, true},
                          platform::log::Logger::Discard());
  }
  const std::string user = "user-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter->Allow("tenant", user));
  }
  if (state.thread_index() == 0) {
    delete limiter;
  }
}
BENCHMARK(BM_AllowContended)->Threads(4);

}  // namespace
}  // namespace ostrane::ratelimit
