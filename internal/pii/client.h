#pragma once
// The gateway's client of the PII detection service (pii.v1 over gRPC): one
// connection for the process, a deadline on every call, the fixed detection
// options, and the fail-open policy (an unreachable service yields the text
// unchanged with a warning, or an error when fail-open is off).
//
// gRPC stays behind this header: callers see plain records and a Task.
//
// Thread-safety: Detect may be called from any number of request tasks at
// once; the client holds no mutable state and the connection multiplexes
// calls. Close is for shutdown, after the last call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pii/types.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

namespace ostrane::pii {

// Minimum confidence asked of the service on every call.
inline constexpr float kConfidenceThreshold = 0.85f;

// How long a call's thread polls for the answer unless told otherwise.
inline constexpr std::chrono::microseconds kDefaultBusyPoll{200};

class Client {
 public:
  // A client of the service at `address` (host:port, no transport security).
  // Connects on demand: an unreachable service shows only in Detect. A zero
  // timeout means 100 ms. Fails with "pii: dial <address>: <cause>" when the
  // connection cannot be created.
  static Result<std::shared_ptr<Client>> New(std::string address, std::chrono::milliseconds timeout,
                                             bool failOpen, platform::log::Logger& logger);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks the service for the entities in `text` (NER as given, the fixed
  // confidence threshold, zero retention as given) under a deadline of now +
  // timeout, cancelled with `ctx`. The calling task is suspended, never its
  // thread. Errors: "pii: detect RPC: <status>" when fail-open is off.
  platform::http::Task<Result<DetectResult>> Detect(Context& ctx, std::string_view text,
                                                    std::string_view tenantID,
                                                    std::string_view requestID, bool enableNER,
                                                    bool zeroRetention);

  // Closes the connection; later calls fail (or fail open).
  Error Close();

  // How long a request's thread keeps polling for the answer of a call
  // instead of sleeping (zero: never); the service is usually a neighbour on
  // loopback that answers within that time. Set before the first Detect.
  void SetBusyPoll(std::chrono::microseconds d) { busyPoll_ = d; }

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::string& address() const { return address_; }

 private:
  struct Impl;
  Client(std::string address, std::chrono::milliseconds timeout, bool failOpen,
         platform::log::Logger& logger, std::unique_ptr<Impl> impl);

  const std::string address_;
  const std::chrono::milliseconds timeout_;
  const bool failOpen_;
  std::chrono::microseconds busyPoll_{kDefaultBusyPoll};
  platform::log::Logger& logger_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::pii
