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
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  int threads = 0;  // 0 = hardware concurrency
  size_t max_body_bytes = 64u << 20;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails when the address cannot be used.
  Error Listen();
  // The bound port (useful with port 0).
  uint16_t port() const;
  // Serves on the I/O threads until Shutdown; returns when they have ended.
  // Returns an error only for a failure other than a shutdown in progress.
  Error Serve();
  // Stops accepting, closes idle connections and waits for in-flight requests
  // until `deadline`. Returns "context deadline exceeded" when requests were
  // still running then (their connections are then closed forcibly).
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::http
