#pragma once
// HTTP/1.1 framing for the server's answers: status lines, and the response
// writer that picks Content-Length, chunked or close-delimited bodies.
// Private to the server's sources.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace ostrane::platform::http::detail {

struct Conn;

// The standard reason phrase of `status`, or empty for a code it lacks.
std::string_view ReasonPhrase(int status);
bool BodyAllowed(int status);
void AppendNumber(std::string* out, uint64_t v, int base = 10);
// "HTTP/1.1 <status> <reason>\r\n".
void AppendStatusLine(std::string* out, int status);
// `s` without its leading and trailing spaces and tabs.
std::string_view TrimWhite(std::string_view s);
// Calls `f` with each element of a comma-separated header value, trimmed
// (empty elements included); stops at the first that returns false, and
// says whether none did.
template <typename F>
bool EachElement(std::string_view list, F f) {
  for (;;) {
    size_t comma = list.find(',');
    if (!f(TrimWhite(list.substr(0, comma)))) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    list.remove_prefix(comma + 1);
  }
}
// Whether a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

// The response side of one exchange: buffers until the first Flush, then
// streams chunks (or raw bytes when the handler declared Content-Length).
class ConnWriter final : public ResponseWriter {
 public:
  enum class Framing { kNone, kChunked, kFixed, kUntilClose };

  ConnWriter(Conn* c, const Request* req, bool keep_alive)
      : conn_(c),
        head_only_(req->method == "HEAD"),
        http10_(req->version == 10),
        keep_alive_(keep_alive) {}

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
    }
  }
  void Write(std::string_view data) override {
    if (status_ == 0) {
      status_ = 200;
    }
    if (error_.ok() && !discard_body_) {
      body_.append(data);
    }
  }
  bool CanFlush() const override { return true; }
  Task<Error> Flush() override;
  int status() const override { return status_; }
  bool committed() const override { return committed_; }

  // Completes the response once the handler has returned.
  Task<void> Finish();
  // Forgets an uncommitted answer (a failed handler gets a bare 500).
  void Reset() {
    headers_.Clear();
    body_.clear();
    status_ = 0;
  }
  // Leaves a committed answer unfinished; the connection must close.
  void Abort() {
    must_close_ = true;
    if (error_.ok()) {
      error_ = Error("response aborted");
    }
  }
  bool reusable() const { return keep_alive_ && !must_close_ && error_.ok(); }

 private:
  void BuildHead(Framing framing, uint64_t content_length);
  // Once the head is out, chunk framing fits the string's inline storage:
  // a stream that lasts does not keep the head's buffer.
  void ReleaseHead() {
    if (out_.capacity() > 64) {
      std::string().swap(out_);
    }
  }
  Task<bool> Send(std::string_view a, std::string_view b, std::string_view c);
  // With a declared length, cuts the buffer to what still fits; true when it
  // had to (the excess is never sent).
  bool ClipToDeclared();
  // Fails the answer after an attempt to write past its declared length.
  void FailOverLength();

  Conn* conn_;
  bool head_only_;
  bool http10_;
  bool keep_alive_;
  bool committed_ = false;
  bool must_close_ = false;
  bool discard_body_ = false;
  int status_ = 0;
  Framing framing_ = Framing::kNone;
  uint64_t declared_ = 0;  // Content-Length the handler declared (kFixed)
  uint64_t sent_ = 0;      // body bytes sent so far (kFixed)
  Error error_;
  Headers headers_;
  std::string body_;
  std::string out_;  // head and chunk framing
};

}  // namespace ostrane::platform::http::detail
