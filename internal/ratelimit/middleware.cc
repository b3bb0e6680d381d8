/*
 * Puts a rate-limit check in front of the next HTTP handler, in one variant for in-process buckets
 * and one for Redis. Each RateLimit overload wraps the next handler once; the resulting handler
 * starts a coroutine per request that reads the claims, asks the limiter, and then either awaits
 * the next handler or writes the refusal with the request ID.
 */
#include "internal/ratelimit/middleware.h"

#include <memory>

#include "internal/apierror/errors.h"
#include "internal/middleware/context.h"
#include "internal/ratelimit/redis_limiter.h"

namespace ostrane::ratelimit {

namespace http = platform::http;

namespace {

// A plain coroutine function: the frame owns its own reference to the next
// handler instead of borrowing a lambda capture.
http::Task<void> ServeRateLimited(Limiter& limiter, std::shared_ptr<const http::Handler> next,
                                  http::Request& req, http::ResponseWriter& w) {
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(req.ctx);
  // Missing claims short-circuit the check, so such requests spend no token.
  if (claims == nullptr || limiter.Allow(claims->TenantID, claims->UserID)) {
    co_await (*next)(req, w);
    co_return;
  }
  apierror::WriteErrorWithRequestID(
      w, apierror::NewRateLimitError("rate limit exceeded — try again later"),
      middleware::RequestIDFromContext(req.ctx));
}

void refuse(http::Request& req, http::ResponseWriter& w) {
  apierror::WriteErrorWithRequestID(
      w, apierror::NewRateLimitError("rate limit exceeded — try again later"),
      middleware::RequestIDFromContext(req.ctx));
}

http::Task<void> ServeShared(RedisLimiter& limiter, std::shared_ptr<const http::Handler> next,
                             http::Request& req, http::ResponseWriter& w) {
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(req.ctx);
  // Allow may suspend here while it uses the IDs from the claims in req.ctx, so the request must
  // outlive the wait.
  if (claims == nullptr || co_await limiter.Allow(claims->TenantID, claims->UserID)) {
    co_await (*next)(req, w);
    co_return;
  }
  refuse(req, w);
}

}  // namespace

http::Middleware RateLimit(RedisLimiter& limiter) {
  return [&limiter](http::Handler next) -> http::Handler {
    // Shared ownership lets a running coroutine keep the next handler alive even if the outer
    // handler is destroyed meanwhile; copies of the outer handler share this one instance.
    auto shared = std::make_shared<const http::Handler>(std::move(next));
    return [&limiter, shared](http::Request& req, http::ResponseWriter& w) {
      return ServeShared(limiter, shared, req, w);
    };
  };
}

http::Middleware RateLimit(Limiter& limiter) {
  return [&limiter](http::Handler next) -> http::Handler {
    auto shared = std::make_shared<const http::Handler>(std::move(next));
    return [&limiter, shared](http::Request& req, http::ResponseWriter& w) {
      return ServeRateLimited(limiter, shared, req, w);
    };
  };
}

}  // namespace ostrane::ratelimit
