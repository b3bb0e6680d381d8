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
  if (!w.CanFlush()) {
    co_return Error(std::string(kErrNoFlush));
  }
  constexpr std::string_view kEvent = "event: ";
  constexpr std::string_view kData = "data: ";
  std::string event;
  std::string chunk;
  bool pending = false;
  for (;;) {
    if (!openai::TakeBufferedLine(lines)) {
      if (pending) {
        pending = false;
        if (Error e = co_await w.Flush(); !e.ok()) {
          co_return Error::Wrap("writing SSE chunk: ", e);
        }
      }
      if (!co_await lines.Next()) {
        break;
      }
    }
    std::string_view line = lines.line();
    if (line.size() >= kEvent.size() && line.starts_with(kEvent)) {
      event.assign(line.substr(kEvent.size()));
      continue;
    }
    if (line.size() < kData.size() || !line.starts_with(kData)) {
      continue;
    }
    if (event == "error") {
      co_return StreamErrorEvent(line.substr(kData.size()));
    }
    if (event == "message_stop") {
      openai::DiscardRest(lines);
      w.Write("data: [DONE]\n\n");
      co_return Error();
    }
    if (event != "content_block_delta") {
      continue;
    }
    chunk.clear();
    if (!AppendChunkEvent(line.substr(kData.size()), chunk)) {
      continue;
    }
    w.Write(chunk);
    pending = true;
  }
  if (pending) {
    if (Error e = co_await w.Flush(); !e.ok()) {
      co_return Error::Wrap("writing SSE chunk: ", e);
    }
  }
  if (!lines.err().ok()) {
    co_return Error::Wrap("reading Anthropic SSE body: ", lines.err());
  }
  co_return Error();
}

}  // namespace ostrane::provider::anthropic
