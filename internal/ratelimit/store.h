#pragma once
// Per-tenant rate limit overrides in the PostgreSQL table
// rate_limit_configs. Values are stored as given (0 and negatives included);
// the limiter interprets them.
//
// Thread-safety: stateless beyond the shared pool; safe for concurrent use.

#include <memory>
#include <string>
#include <vector>

#include "internal/ratelimit/limiter.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::pg {
class Pool;
}

namespace ostrane::ratelimit {

using platform::http::Task;

// "rate limit config not found"
extern const Error ErrNotFound;

class Store {
 public:
  // `logger` must outlive the store.
  Store(std::shared_ptr<platform::pg::Pool> pool, platform::log::Logger& logger);

  // Every override, ordered by tenant.
  Task<Result<std::vector<RateLimitConfig>>> List(Context& ctx);
  // The tenant's override; ErrNotFound when it has none.
  Task<Result<RateLimitConfig>> Get(Context& ctx, std::string tenantID);
  // Inserts or replaces the tenant's override; returns the stored row.
  Task<Result<RateLimitConfig>> Upsert(Context& ctx, RateLimitConfig cfg);
  // ErrNotFound when there was no row.
  Task<Error> Delete(Context& ctx, std::string tenantID);

  // List, blocking the calling thread (start-up, before serving).
  Result<std::vector<RateLimitConfig>> ListBlocking();

 private:
  std::shared_ptr<platform::pg::Pool> pool_;
  platform::log::Logger& logger_;
};

std::unique_ptr<Store> NewStore(std::shared_ptr<platform::pg::Pool> pool,
                                platform::log::Logger& logger);

// Start-up: applies every stored override to the limiter in list order and
// logs "rate limit overrides loaded" {count}; when listing fails, logs warn
// "failed to load rate limit overrides" {error} and leaves the defaults.
void LoadOverrides(Store& store, Limiter& limiter, platform::log::Logger& logger);

}  // namespace ostrane::ratelimit
