#pragma once
// Outbound HTTP/1.1 client over Beast and asio::ssl (OpenSSL 3), with a
// per-transport pool of keep-alive connections. Beast stays in the .cc files.
//
// Thread-safety: a Transport and its Clients are safe for concurrent use.
// Every call runs on the calling coroutine's executor and is bound to the
// caller's Context: Cancel() or a passed deadline ends it at once. That
// executor must serialise its handlers (a strand or a one-thread io_context),
// as the Context itself requires.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::httpclient {

using http::Headers;
using http::Task;

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tcp_keepalive{std::chrono::seconds(30)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // From the end of writing the request to the end of the response head.
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(30)};
  // Kept for configuration parity; the body always follows the head at once
  // and interim 1xx answers are skipped.
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  // Idle connections kept, in total and per host (0 keeps none).
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 100;
  std::chrono::milliseconds idle_conn_timeout{std::chrono::seconds(90)};
  // What is left of a streamed body after its last event (DiscardRest) is
  // read for at most this long and this many bytes before the connection is
  // given up.
  std::chrono::milliseconds drain_timeout{std::chrono::milliseconds(500)};
  size_t drain_max_bytes = 64 * 1024;
  // Sends Accept-Encoding: gzip and inflates transparently.
  bool accept_gzip = true;
  // PEM file of extra trust anchors (tests); the system store is always used.
  std::string ca_file;
  // Clock for idle-connection expiry; steady_clock::now when empty (tests
  // inject one).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
};

// Whether `url` parses as a URL with a numeric port, the check made when a
// request is built ("parse \"<url>\": ..."); the scheme and the host are
// checked when the request is sent. Remembers the last good URL per thread.
Error CheckURL(std::string_view url);

// A fully read response.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

class Transport;

// A response whose body is still on the wire. The connection goes back to
// the pool only when the body was read to its end; otherwise it is closed
// when the StreamResponse is destroyed. It stays bound to the Context given to
// Client::Open (a Cancel() ends a pending ReadSome): REQUIRES that Context to
// outlive the StreamResponse.
class StreamResponse {
 public:
  StreamResponse();
  ~StreamResponse();
  StreamResponse(StreamResponse&&) noexcept;
  StreamResponse& operator=(StreamResponse&&) noexcept;

  int status() const;
  const Headers& headers() const;

  // Reads the next piece of the (decoded) body into `out` (replacing it), as
  // soon as some has arrived. Returns false at the clean end of the body; an
  // Error on failure.
  Task<Result<bool>> ReadSome(std::string& out);

  // Reads the next piece of the (decoded) body into p[0, n) as soon as some
  // has arrived: the byte count, 0 at the clean end of the body; an Error on
  // failure.
  Task<Result<size_t>> Read(char* p, size_t n);

  // The body will be read in small pieces (events): the connection's read
  // buffer shrinks to what they need, which counts with thousands of open
  // streams. It grows back for the connection's next exchange.
  void ExpectSmallPieces();

  // Bytes of the body's encoding already received and not yet read (an
  // upper bound of what the next Read returns without waiting; gzip aside).
  size_t Received() const;

  // The caller needs no more of the body (a stream's end marker was seen).
  // What is left, usually the chunked terminator, is read and dropped
  // without the caller, within the transport's drain limits; the connection
  // then goes back to the pool, or is closed. Never call it to abandon a
  // body midway: that closes the connection, which stops the peer. The
  // response has no body afterwards.
  void DiscardRest();

  struct Impl;
  explicit StreamResponse(std::unique_ptr<Impl> impl);

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

// Splits a streamed body into lines: split at "\n", a trailing "\r" dropped,
// at most `max_line` bytes per line including its line end ("token too long"
// beyond that). The final unterminated line, if any, is returned too; a line
// cut short by a read error is not.
class LineScanner {
 public:
  // Reads the next piece of a body into its argument, as ReadSome does.
  using PieceReader = std::function<Task<Result<bool>>(std::string&)>;

  explicit LineScanner(StreamResponse& body, size_t max_line = 64 * 1024);
  explicit LineScanner(PieceReader read, size_t max_line = 64 * 1024);

  // Advances to the next line. False at the end or on error (see err()).
  // line() stays valid until the next call.
  Task<bool> Next();
  std::string_view line() const { return line_; }
  const Error& err() const { return err_; }
  // Takes the next line when it is already buffered whole, without a
  // coroutine: true with line() set. False when Next() must run (to read
  // more, or to report the end or an error).
  bool TryNext();
  // The rest of the body is not needed (see StreamResponse::DiscardRest).
  void DiscardRest() {
    if (body_ != nullptr) {
      body_->DiscardRest();
    }
  }

 private:
  // Reads more input into p[0, n): 0 at the end.
  Task<Result<size_t>> Fill(char* p, size_t n);
  enum class Found { kLine, kTooLong, kNone };
  // Takes the next buffered line ending in a line feed, if there is one
  // within the limit.
  Found TakeLine();

  StreamResponse* body_ = nullptr;  // read straight into buf_
  PieceReader read_;                // or piece by piece, through piece_
  std::string piece_;
  size_t piece_pos_ = 0;
  size_t max_line_;
  // Unconsumed input is [pos_, end_) of a buffer of cap_ bytes, read into
  // directly (no per-read copy, no zero fill).
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool filled_ = false;  // the last read filled the buffer
  std::string_view line_;
  bool eof_ = false;
  Error err_;
};

// Owns the ssl context and the idle pool. REQUIRES: destroyed before the
// io_context its connections were opened on.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> Create(TransportOptions options);
  virtual ~Transport() = default;
  // Idle connections currently pooled (for tests).
  virtual int IdleConnections() const = 0;
  // Connections opened since creation (for tests).
  virtual int64_t ConnectionsOpened() const = 0;
  // Connections whose unneeded rest of body is being read (for tests).
  virtual int DrainingConnections() const = 0;

 protected:
  Transport() = default;
  friend class Client;
  virtual Task<Result<StreamResponse>> RoundTrip(const Request& req, Context& ctx,
                                                 std::chrono::milliseconds overall) = 0;
};

class Client {
 public:
  // overall_timeout 0 = no overall limit (streaming client).
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds overall_timeout);

  // Sends the request and reads the whole response body; the overall limit
  // covers all of it. Failures are Errors whose text starts with the method
  // and URL (`Post "https://…": `) and ends with the cause, e.g.
  // "dial tcp 10.0.0.1:443: i/o timeout" or "context canceled". `req` and
  // `ctx` must outlive the call.
  Task<Result<Response>> Do(const Request& req, Context& ctx) const;
  // Sends the request and returns once the response head has arrived; the
  // overall limit covers the exchange up to the head only.
  Task<Result<StreamResponse>> Open(const Request& req, Context& ctx) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds overall_timeout_;
};

}  // namespace ostrane::platform::httpclient
