/*
 * Drives the recovery middleware through a table of handler outcomes. Each row builds a handler
 * that succeeds or throws in a chosen way, wraps it, serves one request into a recorder and
 * captures standard error meanwhile. The row then checks both sides of the result: what the client
 * would get and what was reported.
 */
#include "internal/middleware/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/http/testing.h"

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::Task;

enum class Fault { kNone, kStd, kOther, kAfterFlush };

Handler Faulty(Fault f) {
  // The captured value lives in the lambda object, not in the coroutine's frame, so the handler
  // must stay alive until its task ends.
  return [f](Request&, ResponseWriter& w) -> Task<void> {
    switch (f) {
      case Fault::kNone:
        w.WriteHeader(201);
        w.Write("made");
        co_return;
      case Fault::kStd:
        throw std::runtime_error("boom in handler");
      case Fault::kOther:
        // An int is not a std::exception, so this reaches the catch-all branch, where the report
        // has a type but no text.
        throw 42;
      case Fault::kAfterFlush:
        // Flushing before the throw commits the response, so the 200 and the partial body must
        // survive the failure.
        w.WriteHeader(200);
        w.Write("data: partial\n\n");
        (void)co_await w.Flush();
        throw std::logic_error("failed mid-stream");
    }
  };
}

TEST(RecoverTest, FaultsBecome500) {
  struct Case {
    const char* name;
    Fault fault;
    const char* connection;  // request header, nullptr: absent
    int want_status;         // recorded status, 0: none written
    const char* want_body;
    const char* want_stderr;  // nullptr: nothing reported
  };
  const Case cases[] = {
      {"no fault passes through", Fault::kNone, nullptr, 201, "made", nullptr},
      {"exception", Fault::kStd, nullptr, 500, "", "boom in handler"},
      {"non-standard exception", Fault::kOther, "keep-alive", 500, "", "panic: int"},
      {"upgrade request gets no status", Fault::kStd, "Upgrade", 0, "", "boom in handler"},
      {"upgrade compared exactly", Fault::kStd, "upgrade", 500, "", "boom in handler"},
      {"committed answer left alone", Fault::kAfterFlush, nullptr, 200, "data: partial\n\n",
       "failed mid-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h = Recover()(Faulty(c.fault));
    Request req;
    req.method = "GET";
    req.path = "/boom";
    if (c.connection) req.headers.Set("Connection", c.connection);
    ResponseRecorder w;
    // The capture redirects the file descriptor itself, so it also takes in the stack trace, which
    // is written without stdio.
    testing::internal::CaptureStderr();
    platform::http::Serve(h, req, w);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    if (c.want_stderr) {
      EXPECT_NE(err.find(c.want_stderr), std::string::npos) << err;
      EXPECT_NE(err.find("GET /boom"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace ostrane::middleware
