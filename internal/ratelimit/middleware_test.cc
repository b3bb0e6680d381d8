/*
 * Drives the in-process rate-limit step through a handler chain and checks status, headers and
 * body. All cases run against one limiter and one handler, so the table is a sequence: the first
 * request spends the user's only token and the later refusals depend on it.
 */
#include "internal/ratelimit/middleware.h"

#include <gtest/gtest.h>

#include "internal/middleware/context.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::ratelimit {
namespace {

namespace http = platform::http;

TEST(RateLimitMiddlewareTest, RefusesWith429AndPassesOthers) {
  const auto frozen = TokenBucket::Clock::time_point{};
  // The user bucket holds one token and the frozen clock never refills it, while the tenant has
  // 200, so refusals in the table come from the user bucket.
  Limiter limiter({"", 1000, 200, 1, 1, true}, platform::log::Logger::Discard(),
                  [&] { return frozen; });
  int calls = 0;
  http::Handler next = [&calls](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
    ++calls;
    http::WriteText(w, 200, "text/plain", "ok");
    co_return;
  };
  http::Handler h = RateLimit(limiter)(next);

  struct Case {
    const char* name;
    bool claims;
    const char* request_id;
    int want_status;
    // A running total of calls to next, not a count per case; an unchanged total shows that the
    // refusal never reached the handler.
    int want_calls;
  } cases[] = {
      {"first request of the user", true, "req-1", 200, 1},
      {"user bucket empty", true, "req-2", 429, 1},
      {"no request id", true, "", 429, 1},
      {"no claims is never limited", false, "req-3", 200, 2},
      {"no claims again", false, "", 200, 3},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "POST";
    req.path = "/v1/chat/completions";
    if (c.claims) {
      middleware::WithClaims(req.ctx, middleware::UserClaims{"u1", "t1", "", {}, ""});
    }
    if (*c.request_id != '\0') {
      middleware::withRequestID(req.ctx, c.request_id);
    }
    http::ResponseRecorder rec;
    http::Serve(h, req, rec);
    EXPECT_EQ(rec.code(), c.want_status) << c.name;
    EXPECT_EQ(calls, c.want_calls) << c.name;
    if (c.want_status != 429) {
      continue;
    }
    EXPECT_EQ(rec.header().Get("Retry-After"), "1") << c.name;
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(rec.header().Get("X-Request-Id"), c.request_id) << c.name;
    // The value check alone expects an empty string when there is no ID; Has confirms that the
    // header is then absent rather than empty.
    EXPECT_EQ(rec.header().Has("X-Request-Id"), *c.request_id != '\0') << c.name;
    EXPECT_EQ(rec.body(),
              "{\"error\":{\"type\":\"rate_limit_error\","
              "\"message\":\"rate limit exceeded \xE2\x80\x94 try again later\","
              "\"code\":\"rate_limit_exceeded\"}}\n")
        << c.name;
  }
}

}  // namespace
}  // namespace ostrane::ratelimit
