#pragma once
// The Anthropic event-stream converter over any line source (see
// internal/provider/openai/sse.h for the line-source shape).

#include <string>
#include <string_view>

#include "internal/provider/openai/sse.h"
#include "internal/provider/provider.h"

namespace ostrane::provider::anthropic {

// The chunk event for one text delta ("data: {...}\n\n") appended to `out`,
// or false when `payload` is not a text delta with non-empty text (or does
// not decode).
bool AppendChunkEvent(std::string_view payload, std::string& out);

// The failure an Anthropic "error" event reports, as the error the client is
// given (its message, and its error type as the code).
Error StreamErrorEvent(std::string_view payload);

// Text deltas are flushed before the converter would wait for the upstream
// (deltas that arrived together leave in one write); the closing
// "data: [DONE]" is left to the end of the answer, which sends it with the
// body's terminator.
template <class Lines>
Task<Error> PipeAnthropicLines(Lines& lines, ResponseWriter& w) {
  using Step = openai::LineStep;
  struct Convert {
    ResponseWriter& w;
    std::string event;
    std::string chunk;
    // Inlined into the relay's loop, as a loop body is: a call per line
    // otherwise.
    [[gnu::always_inline]] Step operator()(std::string_view line, Error& result) {
      constexpr std::string_view kEvent = "event: ";
      constexpr std::string_view kData = "data: ";
      if (line.size() >= kEvent.size() && line.starts_with(kEvent)) {
        event.assign(line.substr(kEvent.size()));
        return Step::kNext;
      }
      if (line.size() < kData.size() || !line.starts_with(kData)) {
        return Step::kNext;
      }
      if (event == "error") {
        result = StreamErrorEvent(line.substr(kData.size()));
        return Step::kEnd;
      }
      if (event == "message_stop") {
        w.Write("data: [DONE]\n\n");
        return Step::kEnd;
      }
      if (event != "content_block_delta") {
        return Step::kNext;
      }
      chunk.clear();
      if (!AppendChunkEvent(line.substr(kData.size()), chunk)) {
        return Step::kNext;
      }
      w.Write(chunk);
      return Step::kWrote;
    }
  };
  return openai::RelayLines(lines, w, "reading Anthropic SSE body: ", Convert{w, {}, {}});
}

}  // namespace ostrane::provider::anthropic
