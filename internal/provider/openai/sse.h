#pragma once
// The SSE relay over any line source, so it can run over the HTTP client's
// LineScanner in production and over in-memory lines in tests and benches.
// A line source has `Task<bool> Next()`, `std::string_view line()` (valid
// until the next call) and `const Error& err()`; it may have `bool
// TryNext()`, which takes a line already in memory without waiting.

#include <string>
#include <string_view>

#include "internal/provider/provider.h"

namespace ostrane::provider::openai {

// `s` without leading and trailing white space (ASCII and the Unicode space
// characters, as UTF-8).
std::string_view TrimSpace(std::string_view s);

// True when `line` is the end-of-stream marker, blanks around it allowed.
inline bool IsDoneLine(std::string_view line) {
  constexpr std::string_view kDone = "data: [DONE]";
  return line == kDone || (line.size() > kDone.size() && TrimSpace(line) == kDone);
}

// True when `line` is an error event ("data: {"error": …}"), which
// OpenAI-compatible servers send instead of the next chunk when a stream
// fails. Chunks never begin with that key, so only the start is looked at.
inline bool IsErrorEvent(std::string_view line) {
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) {
    return false;
  }
  line.remove_prefix(kData.size());
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
  };
  skip_blanks();
  if (line.empty() || line.front() != '{') {
    return false;
  }
  line.remove_prefix(1);
  skip_blanks();
  return line.starts_with("\"error\"");
}

// The failure an error event reports, as the error the client is given: the
// upstream's message, type and code where it sent them.
Error StreamErrorEvent(std::string_view line);

// Takes the source's next line at once when it is already in memory (no
// coroutine to wait for it): false when the source cannot, or must wait.
template <class Lines>
bool TakeBufferedLine(Lines& lines) {
  if constexpr (requires { lines.TryNext(); }) {
    return lines.TryNext();
  } else {
    return false;
  }
}

// Tells the source that nothing after the end marker is needed, so the
// upstream connection can be finished and reused without the relay waiting.
template <class Lines>
void DiscardRest(Lines& lines) {
  if constexpr (requires { lines.DiscardRest(); }) {
    lines.DiscardRest();
  }
}

// What a relay's step did with one line.
enum class LineStep { kNext, kWrote, kEnd };

// The relay loop of every stream dialect. `step(line, result)` handles one
// line, writing to `w` what it relays, and says whether it wrote or the
// stream ends (then with `result` set: a failure, or none for a clean end).
// What was written is flushed before the loop waits for the upstream, so
// every event leaves as soon as it has arrived and events that arrived
// together leave in one write; a line already in memory is taken without
// waiting. A stream that ends well leaves the rest of its body to the source
// (see DiscardRest) and its last writes to the end of the answer, which
// sends them with the body's terminator. `read_failed` prefixes a failure of
// the source.
template <class Lines, class Step>
Task<Error> RelayLines(Lines& lines, ResponseWriter& w, std::string_view read_failed, Step step) {
  if (!w.CanFlush()) {
    co_return Error(std::string(kErrNoFlush));
  }
  bool pending = false;
  Error result;
  for (;;) {
    if (!TakeBufferedLine(lines)) {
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
    const LineStep done = step(lines.line(), result);
    if (done == LineStep::kEnd) {
      if (result.ok()) {
        DiscardRest(lines);
      }
      co_return result;
    }
    pending = pending || done == LineStep::kWrote;
  }
  if (pending) {
    if (Error e = co_await w.Flush(); !e.ok()) {
      co_return Error::Wrap("writing SSE chunk: ", e);
    }
  }
  if (!lines.err().ok()) {
    co_return Error::Wrap(read_failed, lines.err());
  }
  co_return Error();
}

// Each non-empty line is relayed as its own SSE block, except an error event,
// which ends the relay with the failure it reports (the stream's failure is
// told once, by the caller). The end marker ends it.
template <class Lines>
Task<Error> PipeLines(Lines& lines, ResponseWriter& w) {
  struct Relay {
    ResponseWriter& w;
    // Inlined into the relay's loop, as a loop body is: a call per line
    // otherwise.
    [[gnu::always_inline]] LineStep operator()(std::string_view line, Error& result) {
      if (line.empty()) {
        return LineStep::kNext;
      }
      if (IsErrorEvent(line)) {
        result = StreamErrorEvent(line);
        return LineStep::kEnd;
      }
      w.Write(line);
      w.Write("\n\n");
      return IsDoneLine(line) ? LineStep::kEnd : LineStep::kWrote;
    }
  };
  return RelayLines(lines, w, "reading SSE body: ", Relay{w});
}

}  // namespace ostrane::provider::openai
