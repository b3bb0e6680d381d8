/*
 * Times whole requests through the handler with auditing off and on, and one SHA-256 digest by
 * itself. serve builds the adapter, handler and optional audit parts once, ahead of the timed
 * loop; each iteration then creates a new request and recorder. That per-request setup is the same
 * in both variants, so it cancels out when they are compared.
 */
#include <benchmark/benchmark.h>

#include "internal/auditlog/batch_writer.h"
#include "internal/crypto/aes.h"
#include "internal/crypto/base64.h"
#include "internal/flags/mem_store.h"
#include "internal/middleware/context.h"
#include "internal/proxy/audit.h"
#include "internal/proxy/handler.h"
#include "internal/router/testing/fakes.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::proxy {
namespace {

// Accepts each batch and reports success, so no storage time enters the figures.
class NullFlusher : public auditlog::Flusher {
 public:
  Error InsertBatch(Context&, const std::vector<auditlog::AuditEntry>&) override { return Error(); }
};

// One plain request through the handler over a fake adapter, with the audit
// step off (no logger) or on (writer, encryptor, in-memory flag store): the
// difference is what auditing adds to a request.
void serve(benchmark::State& state, bool audit) {
  auto& quiet = platform::log::Logger::Discard();
  auto adapter = std::make_shared<router::fakes::FakeAdapter>("openai");
  const ChatResponse answer = router::fakes::Answer("id", std::string(1000, 'r'), 300);
  // Captures answer by reference, which works because both live until serve returns. Each call
  // hands back a copy.
  adapter->on_send = [&answer](const ChatRequest&) -> Result<ChatResponse> { return answer; };
  // Declared ahead of writer and handler, so it is destroyed after them.
  NullFlusher flusher;
  std::shared_ptr<auditlog::BatchWriter> writer;
  std::shared_ptr<crypto::Encryptor> enc;
  if (audit) {
    writer = std::make_shared<auditlog::BatchWriter>(flusher, quiet);
    writer->Start();
    enc = *crypto::NewEncryptor(crypto::Base64Encode(std::string(32, 'k'), crypto::Alphabet::kStd));
  }
  // With auditing off, writer and enc are still null here, and fireAuditEntry returns before it
  // hashes anything.
  auto handler = NewWithAudit(adapter, nullptr, writer, enc, quiet);
  handler->WithFlagStore(std::make_shared<flags::MemFlagStore>());
  auto h = handler->AsHandler();
  const std::string body =
      R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Tu es un assistant utile."},)"
      R"({"role":"user","content":")" +
      std::string(200, 'u') + R"("}]})";
  for (auto _ : state) {
    platform::http::Request r;
    r.method = "POST";
    r.body = body;
    middleware::WithClaims(r.ctx, {"u-1", "t-1", "u@example.org", {"user"}, "legal"});
    platform::http::ResponseRecorder w;
    platform::http::Serve(h, r, w);
    benchmark::DoNotOptimize(w.body().size());
  }
  if (writer) {
    // Runs after the loop, so stopping the writer is not timed.
    writer->Stop();
  }
}

void BM_ServeAuditOff(benchmark::State& state) { serve(state, false); }
void BM_ServeAuditOn(benchmark::State& state) { serve(state, true); }
BENCHMARK(BM_ServeAuditOff);
BENCHMARK(BM_ServeAuditOn);

void BM_Sha256Hex1KB(benchmark::State& state) {
  // The same length as the fake answer in serve, so the result shows how much of the audit cost is
  // one response hash.
  const std::string text(1000, 'r');
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256hex(text));
  }
}
BENCHMARK(BM_Sha256Hex1KB);

}  // namespace
}  // namespace ostrane::proxy
