// Cost of one request ID (UUID version 7, canonical text).
#include <benchmark/benchmark.h>

#include "internal/middleware/requestid.h"

namespace {

void BM_NewUUIDv7(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrane::middleware::NewUUIDv7());
  }
}
BENCHMARK(BM_NewUUIDv7);

}  // namespace
