#pragma once
// The /v1 rate-limit step: requests whose context carries caller claims take
// a token from their tenant's and their own bucket; a refused request gets
// the 429 error envelope with Retry-After 1. Requests without claims pass.

#include "internal/ratelimit/limiter.h"
#include "platform/http/http.h"

namespace ostrane::ratelimit {

// `limiter` must outlive the returned middleware and every handler it builds.
platform::http::Middleware RateLimit(Limiter& limiter);

class RedisLimiter;
// The same step on the buckets shared through Redis. `limiter` must outlive
// the returned middleware and every handler it builds.
platform::http::Middleware RateLimit(RedisLimiter& limiter);

}  // namespace ostrane::ratelimit
