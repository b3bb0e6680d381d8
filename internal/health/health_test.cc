/*
 * Checks the exact response for a fixed clock and the shape of the response for the system clock.
 */
#include "internal/health/health.h"

#include <gtest/gtest.h>

#include "platform/http/testing.h"

namespace ostrane::health {
namespace {

TEST(HealthTest, AnswersOkWithTheTimeInUTCToTheSecond) {
  // 2026-01-05T09:30:00.750Z: the fraction is dropped.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767605400750));
  platform::http::Handler h = NewHandler([t] { return t; });
  platform::http::Request req;
  req.method = "GET";
  req.path = "/healthz";
  platform::http::ResponseRecorder w;
  platform::http::Serve(h, req, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"status\":\"ok\",\"timestamp\":\"2026-01-05T09:30:00Z\"}\n");
}

// The time is not known in advance, so only the length and the fixed parts around it are compared.
TEST(HealthTest, DefaultHandlerUsesTheSystemClock) {
  platform::http::Request req;
  platform::http::ResponseRecorder w;
  platform::http::Serve(Handler, req, w);
  EXPECT_EQ(w.code(), 200);
  // {"status":"ok","timestamp":"YYYY-MM-DDTHH:MM:SSZ"}\n
  const std::string prefix = "{\"status\":\"ok\",\"timestamp\":\"";
  // 20 characters of timestamp, as in "2026-01-05T09:30:00Z", plus 3 for the closing quote, the
  // brace and the newline.
  ASSERT_EQ(w.body().size(), prefix.size() + 20 + 3) << w.body();
  EXPECT_EQ(w.body().substr(0, prefix.size()), prefix);
  EXPECT_EQ(w.body().substr(w.body().size() - 4), "Z\"}\n");
}

}  // namespace
}  // namespace ostrane::health
