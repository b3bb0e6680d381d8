#pragma once
// HTTP/1.1 server: one coroutine per connection on a pool of I/O threads,
// keep-alive, read/write/idle time-outs and graceful shutdown.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace ostrane::platform::http {

struct ServerOptions {
  std::string host;  // empty = all interfaces
  uint16_t port = 0;
  // Reading one request (head and body) must finish within this.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Writing one response must finish within this from the end of its
  // request head (so it also bounds streamed answers).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // A keep-alive connection waiting for its next request is closed after this.
  // Any of these three set to zero means no limit.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  int threads = 0;                       // 0 = hardware concurrency
  size_t max_body_bytes = 64u << 20;     // larger bodies get 413
  uint32_t max_header_bytes = 1u << 20;  // larger heads get 431
  // Header lines ("Name: value\r\n" each) added to the answers the server
  // makes itself (400, 413, 431), which no handler sees.
  std::string own_answer_headers;
};

// Threading: Listen, then Serve on a thread of its own (it runs the I/O
// threads and blocks). Shutdown may be called from any other thread that is
// not one of the server's I/O threads (so never from a handler); it blocks
// until the drain ends. A signal-waiting thread stops the server like this:
//
//   std::thread serving([&] { serve_error = server.Serve(); });
//   sigwait(&signals, &sig);               // signals blocked in all threads
//   Error e = server.Shutdown(steady_clock::now() + grace);
//   serving.join();
//
// Shutdown is not async-signal-safe: do not call it from a signal handler.
// The io_context lives until the Server is destroyed; objects bound to the
// handlers' executor must be gone by then. Destroy the Server only after
// Serve has returned.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (SO_REUSEADDR; raises the descriptor limit to its hard
  // maximum). Fails when the address cannot be used.
  Error Listen();
  // The bound port (useful with port 0).
  uint16_t port() const;
  // Serves on `threads` I/O threads (the caller's included) until Shutdown
  // has finished; returns when they have ended. Returns an error only for a
  // failure other than a shutdown in progress (e.g. Serve before Listen);
  // after a Shutdown it returns success at once.
  Error Serve();
  // Stops accepting, closes idle connections at once, lets in-flight requests
  // finish (their connections then close) and waits until none remain or
  // `deadline`. Success stops the I/O threads. At the deadline it returns
  // "context deadline exceeded", cancels the remaining requests' contexts and
  // closes their sockets; Serve then returns once those handlers have
  // unwound. Calling it again is harmless.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections currently open (idle or busy).
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::http
