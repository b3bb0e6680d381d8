/*
 * Runs the middleware around small inner handlers and checks the recorded response headers, then
 * compares the raw line form with the same expectations. The first test gives each environment
 * name a fresh recorder with no headers added beforehand; the second preloads the recorder, so the
 * replacing path of the middleware runs. In both, the inner handler acts as the rest of the chain.
 */
#include "internal/middleware/securityheaders.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/testing.h"

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::Task;

// Spelled out again instead of shared with the implementation, so a changed value there fails
// here. The order matters too, because the line form is compared as one string.
const std::pair<const char*, const char*> kWant[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
    {"Content-Security-Policy",
     "default-src 'none'; base-uri 'self'; connect-src 'self'; frame-ancestors 'none'"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
};

TEST(SecurityHeadersTest, SevenHeadersAndHSTSOnlyInProduction) {
  struct Case {
    const char* env;
    bool hsts;
  };
  const Case cases[] = {
      {"production", true},   {"Production", false}, {"prod", false},
      {"development", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    // Set from inside the inner handler: checking the headers after Serve alone would not show
    // that they were there before the handler ran.
    bool seen_before_next = false;
    Handler inner = [&](Request&, ResponseWriter& w) -> Task<void> {
      seen_before_next = w.header().Get("X-Frame-Options") == "DENY";
      co_return;
    };
    Handler h = SecurityHeaders(c.env)(inner);
    Request req;
    req.method = "POST";
    req.path = "/v1/anything";
    ResponseRecorder w;
    platform::http::Serve(h, req, w);
    EXPECT_TRUE(seen_before_next);
    for (const auto& [name, value] : kWant) {
      EXPECT_EQ(w.header().Get(name), value) << name;
    }
    EXPECT_EQ(w.header().Has("Strict-Transport-Security"), c.hsts);
    if (c.hsts) {
      EXPECT_EQ(w.header().Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    }
    // The same set, as lines, for the answers the server makes itself.
    std::string want;
    for (const auto& [name, value] : kWant) {
      want.append(name).append(": ").append(value).append("\r\n");
    }
    if (c.hsts) {
      want.append("Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n");
    }
    EXPECT_EQ(SecurityHeaderLines(c.env), want);
  }
}

TEST(SecurityHeadersTest, ReplacesEarlierValuesAndLetsTheHandlerOverride) {
  Handler inner = [](Request&, ResponseWriter& w) -> Task<void> {
    w.header().Set("Content-Security-Policy", "default-src 'self'");
    co_return;
  };
  Handler h = SecurityHeaders("production")(inner);
  Request req;
  ResponseRecorder w;
  // Two earlier values, so the size check below tells replacing from appending: Set leaves one
  // DENY, while an append would leave three values.
  w.header().Add("X-Frame-Options", "SAMEORIGIN");
  w.header().Add("X-Frame-Options", "ALLOWALL");
  platform::http::Serve(h, req, w);
  EXPECT_EQ(w.header().Values("X-Frame-Options").size(), 1u);
  EXPECT_EQ(w.header().Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.header().Get("Content-Security-Policy"), "default-src 'self'");
  EXPECT_TRUE(w.header().Has("Strict-Transport-Security"));
}

}  // namespace
}  // namespace ostrane::middleware
