#pragma once
// A scripted pii.v1 service on a loopback port, for tests: records every
// request and answers what the test's function says (a result, a failed
// status, or either after a delay).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pii/client.h"

namespace ostrane::pii::testing {

struct Seen {
  std::string text;
  std::string tenant_id;
  std::string request_id;
  bool has_options = false;
  bool enable_ner = false;
  float confidence_threshold = 0;
  bool zero_retention = false;
  // Time left to the call's deadline when it arrived.
  std::chrono::milliseconds deadline_left{0};
};

struct Reply {
  DetectResult result;
  int status_code = 0;  // a gRPC status code; 0 answers `result`
  std::string status_message;
  std::chrono::milliseconds delay{0};
};

class FakeServer {
 public:
  using Fn = std::function<Reply(const Seen&)>;

  // Listens on 127.0.0.1 at a free port. The default function answers the
  // text unchanged with no entities.
  static std::unique_ptr<FakeServer> Start(Fn fn = nullptr);
  ~FakeServer();

  std::string address() const { return address_; }
  std::vector<Seen> requests() const;
  void SetFn(Fn fn);
  // Stops serving (idempotent); the port then refuses connections.
  void Stop();

  struct Impl;

 private:
  FakeServer() = default;
  std::string address_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::pii::testing
