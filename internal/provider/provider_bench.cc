// Hot-path costs of the provider layer: wire decoding and encoding of a
// typical chat exchange, and the SSE relays per 20-line stream.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "internal/provider/anthropic/sse.h"
#include "internal/provider/openai/sse.h"
#include "internal/provider/provider.h"

namespace ostrane::provider {
namespace {

// About 1 KB, the shape most clients send.
const std::string kRequest =
    R"({"model":"gpt-4o-mini","messages":[)"
    R"({"role":"system","content":"You are a helpful assistant for the finance department. Answer in French, concisely, and cite the policy section when you can."},)"
    R"({"role":"user","content":"Bonjour, pouvez-vous résumer la politique de remboursement des frais de déplacement pour les missions à l'étranger ?"},)"
    R"({"role":"assistant","content":"Bien sûr. Les frais de transport, d'hébergement et de repas sont remboursés sur justificatifs, dans la limite des plafonds fixés par pays (section 4.2). Les avances doivent être demandées dix jours avant le départ."},)"
    R"({"role":"user","content":"Et pour les repas d'affaires avec des clients, quelles sont les règles et les plafonds applicables ? Merci de préciser les justificatifs nécessaires."}],)"
    R"("temperature":0.7,"max_tokens":512,"top_p":1,"stream":false,"user":"user-42",)"
    R"("stop":["\n\nUser:"],"presence_penalty":0,"frequency_penalty":0})";

// Has keys that ChatResponse has no field for, such as system_fingerprint, refusal, logprobs and
// the token details, so the decode benchmark also pays for skipping unknown keys, as with a real
// answer.
const std::string kResponse =
    R"({"id":"chatcmpl-9xYzAbCdEfGhIjKlMnOpQrStUv","object":"chat.completion",)"
    R"("created":1718000000,"model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Les repas d'affaires sont remboursés sur présentation de la facture détaillée et de la liste des participants, dans la limite de 60 euros par convive en France et du plafond pays à l'étranger (section 5.1). Une validation préalable du responsable est requise au-delà de quatre convives. Les boissons alcoolisées ne sont prises en charge que dans la limite de 20 % du montant total.","refusal":null},)"
    R"("logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":214,"completion_tokens":96,"total_tokens":310,)"
    R"("prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})";

// A new result is built and destroyed in every pass, so the strings and vectors it allocates and
// frees are part of the measured cost.
void BM_DecodeChatRequest(benchmark::State& state) {
  for (auto _ : state) {
    Result<ChatRequest> r = DecodeChatRequest(kRequest);
    benchmark::DoNotOptimize(r);
  }
  // Read after the loop, when the iteration count is final; count times input size lets the
  // library report bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_DecodeChatRequest);

// The request is decoded once before the loop, so only encoding is timed.
void BM_EncodeChatRequest(benchmark::State& state) {
  ChatRequest req = *DecodeChatRequest(kRequest);
  std::string out;
  for (auto _ : state) {
    // The encoder appends, so without this the text would grow with every pass. Clearing a string
    // normally keeps its capacity, which leaves later passes mostly free of allocation.
    out.clear();
    EncodeChatRequest(req, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeChatRequest);

void BM_DecodeChatResponse(benchmark::State& state) {
  for (auto _ : state) {
    Result<ChatResponse> r = DecodeChatResponse(kResponse);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kResponse.size()));
}
BENCHMARK(BM_DecodeChatResponse);

// Encodes only what decoding kept: the unknown keys of kResponse are already gone, so the output
// is shorter than that text and no byte rate is derived from it.
void BM_EncodeChatResponse(benchmark::State& state) {
  ChatResponse resp = *DecodeChatResponse(kResponse);
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The newline argument is left at its default of true, so the final line feed is included.
    EncodeChatResponse(resp, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeChatResponse);

// A flushable writer that drops what it is given.
class DiscardWriter : public ResponseWriter {
 public:
  platform::http::Headers& header() override { return headers_; }
  void WriteHeader(int) override {}
  // Adds up the length without copying the data, which keeps the cost of a real sink out of the
  // relay figures.
  void Write(std::string_view data) override { bytes_ += data.size(); }
  bool CanFlush() const override { return true; }
  // Finishes without waiting for anything, so a flush costs little more than its coroutine.
  Task<Error> Flush() override { co_return Error(); }
  // Together with committed(), presents the state Adapter::Stream requires of its caller: status
  // and headers are already set.
  int status() const override { return 200; }
  bool committed() const override { return true; }

 private:
  platform::http::Headers headers_;
  size_t bytes_ = 0;
};

// In-memory lines, rewound for every stream.
class Lines {
 public:
  explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  void Rewind() { next_ = 0; }
  // Returns false at the end with err_ still empty, which is how a clean end differs from a read
  // error. The view in line_ points into lines_, so the vector must not change while a relay runs.
  Task<bool> Next() {
    if (next_ == lines_.size()) {
      co_return false;
    }
    line_ = lines_[next_++];
    co_return true;
  }
  std::string_view line() const { return line_; }
  const Error& err() const { return err_; }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::string_view line_;
  Error err_;
};

// Runs `body` once as a coroutine on a private io_context.
template <class Body>
void RunLoop(Body body) {
  // The loop is local and run() returns once the coroutine has finished, so references the
  // coroutine holds to the caller's variables stay valid throughout.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr) {});
  io.run();
}

// The timing loop sits inside the coroutine, so one io_context and one co_spawn serve all
// iterations and their cost is not counted per stream.
Task<void> RelayOpenAI(benchmark::State& state, Lines& lines) {
  DiscardWriter w;
  for (auto _ : state) {
    // Without the rewind, every pass after the first would find the lines used up and time an
    // empty stream.
    lines.Rewind();
    Error e = co_await openai::PipeLines(lines, w);
    benchmark::DoNotOptimize(e);
  }
}

// Builds 20 lines: i from 0 to 18 gives 10 data lines at even values and 9 blank ones at odd
// values, and the [DONE] line is the last.
void BM_PipeSSE(benchmark::State& state) {
  std::vector<std::string> v;
  for (int i = 0; i < 19; ++i) {
    if (i % 2 == 0) {
      v.push_back(
          R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,)"
          R"("model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":" mot"},"finish_reason":null}]})");
    } else {
      // A blank line ends an SSE event, so each chunk but the last is a complete event before the
      // next begins.
      v.emplace_back();
    }
  }
  v.push_back("data: [DONE]");
  Lines lines(std::move(v));
  RunLoop(RelayOpenAI(state, lines));
}
BENCHMARK(BM_PipeSSE);

// Works like RelayOpenAI with the Anthropic relay; the writer is shared by all passes, so its
// construction is not timed per stream.
Task<void> RelayAnthropic(benchmark::State& state, Lines& lines) {
  DiscardWriter w;
  for (auto _ : state) {
    lines.Rewind();
    Error e = co_await anthropic::PipeAnthropicLines(lines, w);
    benchmark::DoNotOptimize(e);
  }
}

// Builds 20 lines as well, so the total matches BM_PipeSSE: 6 events of 3 lines make 18, and the
// closing message_stop adds 2. Only 6 of them carry text, against 10 there, so the two figures do
// not compare equal work.
void BM_PipeAnthropicSSE(benchmark::State& state) {
  std::vector<std::string> v;
  for (int i = 0; i < 6; ++i) {
    v.push_back("event: content_block_delta");
    v.push_back(
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" mot"}})");
    v.emplace_back();
  }
  v.push_back("event: message_stop");
  v.push_back(R"(data: {"type":"message_stop"})");
  Lines lines(std::move(v));
  RunLoop(RelayAnthropic(state, lines));
}
BENCHMARK(BM_PipeAnthropicSSE);

}  // namespace
}  // namespace ostrane::provider
