#pragma once
// Two-level rate limit: one token bucket per tenant and, inside it, one per
// user of that tenant. Limits come from a default config and per-tenant
// overrides that can change at run time; changing or removing an override
// resets that tenant's buckets. Buckets are never evicted otherwise.
//
// Thread-safety: one mutex (held briefly, never across a call out) guards
// buckets and overrides.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/ratelimit/bucket.h"
#include "platform/base/mutex.h"

namespace ostrane::platform::json {
class Writer;
}
namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::ratelimit {

// Limits of one tenant. Values of 0 or less count as 1.
struct RateLimitConfig {
  std::string TenantID;
  int64_t RequestsPerMin = 0;  // tenant bucket refill per minute
  int64_t BurstSize = 0;       // tenant bucket capacity
  int64_t UserRPM = 0;         // per-user bucket refill per minute
  int64_t UserBurst = 0;       // per-user bucket capacity
  bool IsEnabled = false;      // false: the tenant is not limited at all

  bool operator==(const RateLimitConfig&) const = default;
};

// JSON with field-name keys (TenantID, RequestsPerMin, BurstSize, UserRPM,
// UserBurst, IsEnabled), in that order.
void WriteConfigJSON(platform::json::Writer& w, const RateLimitConfig& c);
void AppendConfigJSON(std::string& out, const RateLimitConfig& c);

class Limiter {
 public:
  using Clock = std::function<TokenBucket::Clock::time_point()>;

  // `defaults` applies to tenants without an override (its TenantID is
  // ignored). `clock` defaults to the steady clock. `logger` must outlive
  // the limiter.
  Limiter(RateLimitConfig defaults, platform::log::Logger& logger, Clock clock = nullptr);

  // Takes one token from the tenant's bucket and then one from the user's.
  // A tenant refusal leaves the user bucket untouched; a user refusal keeps
  // the tenant token spent. Never fails.
  bool Allow(std::string_view tenantID, std::string_view userID);

  // Installs or replaces cfg.TenantID's override; its next request finds
  // fresh, full buckets.
  void SetConfig(RateLimitConfig cfg);
  // Back to the defaults, with fresh buckets.
  void DeleteConfig(std::string_view tenantID);
  // The overrides in force, in no particular order (defaults excluded).
  std::vector<RateLimitConfig> ListConfigs() const;
  // The tenant's override, or the defaults with TenantID = tenantID.
  RateLimitConfig configFor(std::string_view tenantID) const;

  const RateLimitConfig& defaults() const { return defaults_; }
  // Tenant and user buckets currently held (for tests and diagnostics).
  size_t BucketCount() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // Users live inside their tenant's entry: no "tenant:user" key is built
  // per call, a reset drops exactly one tenant's buckets, and IDs that
  // contain ':' cannot collide.
  struct TenantBuckets {
    TokenBucket bucket;
    StringMap<TokenBucket> users;
  };

  const RateLimitConfig& effectiveLocked(std::string_view tenantID) const;

  const RateLimitConfig defaults_;
  platform::log::Logger& logger_;
  Clock clock_;
  mutable platform::Mutex mu_;
  StringMap<RateLimitConfig> configs_;
  StringMap<TenantBuckets> tenants_;
};

std::unique_ptr<Limiter> New(RateLimitConfig defaults, platform::log::Logger& logger);

}  // namespace ostrane::ratelimit
