#pragma once
// The HTTP vocabulary shared by the server, the router, middleware and
// handlers. Deliberately free of Beast: only the awaitable type of Asio is
// visible here, so including this header stays cheap.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/task.h"

namespace ostrane::platform::http {

using ostrane::Task;

// Header fields in arrival order; names compare without regard to case.
// The text of every field lives in blocks the list owns and never moves, so
// a view from Get() stays valid until the list is cleared or destroyed
// (later Add/Set calls included); a list of a dozen fields costs two or
// three allocations instead of one per long name or value.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  Headers() = default;
  Headers(const Headers& other);
  Headers& operator=(const Headers& other);
  Headers(Headers&& other) noexcept
      : fields_(std::move(other.fields_)), blocks_(std::exchange(other.blocks_, nullptr)) {}
  Headers& operator=(Headers&& other) noexcept;
  ~Headers() { FreeBlocks(); }

  // First value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field.
  void Add(std::string_view name, std::string_view value);
  // Appends a field whose text outlives the list (constants, literals):
  // nothing is copied.
  void AddStatic(std::string_view name, std::string_view value) {
    ReserveFirst();
    fields_.emplace_back(name, value);
  }
  void Del(std::string_view name);
  void Clear();
  // Room for `n` fields and `bytes` of their text, for lists whose size is
  // known ahead.
  void Reserve(size_t n, size_t bytes = 0);
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  struct Block;
  // Room for four fields at once instead of growing through 1, 2 and 4; no
  // more, since an open stream holds four header lists.
  void ReserveFirst() {
    if (fields_.capacity() == 0) {
      fields_.reserve(4);
    }
  }
  // Copies `s` into the blocks.
  std::string_view Store(std::string_view s);
  // `n` bytes of room, in a new block when the newest is full.
  char* Room(size_t n);
  void AddBlock(size_t size);
  void FreeBlocks();

  std::vector<Field> fields_;
  Block* blocks_ = nullptr;  // the newest block first
};

// RFC 9110 tokens: field names, methods, transfer codings.
bool IsTokenChar(char c);
bool IsToken(std::string_view s);
// Whether every byte of `s` may stand in a field value: HTAB, SP, visible
// ASCII and obs-text (0x80 and above); no other control byte, no DEL.
bool IsFieldValue(std::string_view s);

namespace detail {
bool EqualsIgnoreCaseSameSize(const char* a, const char* b, size_t n);
}  // namespace detail

// ASCII case-insensitive equality (header names, tokens). Inline for the
// length check, which settles most comparisons.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::EqualsIgnoreCaseSameSize(a.data(), b.data(), a.size());
}

// One parsed request. The body has been read completely before the handler
// runs. `ctx` is the request's context (cancelled when the client goes away
// or the server stops).
struct Request {
  std::string method;
  std::string target;     // as on the request line
  std::string path;       // target up to '?', as received (not decoded)
  std::string query;      // raw text after '?'
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer, or what the client-address step chose
  std::vector<std::pair<std::string, std::string>> path_params;
  Context ctx;
  // Where the dispatching router starts matching in `path`; a mount moves it
  // past its prefix so the sub-router sees only the rest.
  size_t route_offset = 0;
  // The pattern of the route that matched, mount prefixes included
  // ("/v1/admin/policies/{id}"); empty when none did. It points into the
  // router, which outlives every request it dispatches.
  std::string_view route;

  // Value of a single-segment path parameter ("{id}"), or empty.
  std::string_view Param(std::string_view name) const;
  // First value of a query parameter, percent-decoded, or empty.
  std::string QueryValue(std::string_view name) const;
};

// Streaming response writer, shaped after Go's http.ResponseWriter:
// headers and status go out on the first Flush() or when the handler returns;
// Write() buffers; Flush() sends the buffer (as a chunk once streaming). A
// handler that writes nothing answers 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // Records the status; only the first call counts, later ones are ignored.
  // Writing a body before any WriteHeader implies 200.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Whether Flush() can stream. Wrappers forward the answer of what they wrap.
  virtual bool CanFlush() const = 0;
  // Sends status, headers (first time) and the buffered body. Fails when the
  // connection is broken; later writes then fail too. With a Content-Length
  // set before the first Flush, bytes past that length are never sent: the
  // Flush fails and the connection closes after the answer.
  virtual Task<Error> Flush() = 0;

  // The status recorded so far (0 when none yet).
  virtual int status() const = 0;
  // True once the status line has left the process.
  virtual bool committed() const = 0;
};

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;

// Writes a complete plain answer (no flush).
void WriteText(ResponseWriter& w, int status, std::string_view content_type, std::string_view body);

}  // namespace ostrane::platform::http
