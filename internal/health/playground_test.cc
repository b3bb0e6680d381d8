/*
 * Tests the playground from the inside out: the limiter alone, the choice of client IP, the
 * analyze endpoint and the page. Time is passed in or read from a fixture field, so refills and
 * expiry are exact and no test sleeps for them. The endpoint tests run the handler with no client,
 * with a client whose server has stopped, and with a fake server giving awkward offsets. Bodies
 * are compared as whole strings, which also fixes key order and number format.
 */
#include "internal/health/playground.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/pii/client.h"
#include "internal/pii/testing/fake_server.h"
#include "platform/http/testing.h"

namespace ostrane::health {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using pii::testing::FakeServer;
using pii::testing::Reply;
using pii::testing::Seen;
using platform::http::ResponseRecorder;
using Clock = std::chrono::steady_clock;

// Follows one IP through a drained bucket, a refill and expiry, with a second IP to show that
// buckets are separate.
TEST(PlaygroundLimiterTest, BurstRefillAndForgetting) {
  playgroundIPLimiter l;
  Clock::time_point t{100h};
  // Uses up the burst of 5 within 400 ms, far too short for a token to come back.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(l.Allow("203.0.113.7", t + i * 100ms)) << i;
  }
  EXPECT_FALSE(l.Allow("203.0.113.7", t + 900ms));  // the sixth within a second
  EXPECT_TRUE(l.Allow("198.51.100.1", t + 900ms));  // another IP has its own bucket
  // At 20 per minute a token takes 3 seconds: 2.9 seconds after the first take is just short of
  // one, 3.1 seconds just past it.
  EXPECT_FALSE(l.Allow("203.0.113.7", t + 2900ms));
  EXPECT_TRUE(l.Allow("203.0.113.7", t + 3100ms));  // one token every three seconds
  // The token regained at 3.1 seconds was spent at once, and 100 ms brings back only a thirtieth
  // of one.
  EXPECT_FALSE(l.Allow("203.0.113.7", t + 3200ms));
  EXPECT_EQ(l.size(), 2u);

  // Away for more than five minutes: forgotten, then back with a full bucket.
  Clock::time_point later = t + 3200ms + 5min + 1s;
  // Both earlier IPs were last seen over five minutes ago, so this call from a third one sweeps
  // them out and leaves a table of one.
  EXPECT_TRUE(l.Allow("192.0.2.9", later));
  EXPECT_EQ(l.size(), 1u);
  // Five takes in 4 ms succeed only because the bucket was created anew.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(l.Allow("203.0.113.7", later + i * 1ms)) << i;
  }
  EXPECT_FALSE(l.Allow("203.0.113.7", later + 10ms));
}

TEST(PlaygroundClientIPTest, Table) {
  struct Case {
    std::string name;
    std::string real_ip;
    std::string xff;
    std::string remote;
    std::string want;
  } cases[] = {
      {"X-Real-IP first", " 192.0.2.1 ", "203.0.113.7", "10.0.0.1:5000", "192.0.2.1"},
      {"bad X-Real-IP falls to X-Forwarded-For", "not-an-ip", "203.0.113.7, 10.0.0.1",
       "10.0.0.1:5000", "203.0.113.7"},
      {"IPv6 in canonical form", "2001:DB8:0:0::1", "", "", "2001:db8::1"},
      {"bad X-Forwarded-For falls to the remote host", "", "unknown, 1.2.3.4", "198.51.100.2:5555",
       "198.51.100.2"},
      {"bracketed IPv6 remote", "", "", "[2001:db8::1]:443", "2001:db8::1"},
      {"remote without a port", "", "", "10.1.2.3", "10.1.2.3"},
      {"unsplittable remote kept", "", "", "garbage", "garbage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Request r;
    // Empty means the header is absent, not present with an empty value.
    if (!c.real_ip.empty()) r.headers.Add("X-Real-IP", c.real_ip);
    if (!c.xff.empty()) r.headers.Add("X-Forwarded-For", c.xff);
    r.remote_addr = c.remote;
    EXPECT_EQ(PlaygroundClientIP(r), c.want);
  }
}

// Drives the analyze handler with a clock the test moves by hand and a log it can read back.
class PlaygroundAnalyzeTest : public ::testing::Test {
 protected:
  ResponseRecorder Post(const platform::http::Handler& h, std::string body,
                        std::string ip = "203.0.113.7") {
    platform::http::Request r;
    r.method = "POST";
    r.path = r.target = "/playground/analyze";
    // No proxy headers are set, so the limiter's key is the host part of this address.
    r.remote_addr = ip + ":4000";
    r.body = std::move(body);
    ResponseRecorder w;
    platform::http::Serve(h, r, w);
    return w;
  }
  // Each call makes a handler with its own limiter. The clock reads now_ through this, so
  // advancing the field also affects handlers already made.
  platform::http::Handler Handler(std::shared_ptr<pii::Client> client) {
    return PlaygroundAnalyzeHandler(std::move(client), logs_logger_, [this] { return now_; });
  }

  Clock::time_point now_{100h};
  // Must be declared before the logger, which is built from its sink; members are initialised in
  // declaration order.
  log::CapturingSink logs_;
  log::Logger logs_logger_{log::Level::kDebug, log::Format::kJSON, logs_.sink()};
};

TEST_F(PlaygroundAnalyzeTest, SixthRequestInASecondIs429) {
  // A null client keeps the service out of it: accepted requests get the simulated answer, still
  // with status 200.
  auto h = Handler(nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post(h, R"({"text":"x"})").code(), 200) << i;
  }
  auto w = Post(h, R"({"text":"x"})");
  EXPECT_EQ(w.code(), 429);
  EXPECT_EQ(w.header().Get("Retry-After"), "1");
  EXPECT_EQ(
      w.body(),
      "{\"error\":{\"type\":\"rate_limit_error\",\"message\":\"playground rate limit exceeded "
      "— max 20 requests/minute per IP\",\"code\":\"rate_limit_exceeded\"}}\n");
  // Exactly one token's worth of time, so one request passes and the next is refused.
  now_ += 3s;
  EXPECT_EQ(Post(h, R"({"text":"x"})").code(), 200);
  EXPECT_EQ(Post(h, R"({"text":"x"})").code(), 429);
}

TEST_F(PlaygroundAnalyzeTest, SimulatedEmptyAndBadBodies) {
  auto down = FakeServer::Start();
  const std::string addr = down->address();
  // Starting and stopping a server yields an address where nobody answers, so detection fails.
  down->Stop();
  auto closed = pii::Client::New(addr, 50ms, /*failOpen=*/false, log::Logger::Discard());
  ASSERT_TRUE(closed.ok());
  // Both simulated cases share this body: the first sends "  bonjour \n", whose surrounding blanks
  // are trimmed before the note is added.
  const std::string simulated =
      R"j({"entities":[{"type":"PERSON","value":"(example)","pseudonym":"[PERSON_1]","start":0,"end":0,"confidence":0.99,"layer":"simulated"},)j"
      R"j({"type":"EMAIL_ADDRESS","value":"(example)","pseudonym":"[EMAIL_1]","start":0,"end":0,"confidence":0.99,"layer":"simulated"}],)j"
      R"("anonymized_text":"bonjour\n\n[PII service offline — showing example output]"})"
      "\n";
  struct Case {
    std::string name;
    std::shared_ptr<pii::Client> client;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"PII disabled", nullptr, R"({"text":"  bonjour \n"})", 200, simulated},
      {"service failing, fail-closed", *closed, R"({"text":"bonjour"})", 200, simulated},
      {"empty text", *closed, R"({"text":""})", 200,
       "{\"entities\":[],\"anonymized_text\":\"\"}\n"},
      {"empty body", nullptr, "", 400,
       "{\"error\":{\"type\":\"invalid_request_error\",\"message\":\"invalid JSON: EOF\",\"code\":"
       "\"invalid_request\"}}\n"},
  };
  int ip = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handler and a new IP per case, so no case is affected by tokens spent in another.
    auto w = Post(Handler(c.client), c.body, "192.0.2." + std::to_string(++ip));
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.want);
  }
  EXPECT_TRUE(logs_.Contains("playground PII detection failed — using simulated response"));
  // Only the failing service logs. A missing client is no failure, empty text returns before
  // detection and the empty body is refused at decoding; the client's own logger discards its
  // output.
  EXPECT_EQ(logs_.Lines().size(), 1u);
}

// For the two-byte text "Al", offsets -3 to 4 clamp to 0 to 2 and give the full value, yet the
// answer repeats -3 and 4. The other two entities have no text between their offsets and lose the
// value key.
TEST_F(PlaygroundAnalyzeTest, RealAnswerWithClampedValues) {
  auto server = FakeServer::Start([](const Seen&) {
    Reply r;
    r.result.AnonymizedText = "[PII:PERSON:1a2b3c4d]";
    r.result.Entities = {
        {"PERSON", "Al", "[PII:PERSON:1a2b3c4d]", -3, 4, 0.85f, "ner"},
        {"EMAIL", "", "", 1, 1, 0.5f, "pattern"},  // empty value: no key
        {"X", "", "", 2, 0, 1.0f, "odd"},          // start after end
    };
    return r;
  });
  auto client = pii::Client::New(server->address(), 500ms, true, log::Logger::Discard());
  ASSERT_TRUE(client.ok());
  auto w = Post(Handler(*client), R"({"text":"Al"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  // 0.85f widened to double prints as 0.8500000238418579, while 0.5 and 1 are exact and stay
  // short.
  EXPECT_EQ(
      w.body(),
      R"({"entities":[{"type":"PERSON","value":"Al","pseudonym":"[PII:PERSON:1a2b3c4d]","start":-3,"end":4,"confidence":0.8500000238418579,"layer":"ner"},)"
      R"({"type":"EMAIL","start":1,"end":1,"confidence":0.5,"layer":"pattern"},)"
      R"({"type":"X","start":2,"end":0,"confidence":1,"layer":"odd"}],"anonymized_text":"[PII:PERSON:1a2b3c4d]"})"
      "\n");
  // Confirms what the handler passes to the service on behalf of anonymous callers.
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tenant_id, "playground");
  EXPECT_EQ(seen[0].request_id, "public-playground");
  EXPECT_TRUE(seen[0].enable_ner);
  EXPECT_FALSE(seen[0].zero_retention);
}

TEST(PlaygroundPageTest, ServedWithItsOwnPolicy) {
  platform::http::Request r;
  ResponseRecorder w;
  // Stands for a global policy set before the handler runs.
  w.header().Set("Content-Security-Policy", "default-src 'none'");
  platform::http::Serve(PlaygroundHandler, r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  // Values lists every header of that name, so a single entry shows the earlier policy was
  // replaced, not joined by a second one.
  EXPECT_EQ(w.header().Values("Content-Security-Policy"),
            (std::vector<std::string_view>{
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                "'unsafe-inline'; connect-src 'self'"}));
  EXPECT_NE(w.body().find("<title>Ostrane IA — PII Playground</title>"), std::string::npos);
  // Self-contained: nothing loaded from elsewhere.
  EXPECT_EQ(w.body().find("src=\"http"), std::string::npos);
  EXPECT_EQ(w.body().find("<link"), std::string::npos);
}

}  // namespace
}  // namespace ostrane::health
