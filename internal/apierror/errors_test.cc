/*
 * Fixes the error contract that clients depend on: the type, code and status of each constructor,
 * the exact envelope bytes and the headers. It also checks that an APIError survives being wrapped
 * in other errors. The writing tests use a ResponseRecorder, so status, headers and body can be
 * read back without a server.
 */
#include "internal/apierror/errors.h"

#include <gtest/gtest.h>

#include "platform/http/testing.h"

namespace ostrane::apierror {
namespace {

using platform::http::ResponseRecorder;

TEST(ConstructorsTest, Vocabulary) {
  struct Case {
    // The constructors share one signature, so a function pointer lets a single loop check them
    // all.
    APIError (*make)(std::string);
    const char* type;
    const char* code;
    int status;
    // Only the rate limit error has a delay by default; the others must leave it at 0.
    int retry_after;
  };
  const Case cases[] = {
      {NewBadRequestError, "invalid_request_error", "invalid_request", 400, 0},
      {NewAuthError, "authentication_error", "invalid_api_key", 401, 0},
      {NewForbiddenError, "permission_error", "insufficient_permissions", 403, 0},
      {NewNotFoundError, "not_found_error", "", 404, 0},
      {NewRateLimitError, "rate_limit_error", "rate_limit_exceeded", 429, 1},
      {NewInternalError, "api_error", "internal_error", 500, 0},
      {NewNotImplementedError, "not_implemented", "", 501, 0},
      {NewUpstreamError, "api_error", "upstream_error", 502, 0},
      {NewTimeoutError, "api_error", "upstream_timeout", 504, 0},
  };
  for (const Case& c : cases) {
    APIError e = c.make("msg");
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Code, c.code) << c.type;
    EXPECT_EQ(e.HTTPStatus, c.status) << c.type;
    EXPECT_EQ(e.RetryAfterSec, c.retry_after) << c.type;
    EXPECT_EQ(e.Message, "msg");
  }
}

TEST(ToErrorTest, TravelsThroughWraps) {
  Error err = NewUpstreamError("provider openai failed");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "provider openai failed");
  // Wrapping puts text in front of the message but must keep the payload, or the status 502 would
  // be lost on the way up.
  Error wrapped = Error::Wrap("router: ", err);
  const APIError* inside = AsAPIError(wrapped);
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->HTTPStatus, 502);
  EXPECT_EQ(inside->Code, "upstream_error");
  // An error without an APIError payload gives nullptr, so callers have to check before using the
  // pointer.
  EXPECT_EQ(AsAPIError(Error("plain")), nullptr);
}

TEST(WriteErrorTest, Envelope) {
  struct Case {
    const char* name;
    APIError err;
    int want_status;
    const char* want_retry_after;  // "" when the header must be absent
    const char* want_body;
  };
  // The expected bodies are exact, including the final line feed and the escaping of <, > and &.
  // The hand-built case has the same type and code as the first but a delay of 30, which shows
  // that the header follows the field and not the error type.
  const Case cases[] = {
      {"rate limit", NewRateLimitError("slow down"), 429, "1",
       R"({"error":{"type":"rate_limit_error","message":"slow down","code":"rate_limit_exceeded"}})"
       "\n"},
      {"not found keeps empty code", NewNotFoundError("policy not found"), 404, "",
       R"({"error":{"type":"not_found_error","message":"policy not found","code":""}})"
       "\n"},
      {"html escaped", NewBadRequestError("bad <b>model</b> & \"x\""), 400, "",
       R"({"error":{"type":"invalid_request_error","message":"bad \u003cb\u003emodel\u003c/b\u003e \u0026 \"x\"","code":"invalid_request"}})"
       "\n"},
      {"hand-built retry",
       APIError{"rate_limit_error", "upstream 429", "rate_limit_exceeded", 429, 30}, 429, "30",
       R"({"error":{"type":"rate_limit_error","message":"upstream 429","code":"rate_limit_exceeded"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    // Set beforehand to prove that WriteError adds to the headers already there.
    w.header().Set("X-Content-Type-Options", "nosniff");
    WriteError(w, c.err);
    EXPECT_EQ(w.code(), c.want_status) << c.name;
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(w.header().Get("Retry-After"), c.want_retry_after) << c.name;
    // Get gives "" for a missing header, so Has is needed to tell absent from empty.
    EXPECT_EQ(w.header().Has("Retry-After"), c.want_retry_after[0] != '\0') << c.name;
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff")
        << c.name << ": earlier headers stay";
    EXPECT_EQ(w.body(), c.want_body) << c.name;
  }
}

TEST(WriteErrorTest, WithRequestID) {
  {
    ResponseRecorder w;
    w.header().Set("X-Request-Id", "from-middleware");
    // With an empty ID the value set earlier has to survive.
    WriteErrorWithRequestID(w, NewAuthError("missing authentication"), "");
    EXPECT_EQ(w.header().Get("X-Request-Id"), "from-middleware");
    EXPECT_EQ(w.code(), 401);
  }
  {
    ResponseRecorder w;
    w.header().Set("X-Request-Id", "old");
    WriteErrorWithRequestID(w, NewAuthError("missing authentication"), "abc");
    // Comparing the whole list shows that "old" was replaced and not joined by a second value.
    EXPECT_EQ(w.header().Values("X-Request-Id"), std::vector<std::string_view>{"abc"});
  }
}

}  // namespace
}  // namespace ostrane::apierror
