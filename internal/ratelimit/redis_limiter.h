#pragma once
// The two-level rate limit on token buckets kept in Redis, so that every
// replica of the service spends from the same buckets. One script, loaded
// once per connection and called by its SHA, checks and spends both buckets
// atomically in one round trip, at the Redis server's clock (replicas with
// skewed clocks agree). The arithmetic is that of TokenBucket: integer
// nanoseconds, fractional refill, starts full, a user refusal keeps the
// tenant token spent. A bucket's key expires when the bucket is full again,
// where it is indistinguishable from a fresh one.
//
// Limits and overrides stay in the in-process Limiter; a bucket key carries
// the limits it was built with, so a changed override starts fresh, full
// buckets on every replica. When Redis fails or is slower than its time-out
// the in-process buckets decide instead: one warning per outage, one info
// line when Redis answers again, and a metric (which also counts requests
// that met a connection still opening, without calling that an outage).
//
// Thread-safety: Allow may be called from any number of coroutines on any
// of the server's I/O contexts at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ratelimit/limiter.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::redis {
class Client;
}

namespace ostrane::ratelimit {

class RedisLimiter {
 public:
  struct Options {
    // Longest wait for Redis on a request; past it the local buckets decide.
    std::chrono::milliseconds timeout{5};
  };

  // `local` (limits, overrides and the fallback buckets) and `logger` must
  // outlive the limiter. Fails only for an invalid URL; connections open on
  // first use from each I/O context.
  static Result<std::unique_ptr<RedisLimiter>> Create(std::string_view url, Limiter& local,
                                                      platform::log::Logger& logger,
                                                      Options options);
  static Result<std::unique_ptr<RedisLimiter>> Create(std::string_view url, Limiter& local,
                                                      platform::log::Logger& logger) {
    return Create(url, local, logger, Options{});
  }
  ~RedisLimiter();

  // The decision of Limiter::Allow, on the shared buckets. Never fails.
  platform::http::Task<bool> Allow(std::string_view tenantID, std::string_view userID);

  enum class Decision { kAllowed, kTenantRefused, kUserRefused };
  // A moment on the Redis server's clock, as TIME gives it.
  struct ServerTime {
    int64_t seconds;
    int64_t micros;
  };
  // One check-and-spend with `cfg`'s limits, at the server's time or at
  // `at` when given (tests). No fallback: a Redis failure is returned.
  platform::http::Task<Result<Decision>> Take(const RateLimitConfig& cfg, std::string_view tenantID,
                                              std::string_view userID,
                                              std::optional<ServerTime> at = std::nullopt);

  // The bucket keys of a tenant and of one of its users under `cfg`.
  static std::string TenantKey(const RateLimitConfig& cfg, std::string_view tenantID);
  static std::string UserKey(const RateLimitConfig& cfg, std::string_view tenantID,
                             std::string_view userID);

  // True while Redis is considered unavailable (the local buckets decide).
  bool degraded() const { return degraded_.load(std::memory_order_relaxed); }

 private:
  RedisLimiter(std::shared_ptr<platform::redis::Client> client, Limiter& local,
               platform::log::Logger& logger);
  void NoteFailure(const Error& err);
  void NoteSuccess();
  // Out of the coroutine: log field lists are initializer lists.
  void LogRefusal(Decision d, std::string_view tenantID, std::string_view userID);

  std::shared_ptr<platform::redis::Client> client_;
  Limiter& local_;
  platform::log::Logger& logger_;
  std::atomic<bool> degraded_{false};
};

}  // namespace ostrane::ratelimit
