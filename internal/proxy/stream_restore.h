#pragma once
// Restoring pseudonyms in a streamed answer without holding the stream back.
//
// restoringWriter applies a StreamRestorer per choice to the OpenAI-shaped SSE events an adapter
// writes (the OpenAI relay and the Anthropic conversion alike): only
// choices[].delta.content changes; events without content, and every other
// field, pass byte for byte. Held text is flushed, unchanged, in a content
// chunk of its own before the event that ends the choice or the stream
// (finish_reason, [DONE], Finish()).
//
// Thread-safety: none; one per response, used by the request's task.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/proxy/depseudo.h"
#include "internal/proxy/restorer.h"
#include "platform/http/http.h"

namespace ostrane::proxy {

class restoringWriter : public platform::http::ResponseWriter {
 public:
  restoringWriter(platform::http::ResponseWriter& inner, const EntityMap& entities)
      : inner_(inner), entities_(entities) {}

  platform::http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override;
  bool CanFlush() const override { return inner_.CanFlush(); }
  platform::http::Task<Error> Flush() override;
  int status() const override { return inner_.status(); }
  bool committed() const override { return inner_.committed(); }

  // End of the stream (also after a failure): releases what is held and
  // any unterminated line, then flushes.
  platform::http::Task<Error> Finish();

 private:
  void line(std::string_view l);  // one line, without its line feed
  void chunk(std::string_view json, std::string_view l);
  // A content chunk carrying `text` for choice `index`, in the envelope of
  // the last chunk seen.
  void WriteHeld(int64_t index, std::string_view text);
  void FlushAll();

  platform::http::ResponseWriter& inner_;
  const EntityMap& entities_;
  std::map<int64_t, StreamRestorer> choices_;
  std::string partial_;   // bytes after the last line feed
  std::string line_;      // the line being handled, when it came in pieces
  std::string envelope_;  // last chunk seen, for synthetic chunks
  std::string out_;
};

}  // namespace ostrane::proxy
