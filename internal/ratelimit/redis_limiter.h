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

// Whether Redis is up, as the requests see it: the first failure after a
// success opens an outage, the first success after it closes it. A request
// carries the generation it began in; its failure is news only if no other
// request saw Redis come back meanwhile (while one I/O thread reconnects,
// the others fail fast from connections still in back-off, and their
// failures may land just after its success).
class Availability {
 public:
  uint64_t Begin() const { return state_.load(std::memory_order_acquire) >> 1; }
  // True when this failure opens an outage.
  bool Failed(uint64_t begun) {
    uint64_t s = state_.load(std::memory_order_acquire);
    while ((s >> 1) == begun && (s & 1) == 0) {
      if (state_.compare_exchange_weak(s, s | 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }
  // True when this success closes an outage.
  bool Succeeded() {
    uint64_t s = state_.load(std::memory_order_acquire);
    while ((s & 1) != 0) {
      if (state_.compare_exchange_weak(s, ((s >> 1) + 1) << 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }
  bool down() const { return (state_.load(std::memory_order_relaxed) & 1) != 0; }

 private:
  // Generation << 1 | down: one word, so that no success slips between a
  // failure's check and its mark.
  std::atomic<uint64_t> state_{0};
};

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
  bool degraded() const { return availability_.down(); }

 private:
  RedisLimiter(std::shared_ptr<platform::redis::Client> client, Limiter& local,
               platform::log::Logger& logger);
  void NoteFailure(const Error& err, uint64_t begun);
  void NoteSuccess();
  // Out of the coroutine: log field lists are initializer lists.
  void LogRefusal(Decision d, std::string_view tenantID, std::string_view userID);

  std::shared_ptr<platform::redis::Client> client_;
  Limiter& local_;
  platform::log::Logger& logger_;
  Availability availability_;
};

}  // namespace ostrane::ratelimit
