// Fuzzes the OpenAI-compatible SSE relay. Input: one flag byte (bit 0: the
// lines end with a read error; bit 1: the client's writer fails), then the
// upstream body. The relay may only write what it received, line by line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/provider/openai/sse.h"
#include "internal/provider/testing/memory_lines.h"
#include "platform/http/testing.h"

namespace {

using namespace ostrane;

// Named coroutines: GCC mangles coroutine lambdas of an extern "C" function
// into clashing symbols.
Task<void> Relay(provider::testing::MemoryLines& lines, platform::http::ResponseRecorder& w,
                 Error& err) {
  err = co_await provider::openai::PipeLines(lines, w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  provider::testing::MemoryLines lines(body, (data[0] & 1) != 0);
  platform::http::ResponseRecorder w;
  if ((data[0] & 2) != 0) {
    w.BreakConnection();
  }
  Error err;
  platform::http::RunTask(Relay(lines, w, err));
  // Every relayed block is a non-empty upstream line followed by a blank line.
  std::string_view out = w.body();
  while (!out.empty()) {
    size_t end = out.find("\n\n");
    if (end == 0 || end == std::string_view::npos ||
        body.find(out.substr(0, end)) == std::string_view::npos) {
      std::fprintf(stderr, "relay wrote what it did not receive\n");
      std::abort();
    }
    out.remove_prefix(end + 2);
  }
  return 0;
}
