/*
 * Sends requests through the metrics middleware and checks the text the registry then serves. A
 * coroutine handler runs behind Middleware, either directly or inside a router; the middleware
 * updates the families once that handler has finished, and Scrape reads them back through
 * ExpositionHandler. Expectations are pieces of exposition text with label order and exact counts,
 * so an additional request on a path already in use makes them fail just as a changed label does.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/metrics/middleware.h"
#include "platform/http/router.h"
#include "platform/http/testing.h"

namespace ostrane::metrics {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::Task;

// The process registry is shared by every test here, so each test uses
// paths of its own.
std::string Scrape() {
  Request req;
  req.method = "GET";
  req.path = "/metrics";
  ResponseRecorder w;
  // The handler is served without Middleware around it, so a scrape is not counted itself and
  // leaves the values it reads unchanged.
  platform::http::Serve(ExpositionHandler(), req, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return w.body();
}

// This is a plain substring search, so the end of `line` decides how strict it is: a line ending
// in "} 1\n" does not match a count of 10, because the newline must follow the 1.
bool Contains(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

// Runs `method path` through the middleware into a handler that writes the
// given statuses (none: a bare body) and body.
void Request1(const char* method, const std::string& path, std::vector<int> statuses,
              const char* provider = "openai") {
  Handler inner = [statuses](Request&, ResponseWriter& w) -> Task<void> {
    for (int s : statuses) w.WriteHeader(s);
    // With no statuses this write is all the handler does. The middleware's wrapper then still
    // holds status 0, which it reports as 200.
    w.Write("x");
    co_return;
  };
  // Each call builds a new middleware, but the series live in the process-wide families, so counts
  // add up across calls with equal labels.
  Handler h = Middleware(provider)(inner);
  Request req;
  req.method = method;
  req.path = path;
  req.route = path;  // as the router would set it for a route of that pattern
  ResponseRecorder w;
  platform::http::Serve(h, req, w);
}

TEST(MetricsTest, FamiliesAreDeclaredWithTheirHelpAndBuckets) {
  // A family without children is left out of the exposition.
  Request1("GET", "/probe/families", {});
  // The request before this one ends in 200 and gives only the total and duration families a
  // child. The error family gets one from a status of 400 or more.
  Request1("GET", "/probe/families-error", {500});
  std::string text = Scrape();
  EXPECT_TRUE(Contains(text, "# HELP ostrane_requests_total Total number of proxy requests.\n"));
  EXPECT_TRUE(Contains(text, "# TYPE ostrane_requests_total counter\n"));
  EXPECT_TRUE(Contains(text,
                       "# HELP ostrane_request_duration_seconds End-to-end proxy request "
                       "duration in seconds.\n"));
  EXPECT_TRUE(Contains(text, "# TYPE ostrane_request_duration_seconds histogram\n"));
  EXPECT_TRUE(Contains(text,
                       "# HELP ostrane_request_errors_total Total number of proxy request "
                       "errors by error type.\n"));
  EXPECT_TRUE(Contains(text, "# TYPE ostrane_request_errors_total counter\n"));
  // Histogram buckets are cumulative: a request that took at most 0.005 s counts in the first
  // bucket and in each larger one up to +Inf. The value 1 on all twelve lines therefore also
  // relies on the handler finishing within 5 ms.
  for (const char* le :
       {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
    EXPECT_TRUE(Contains(text, std::string("ostrane_request_duration_seconds_bucket{method=\"GET\","
                                           "path=\"/probe/families\",status=\"200\",le=\"") +
                                   le + "\"} 1\n"))
        << le;
  }
}

TEST(MetricsTest, HealthRequestCountedWithoutError) {
  Request1("GET", "/healthz", {});
  std::string text = Scrape();
  // Labels appear in their declared order.
  EXPECT_TRUE(Contains(text,
                       "ostrane_requests_total{method=\"GET\",path=\"/healthz\","
                       "status=\"200\",provider=\"openai\"} 1\n"))
      << text;
  EXPECT_TRUE(Contains(text,
                       "ostrane_request_duration_seconds_count{method=\"GET\","
                       "path=\"/healthz\",status=\"200\"} 1\n"));
  // errorType(200) is empty, so the middleware resolves no error child for this path.
  EXPECT_FALSE(Contains(text,
                        "ostrane_request_errors_total{method=\"GET\",path=\"/healthz\","
                        "error_type=\"client_error\"}"));
}

TEST(MetricsTest, StatusAndErrorTypeLabels) {
  struct Case {
    const char* path;
    std::vector<int> statuses;
    const char* status;
    const char* error_type;  // nullptr: no error counted
  };
  // 401 and 429 have error types of their own, while the other 4xx cases share one and the 5xx
  // cases another. The last two rows pin that the latest WriteHeader call wins: {404, 500} is
  // labelled 500, and {500, 200} is labelled 200 and counts no error.
  const Case cases[] = {
      {"/t/bare-body", {}, "200", nullptr},
      {"/t/created", {201}, "201", nullptr},
      {"/t/redirect", {302}, "302", nullptr},
      {"/t/bad", {400}, "400", "client_error"},
      {"/t/noauth", {401}, "401", "authentication_error"},
      {"/t/forbidden", {403}, "403", "client_error"},
      {"/t/unknown", {404}, "404", "client_error"},
      {"/t/limited", {429}, "429", "rate_limit_error"},
      {"/t/internal", {500}, "500", "server_error"},
      {"/t/upstream", {502}, "502", "server_error"},
      {"/t/last-status-recorded", {404, 500}, "500", "server_error"},
      {"/t/last-status-below-400", {500, 200}, "200", nullptr},
  };
  for (const Case& c : cases) {
    Request1("POST", c.path, c.statuses);
  }
  std::string text = Scrape();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(Contains(text, std::string("ostrane_requests_total{method=\"POST\",path=\"") +
                                   c.path + "\",status=\"" + c.status +
                                   "\",provider=\"openai\"} 1\n"));
    // The prefix stops before error_type so that the negative check below rules out an error
    // series of whatever type, not just one expected name.
    const std::string errors_prefix =
        std::string("ostrane_request_errors_total{method=\"POST\",path=\"") + c.path + "\"";
    if (c.error_type) {
      EXPECT_TRUE(Contains(text, errors_prefix + ",error_type=\"" + c.error_type + "\"} 1\n"));
    } else {
      EXPECT_FALSE(Contains(text, errors_prefix + ",error_type="));
    }
  }
}

// Labels come from a fixed set whatever the requests: the path label is the
// matched route pattern (mounts included), unmatched paths share one label,
// unknown methods another. Otherwise anyone could add series without limit.
TEST(MetricsTest, LabelsAreRoutePatternsNotRawPaths) {
  platform::http::Router root;
  // Installed on the root, the middleware also sees requests that match no route. It reads the
  // route only after the inner handler returns, by which time the router has set it.
  root.Use(Middleware("openai"));
  auto admin = std::make_unique<platform::http::Router>();
  admin->Get("/policies/{id}", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("p");
    co_return;
  });
  auto v1 = std::make_unique<platform::http::Router>();
  v1->Mount("/admin", std::move(admin));
  root.Mount("/probe-v1", std::move(v1));
  Handler h = root.Build();
  // Unlike Request1, this leaves req.route alone, so the path label can only come from the
  // router's own matching through both mounts.
  auto call = [&](const char* method, std::string path) {
    Request req;
    req.method = method;
    req.path = std::move(path);
    ResponseRecorder w;
    platform::http::Serve(h, req, w);
    return w.code();
  };
  // Three requests with two different ids must end up in one series with the value 3.
  EXPECT_EQ(call("GET", "/probe-v1/admin/policies/11"), 200);
  EXPECT_EQ(call("GET", "/probe-v1/admin/policies/22"), 200);
  EXPECT_EQ(call("GET", "/probe-v1/admin/policies/22"), 200);
  // The paths run from /probe-random/0 to /probe-random/388031 (49 * 7919), all different, so a
  // raw path used as a label would create 50 series.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(call("GET", "/probe-random/" + std::to_string(i * 7919)), 404);
  }
  // The path exists but the method does not, which gives 405. Both made-up methods must fold into
  // OTHER, and the path label expected below is "unmatched", not the route pattern.
  EXPECT_EQ(call("BREW1", "/probe-v1/admin/policies/1"), 405);
  EXPECT_EQ(call("BREW2", "/probe-v1/admin/policies/2"), 405);

  std::string text = Scrape();
  EXPECT_TRUE(Contains(text,
                       "ostrane_requests_total{method=\"GET\",path=\"/probe-v1/admin/policies/"
                       "{id}\",status=\"200\",provider=\"openai\"} 3\n"))
      << text;
  EXPECT_FALSE(Contains(text, "/probe-v1/admin/policies/11"));
  EXPECT_FALSE(Contains(text, "/probe-random/"));
  EXPECT_TRUE(Contains(text, "method=\"OTHER\",path=\"unmatched\",status=\"405\""));
  EXPECT_FALSE(Contains(text, "BREW"));
  // The 50 unknown paths are one series in each family.
  size_t series = 0;
  // A counter prints one line per label set, so counting matching lines counts series. Moving `at`
  // one character past a match keeps the next search from finding the same line again.
  for (size_t at = 0;
       (at = text.find("ostrane_requests_total{method=\"GET\",path=\"unmatched\",status=\"404\"",
                       at)) != std::string::npos;
       ++at) {
    ++series;
  }
  EXPECT_EQ(series, 1u);
}

TEST(MetricsTest, TheProviderLabelIsTheOneGiven) {
  // Same method, path and status under two providers: the total family keeps two series of 1 each,
  // since provider is one of its labels.
  Request1("GET", "/probe/provider", {});
  Request1("GET", "/probe/provider", {}, "custom");
  std::string text = Scrape();
  EXPECT_TRUE(Contains(text, "path=\"/probe/provider\",status=\"200\",provider=\"openai\"} 1\n"));
  EXPECT_TRUE(Contains(text, "path=\"/probe/provider\",status=\"200\",provider=\"custom\"} 1\n"));
}

TEST(MetricsTest, HandlerFaultIsNotCounted) {
  Handler inner = [](Request&, ResponseWriter&) -> Task<void> {
    throw std::runtime_error("boom");
    // Never reached, but its presence makes the lambda a coroutine, so the exception surfaces when
    // the task is awaited rather than when the handler is called.
    co_return;
  };
  Handler mw = Middleware("openai")(inner);
  bool caught = false;
  // Stands in for the failure-catching step, which sits outside.
  Handler outer = [&](Request& req, ResponseWriter& w) -> Task<void> {
    try {
      // The exception leaves the middleware at its own co_await of the inner handler, before it
      // looks up or increments a series.
      co_await mw(req, w);
    } catch (const std::exception&) {
      caught = true;
    }
  };
  Request req;
  req.method = "GET";
  req.path = "/t/fault";
  // Without a route the request would be labelled "unmatched", and the check for this path at the
  // end would pass even if the fault were counted.
  req.route = req.path;
  ResponseRecorder w;
  platform::http::Serve(outer, req, w);
  EXPECT_TRUE(caught);
  EXPECT_FALSE(Contains(Scrape(), "path=\"/t/fault\""));
}

TEST(MetricsTest, FlushesPassThroughTheWrapper) {
  for (bool can_flush : {true, false}) {
    SCOPED_TRACE(can_flush);
    // Starts as the opposite of the expected value, so the comparison below fails if the inner
    // handler never runs.
    bool saw_can_flush = !can_flush;
    std::vector<bool> committed_after_flush;
    Handler inner = [&](Request&, ResponseWriter& w) -> Task<void> {
      saw_can_flush = w.CanFlush();
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      for (const char* ev : {"data: a\n\n", "data: b\n\n"}) {
        w.Write(ev);
        if (w.CanFlush()) {
          Error err = co_await w.Flush();
          // EXPECT and not ASSERT: a failing ASSERT uses a plain return, which a coroutine may not
          // contain.
          EXPECT_TRUE(err.ok());
          committed_after_flush.push_back(w.committed());
        }
      }
    };
    Handler h = Middleware("openai")(inner);
    Request req;
    req.method = "POST";
    req.path = can_flush ? "/t/stream" : "/t/no-stream";
    req.route = req.path;
    ResponseRecorder w(can_flush);
    platform::http::Serve(h, req, w);
    EXPECT_EQ(saw_can_flush, can_flush);
    // Two events give two flushes on the real writer, or none when it cannot flush; the body is
    // the same either way.
    EXPECT_EQ(w.flushes(), can_flush ? 2 : 0);
    EXPECT_EQ(w.body(), "data: a\n\ndata: b\n\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
    if (can_flush) {
      EXPECT_EQ(committed_after_flush, (std::vector<bool>{true, true}));
    }
  }
  // Two writes and two flushes still make one counted request.
  EXPECT_TRUE(Contains(Scrape(),
                       "ostrane_requests_total{method=\"POST\",path=\"/t/stream\","
                       "status=\"200\",provider=\"openai\"} 1\n"));
}

}  // namespace
}  // namespace ostrane::metrics
