#pragma once
// A gRPC unary server over Asio and nghttp2: HTTP/2 without TLS (h2c, prior
// knowledge), what stock gRPC clients speak to an insecure server. Each call
// is handled inline on the I/O thread that read it, with no hand-off, so a
// handler must be short and must not block. Connections are spread over the
// I/O threads; a connection stays on its thread.
//
// Errors travel as gRPC statuses: an unknown method is Unimplemented, an
// unreadable request Internal, an oversized one ResourceExhausted; a
// request that is not gRPC (wrong content-type) gets HTTP 415.
//
// Thread-safety: Handle and Listen before Start; Shutdown from any thread
// but the I/O threads. Handlers run on any I/O thread, concurrently.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/grpc/status.h"

namespace ostrane::platform::grpc {

struct ServerOptions {
  int threads = 1;
  size_t max_message_size = 4 << 20;
};

// Reads the serialized request, writes the serialized response; a status
// other than OK is sent instead of the response.
using UnaryHandler = std::function<Status(std::string_view request, std::string& response)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // Shutdown with no grace if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `method` is the full path, "/package.Service/Method".
  void Handle(std::string method, UnaryHandler handler);

  // Binds host:port (port 0: any free port) and returns the port.
  Result<uint16_t> Listen(std::string_view address);
  void Start();

  // Stops accepting, tells every connection to go away (GOAWAY: calls
  // already read are answered), waits up to `grace` for the connections to
  // close, then closes what is left and joins the I/O threads.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::grpc
