#pragma once
// A token bucket: `capacity` tokens at most, refilled continuously at a
// fractional rate. It starts full; a take needs one whole token and a failed
// take removes nothing. Time is passed in, so tests drive it with a fake
// clock.
//
// The state is the moment the bucket will be full again, in integer
// nanoseconds (the GCRA form of a token bucket): tokens(now) = capacity -
// (full_at - now) / interval. Refusals change nothing, and no rounding error
// accumulates across calls, so "100 per minute" frees exactly one token
// every 600 ms.
//
// Thread-safety: none; the owner serialises access.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace ostrane::ratelimit {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `per_minute` tokens accrue per minute (e.g. 1000/min = 16.67/s).
  // REQUIRES: per_minute > 0, capacity >= 1.
  TokenBucket(double per_minute, double capacity, Clock::time_point now)
      : interval_ns_(IntervalNanos(per_minute)),
        capacity_(capacity),
        tolerance_ns_((capacity - 1.0) * static_cast<double>(interval_ns_)),
        full_at_(Nanos(now)) {}

  // A bucket from a config's limits, where 0 or less counts as 1.
  static TokenBucket FromLimits(int64_t per_minute, int64_t burst, Clock::time_point now) {
    return TokenBucket(static_cast<double>(per_minute > 0 ? per_minute : 1),
                       static_cast<double>(burst > 0 ? burst : 1), now);
  }

  // Time to accrue one token at `per_minute`, in whole nanoseconds (at
  // least 1). The shared buckets in Redis use the same value.
  static int64_t IntervalNanos(double per_minute) {
    return std::max<int64_t>(1, std::llround(60e9 / per_minute));
  }

  bool Take(Clock::time_point now) {
    const int64_t t = Nanos(now);
    const int64_t debt = std::max<int64_t>(0, full_at_ - t);
    // At least one whole token left: capacity - debt/interval >= 1.
    if (static_cast<double>(debt) > tolerance_ns_) {
      return false;
    }
    full_at_ = std::max(full_at_, t) + interval_ns_;
    return true;
  }

  // Tokens available at `now`, fractional.
  double Tokens(Clock::time_point now) const {
    const int64_t debt = std::max<int64_t>(0, full_at_ - Nanos(now));
    return capacity_ - static_cast<double>(debt) / static_cast<double>(interval_ns_);
  }

  double capacity() const { return capacity_; }

 private:
  static int64_t Nanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  int64_t interval_ns_;  // time to accrue one token
  double capacity_;
  double tolerance_ns_;  // (capacity - 1) intervals
  int64_t full_at_;
};

}  // namespace ostrane::ratelimit
