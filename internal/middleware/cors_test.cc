/*
 * Sends requests through the CORS middleware and inspects the recorded headers. RunCORS wraps a
 * handler that marks reached_next and answers 401, so a 204 can only come from the middleware.
 * Fill builds each request from a Shape. The tests cover ordinary requests, which must be passed
 * on, preflights, which must be answered without the inner handler, and requests that must go on
 * although they resemble a preflight.
 */
#include "internal/middleware/cors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/testing.h"

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::Task;

constexpr const char* kLocal = "http://localhost:3000";
// Used to prove that a response carries no CORS header at all, which a check on one name would
// miss.
const char* const kCORSHeaders[] = {
    "Access-Control-Allow-Origin",  "Access-Control-Allow-Credentials", "Vary",
    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",     "Access-Control-Max-Age"};

struct Outcome {
  bool reached_next = false;
  ResponseRecorder w;
};

// A stand-in for authentication: answers 401 to show the request got past.
void RunCORS(const std::vector<std::string>& origins, Request& req, Outcome& out) {
  Handler inner = [&out](Request&, ResponseWriter& w) -> Task<void> {
    out.reached_next = true;
    w.WriteHeader(401);
    co_return;
  };
  Handler h = CORS(origins)(inner);
  platform::http::Serve(h, req, out.w);
}

// What a test request carries; Fill turns it into a Request (which, holding
// its context, cannot be copied or moved).
struct Shape {
  const char* method;
  const char* origin;
  // Null, the default, leaves the header out altogether.
  const char* req_method = nullptr;
  const char* req_headers = nullptr;
};

void Fill(Request& r, const Shape& s) {
  r.method = s.method;
  r.path = "/v1/chat/completions";
  if (s.origin) r.headers.Set("Origin", s.origin);
  if (s.req_method) r.headers.Set("Access-Control-Request-Method", s.req_method);
  if (s.req_headers) r.headers.Set("Access-Control-Request-Headers", s.req_headers);
}

TEST(CORSTest, SimpleRequests) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    const char* origin;
    const char* want_allow_origin;  // nullptr: header absent
    bool want_credentials;
  };
  const Case cases[] = {
      {"listed origin", {kLocal}, kLocal, kLocal, true},
      {"other origin", {kLocal}, "https://evil.example", nullptr, false},
      {"trailing slash is another origin", {kLocal}, "http://localhost:3000/", nullptr, false},
      {"no origin", {kLocal}, nullptr, nullptr, false},
      {"explicit beside wildcard",
       {"*", "https://app.example"},
       "https://app.example",
       "https://app.example",
       true},
      {"wildcard admits others without credentials",
       {"*", "https://app.example"},
       "https://other.example",
       "*",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    // Only method and origin are given; the other Shape members stay null, so no preflight headers
    // are sent.
    Fill(req, {"POST", c.origin});
    Outcome out;
    RunCORS(c.origins, req, out);
    EXPECT_TRUE(out.reached_next);
    // The inner handler's 401 must keep the CORS headers, otherwise a browser would hide the error
    // from the page.
    EXPECT_EQ(out.w.code(), 401);
    const auto& h = out.w.header();
    if (c.want_allow_origin) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.want_allow_origin);
      // Values returns the whole list, so this also catches a second Vary entry.
      EXPECT_EQ(h.Values("Vary"), std::vector<std::string_view>{"Origin"});
    } else {
      for (const char* name : kCORSHeaders) {
        EXPECT_FALSE(h.Has(name)) << name;
      }
    }
    EXPECT_EQ(h.Has("Access-Control-Allow-Credentials"), c.want_credentials);
    if (c.want_credentials) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
    }
    // The method list belongs to preflight answers only.
    EXPECT_FALSE(h.Has("Access-Control-Allow-Methods"));
  }
}

TEST(CORSTest, Preflight) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    Shape req;
    const char* want_allow_origin;  // nullptr: absent
    const char* want_allow_headers;
  };
  // The requested header names come back upper-cased with their separators unchanged, so "x-a,x-b"
  // becomes "X-A,X-B". With none requested, the default list is returned.
  const Case cases[] = {
      {"listed origin, lower-case headers upper-cased in place",
       {kLocal},
       {"OPTIONS", kLocal, "POST", "authorization, content-type"},
       kLocal,
       "AUTHORIZATION, CONTENT-TYPE"},
      {"separators kept as sent",
       {kLocal},
       {"OPTIONS", kLocal, "POST", "x-a,x-b"},
       kLocal,
       "X-A,X-B"},
      {"no requested headers",
       {kLocal},
       {"OPTIONS", kLocal, "GET"},
       kLocal,
       "Authorization, Content-Type, X-Request-Id"},
      {"unlisted origin still answered",
       {kLocal},
       {"OPTIONS", "https://evil.example", "POST"},
       nullptr,
       "Authorization, Content-Type, X-Request-Id"},
      {"wildcard",
       {"*"},
       {"OPTIONS", "https://x.example", "DELETE"},
       "*",
       "Authorization, Content-Type, X-Request-Id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    Fill(req, c.req);
    Outcome out;
    RunCORS(c.origins, req, out);
    // The preflight must stop in the middleware: browsers send it without credentials, so
    // authentication would answer it with 401.
    EXPECT_FALSE(out.reached_next);
    EXPECT_EQ(out.w.code(), 204);
    EXPECT_EQ(out.w.body(), "");
    const auto& h = out.w.header();
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), c.want_allow_headers);
    EXPECT_EQ(h.Get("Access-Control-Max-Age"), "86400");
    if (c.want_allow_origin) {
      EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.want_allow_origin);
    } else {
      // An unlisted origin gets the same 204 and method list, only without this header.
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
    }
  }
}

TEST(CORSTest, NotAPreflightGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    Shape req;
  };
  // Each of the first three rows misses one condition: an Origin, a requested method, or the exact
  // upper-case "OPTIONS". The last is a full preflight, but an empty origin list turns the
  // middleware off.
  const Case cases[] = {
      {"OPTIONS without Origin", {kLocal}, {"OPTIONS", nullptr, "POST"}},
      {"OPTIONS without request method", {kLocal}, {"OPTIONS", kLocal}},
      {"lower-case method", {kLocal}, {"options", kLocal, "POST"}},
      {"empty list passes everything", {}, {"OPTIONS", kLocal, "POST", "authorization"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    Fill(req, c.req);
    Outcome out;
    RunCORS(c.origins, req, out);
    EXPECT_TRUE(out.reached_next);
    EXPECT_EQ(out.w.code(), 401);
    EXPECT_FALSE(out.w.header().Has("Access-Control-Allow-Methods"));
    // Only the empty list guarantees that no CORS header appears; the other rows that send kLocal
    // as origin still get Access-Control-Allow-Origin.
    if (c.origins.empty()) {
      for (const char* name : kCORSHeaders) {
        EXPECT_FALSE(out.w.header().Has(name)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace ostrane::middleware
