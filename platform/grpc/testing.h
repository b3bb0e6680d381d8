#pragma once
// A scripted HTTP/2 server on a loopback port, for client tests: it answers
// each request with whatever frames the test's script writes, including
// shapes a real gRPC server never sends (no trailers, bad framing, resets,
// GOAWAY, a dropped connection). Runs on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrane::platform::grpc::testing {

struct Request {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // DATA as received: prefix + message
  std::string Header(std::string_view name) const;
};

// What a script can do to the stream of the request (or its connection).
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Headers(std::vector<std::pair<std::string, std::string>> headers,
                       bool end_stream) = 0;
  virtual void Data(std::string bytes, bool end_stream) = 0;
  virtual void Reset(uint32_t error_code) = 0;
  // GOAWAY naming the last stream processed: this one when `keep` is
  // true, the one before it otherwise.
  virtual void GoAway(bool keep) = 0;
  // Drops the TCP connection after what was written so far.
  virtual void Close() = 0;
};

// Helpers for scripts: the 5-byte length prefix, and a whole OK answer.
std::string Frame(std::string_view message, uint8_t flag = 0);
void AnswerOK(Peer& p, std::string_view message);

class ScriptedServer {
 public:
  using Script = std::function<void(const Request&, Peer&)>;
  // Listens on 127.0.0.1 at a free port.
  static std::unique_ptr<ScriptedServer> Start(Script script);
  ~ScriptedServer();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;
  // Connections accepted so far.
  int connections() const;
  // Stops serving and closes every connection; the port then refuses.
  void Stop();

  struct Impl;

 private:
  ScriptedServer() = default;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::platform::grpc::testing
