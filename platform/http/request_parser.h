#pragma once
// The server's HTTP/1.1 request parser: fills a Request straight from the
// bytes received. Private to the server's sources.
//
// The head is parsed once it is complete (its end is searched for
// incrementally, nothing of it is consumed before), so every field is seen
// with the whole head at hand; the body, by length or chunked, is taken as it
// arrives. Framing follows RFC 9112: a request whose length cannot be known
// for certain (conflicting or malformed Content-Length, Transfer-Encoding not
// ending in chunked, beside a Content-Length) is refused, never guessed at.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace ostrane::platform::http::detail {

class RequestParser {
 public:
  enum class Status {
    kNeedMore,      // give it the same bytes again, with more behind them
    kDone,          // the request is complete
    kBadRequest,    // 400
    kHeadTooLarge,  // 431
    kBodyTooLarge,  // 413
  };

  RequestParser(Request* req, uint64_t max_body, size_t max_head)
      : req_(req), max_body_(max_body), max_head_(max_head) {}

  // Parses `in`: the bytes not consumed so far, as received. Sets `*used` to
  // what this call consumed (the head only once complete, the body as it
  // comes); the caller drops those bytes and calls again with the rest and
  // what arrives next. Bytes after a complete request are left alone.
  // Anything but kNeedMore is final.
  Status Put(std::string_view in, size_t* used);

  bool head_done() const { return state_ != State::kHead; }
  bool done() const { return state_ == State::kDone; }
  // Whether the connection may carry another request (once the head is done).
  // An HTTP/1.0 request with a transfer coding has faulty framing for its
  // version: it is answered, then the connection closes.
  bool keep_alive() const {
    return req_->version >= 11 ? !conn_close_ : conn_keep_alive_ && !chunked_;
  }
  // Body bytes still to come for a declared length; 0 when unknown (chunked).
  uint64_t body_remaining() const { return state_ == State::kBody ? remaining_ : 0; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone };

  Status ParseHead(std::string_view head);
  Status ParseRequestLine(std::string_view line);
  Status OnField(std::string_view name, std::string_view value);
  Status ParseChunkSize(std::string_view line);
  Status EndHead();

  Request* req_;
  uint64_t max_body_;
  size_t max_head_;
  State state_ = State::kHead;
  size_t scan_ = 0;            // where the search for the head's end resumes
  size_t lines_ = 0;           // of the head, found so far
  bool line_checked_ = false;  // the request line was found and is well formed
  size_t fields_at_ = 0;       // where the fields start, after the request line
  bool has_length_ = false;
  bool chunked_ = false;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  uint64_t length_ = 0;     // declared Content-Length
  uint64_t remaining_ = 0;  // of the declared length, or of the current chunk
  size_t trailer_bytes_ = 0;
  std::string folded_;  // a value continued on obsolete folded lines
};

}  // namespace ostrane::platform::http::detail
