#include <benchmark/benchmark.h>

#include <memory>

#include "internal/auditlog/batch_writer.h"
#include "platform/log/log.h"

namespace ostrane::auditlog {
namespace {

class NullFlusher : public Flusher {
 public:
  Error InsertBatch(Context&, const std::vector<AuditEntry>&) override { return Error(); }
};

AuditEntry Sample() {
  AuditEntry e;
  e.RequestID = "01940c5e-8f3a-7b2c-9d4e-5f6a7b8c9d0e";
  e.TenantID = "00000000-0000-0000-0000-000000000001";
  e.UserID = "user-0123456789";
  e.Timestamp = std::chrono::system_clock::now();
  e.ModelRequested = "gpt-4o-mini";
  e.ModelUsed = "gpt-4o-mini-2024-07-18";
  e.Provider = "openai";
  e.Department = "Juridique";
  e.UserRole = "user";
  e.PromptHash = std::string(64, 'a');
  e.ResponseHash = std::string(64, 'b');
  e.PromptAnonymized = std::string(120, 'c');
  e.SensitivityLevel = "none";
  e.TokenInput = 9;
  e.TokenOutput = 3;
  e.TokenTotal = 12;
  e.CostUSD = 1.8e-6;
  e.LatencyMs = 1;
  e.Status = "ok";
  return e;
}

NullFlusher gFlusher;
std::unique_ptr<BatchWriter> gWriter;

// What the request path pays: the copy of a filled record (the handler moves
// a freshly built one) and the enqueue, with 1 to 4 request threads at once.
void BM_LogHandOff(benchmark::State& state) {
  if (state.thread_index() == 0) {
    BatchWriter::Options o;
    o.capacity = 1'000'000;  // never full: measure the enqueue, not the drop
    gWriter = std::make_unique<BatchWriter>(gFlusher, platform::log::Logger::Discard(), o);
    gWriter->Start();
  }
  const AuditEntry sample = Sample();
  for (auto _ : state) {
    gWriter->Log(sample);
  }
  if (state.thread_index() == 0) {
    gWriter->Stop();
    gWriter.reset();
  }
}
BENCHMARK(BM_LogHandOff)->ThreadRange(1, 4)->UseRealTime();

// The copy alone, for comparison: the rest of the hand-off is the enqueue and
// the allocator's cross-thread frees when the worker drops a batch.
void BM_EntryCopy(benchmark::State& state) {
  const AuditEntry sample = Sample();
  for (auto _ : state) {
    AuditEntry e = sample;
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EntryCopy);

}  // namespace
}  // namespace ostrane::auditlog
