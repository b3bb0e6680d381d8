// Relaying a 200-event stream through the restoring writer against a plain
// relay: per-event cost, and the cost of the first event (first byte).
#include <benchmark/benchmark.h>

#include "internal/proxy/stream_restore.h"
#include "platform/http/testing.h"

namespace {

using namespace ostrane;

const proxy::EntityMap kMap = {{"[PII:PERSON:1a2b3c4d]", "Marie Dupont"},
                               {"[PII:EMAIL:00ff00ff]", "marie@exemple.fr"}};

std::string event(int i, std::string_view text) {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
         "\"model\":\"gpt-4o-mini\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
         std::string(text) + "\"},\"finish_reason\":null}]}" + (i < 0 ? "" : "");
}

// 200 events; with tokens, two pseudonyms cut across events.
std::vector<std::string> stream(bool tokens) {
  std::vector<std::string> ev;
  for (int i = 0; i < 200; ++i) {
    std::string_view t = " mot";
    if (tokens && i == 50) t = " [PII:PER";
    if (tokens && i == 51) t = "SON:1a2b3c4d]";
    if (tokens && i == 120) t = " [PII:EMAIL:00ff00ff]";
    ev.push_back(event(i, t));
  }
  ev.push_back("data: [DONE]");
  return ev;
}

// mode 0: plain relay, 1: restoring, no token, 2: restoring, two tokens.
void BM_Relay200Events(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const auto ev = stream(mode == 2);
  for (auto _ : state) {
    platform::http::ResponseRecorder w;
    if (mode == 0) {
      for (const auto& e : ev) {
        w.Write(e);
        w.Write("\n\n");
      }
    } else {
      proxy::restoringWriter rw(w, kMap);
      for (const auto& e : ev) {
        rw.Write(e);
        rw.Write("\n\n");
      }
    }
    benchmark::DoNotOptimize(w.body().size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ev.size()));
}
BENCHMARK(BM_Relay200Events)->Arg(0)->Arg(1)->Arg(2);

// The first event alone (role chunk with empty content), as the first byte.
void BM_FirstEvent(benchmark::State& state) {
  const bool restore = state.range(0) == 1;
  const std::string first = event(0, "");
  for (auto _ : state) {
    platform::http::ResponseRecorder w;
    if (restore) {
      proxy::restoringWriter rw(w, kMap);
      rw.Write(first);
      rw.Write("\n\n");
    } else {
      w.Write(first);
      w.Write("\n\n");
    }
    benchmark::DoNotOptimize(w.body().size());
  }
}
BENCHMARK(BM_FirstEvent)->Arg(0)->Arg(1);

}  // namespace
