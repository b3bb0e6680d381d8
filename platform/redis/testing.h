#pragma once
// Test support: a private redis-server on a free loopback port, without
// persistence, started and stopped by the test (by its PID).

#include <sys/types.h>

#include <string>

#include "platform/base/error.h"

namespace ostrane::platform::redis {

class TestServer {
 public:
  TestServer() = default;
  ~TestServer();  // stops the server
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Whether a redis-server binary is on PATH (tests skip without one).
  static bool Available();

  // Starts the server (on the same port as before after a Stop) and waits
  // until it answers. Extra arguments go to its command line.
  Error Start(const std::string& extra_args = "");
  // Stops it and waits for it to exit.
  void Stop();
  // SIGSTOP / SIGCONT: a server that accepts bytes but never answers.
  void Pause();
  void Resume();

  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace ostrane::platform::redis
