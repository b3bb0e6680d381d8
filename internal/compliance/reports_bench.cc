// Time to render each report for the four-entry fixture register.
#include <benchmark/benchmark.h>

#include "internal/compliance/reports.h"
#include "internal/compliance/testing.h"

namespace ostrane::compliance {
namespace {

// The register is built before the timed loop, so the figure covers rendering alone. Each pass
// starts with an empty string.
void BM_Article30(benchmark::State& state) {
  const auto entries = FixtureRegister();
  for (auto _ : state) {
    std::string out;
    Error err = GenerateArticle30(entries, "Mon Entreprise", out);
    // SkipWithError marks the run as failed but does not leave the loop body, so the current pass
    // still completes.
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Article30)->Unit(benchmark::kMillisecond);

void BM_AiAct(benchmark::State& state) {
  const auto entries = FixtureRegister();
  for (auto _ : state) {
    std::string out;
    Error err = GenerateAiActReport(entries, "Mon Entreprise", out);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AiAct)->Unit(benchmark::kMillisecond);

void BM_DPIA(benchmark::State& state) {
  // Copies the first entry out of the temporary register, which is gone after this statement. A
  // DPIA covers one entry, so its time does not grow with the register.
  const auto entry = FixtureRegister()[0];
  for (auto _ : state) {
    std::string out;
    Error err = GenerateDPIA("Mon Entreprise", out, entry);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DPIA)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrane::compliance
