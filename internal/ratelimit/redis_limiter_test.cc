#include "internal/ratelimit/redis_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "platform/redis/testing.h"

namespace ostrane::ratelimit {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;
namespace redis = platform::redis;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Decision = RedisLimiter::Decision;

// The context outlives every client used on it, as the server's contexts
// outlive the service's limiter.
asio::io_context& Context() {
  static asio::io_context ioc(1);
  return ioc;
}

void RunOn(std::function<http::Task<void>()> body) { http::RunUntilDone(Context(), body); }

http::Task<void> Sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class... A>
std::string Cmd(const A&... a) {
  const std::string_view args[] = {std::string_view(a)...};
  std::string s;
  redis::AppendCommand(s, std::span<const std::string_view>(args));
  return s;
}

// Log lines kept for assertions.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& l : lines) {
      n += l.find(needle) != std::string::npos;
    }
    return n;
  }
};

class RedisLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!redis::TestServer::Available()) {
      GTEST_SKIP() << "redis-server not installed";
    }
    ASSERT_TRUE(server_.Start().ok());
  }

  redis::TestServer server_;
  Lines lines_;
  log::Logger logger_{log::Level::kDebug, log::Format::kJSON, [this](std::string_view l) {
                        std::lock_guard<std::mutex> lock(lines_.mu);
                        lines_.lines.emplace_back(l);
                      }};
};

// A server second where the test's time starts; steps cross second
// boundaries so that the carry of the nanosecond field is exercised.
constexpr int64_t kBaseSeconds = 1767225600;

TEST_F(RedisLimiterTest, SharedBucketsDecideExactlyAsTheInProcessOnes) {
  struct Step {
    int64_t advance_us;  // before this request
    const char* user;
  };
  // Bursts at one instant, refills by fractions of a token, long idle gaps.
  std::vector<Step> steps;
  const char* users[] = {"u1", "u2", "u1", "u3"};
  for (int i = 0; i < 400; ++i) {
    const int64_t advance = i % 37 == 0 ? 2'345'678 : (i % 5 == 0 ? 0 : 61'003 * (i % 7));
    steps.push_back({advance, users[i % 4]});
  }
  struct Case {
    const char* name;
    RateLimitConfig cfg;
  };
  const Case cases[] = {
      {"defaults", {"t", 1000, 200, 100, 20, true}},
      {"small tenant, fractional rates", {"t", 7, 3, 13, 2, true}},
      {"zero and negative count as one", {"t", 0, 0, -5, -1, true}},
      {"fast user inside a slow tenant", {"t", 60, 5, 6000, 50, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now_us = 0;
    Limiter reference(c.cfg, log::Logger::Discard(),
                      [&] { return TokenBucket::Clock::time_point(microseconds(now_us)); });
    Limiter local(c.cfg, log::Logger::Discard());
    auto shared = RedisLimiter::Create(server_.url() + "?timeout_ms=2000", local, logger_);
    ASSERT_TRUE(shared.ok());
    const std::string tenant = std::string("tenant-") + c.name;
    int allowed = 0;
    RunOn([&]() -> http::Task<void> {
      for (size_t i = 0; i < steps.size(); ++i) {
        now_us += steps[i].advance_us;
        const bool want = reference.Allow(tenant, steps[i].user);
        const RedisLimiter::ServerTime at{kBaseSeconds + now_us / 1'000'000, now_us % 1'000'000};
        auto got = co_await (*shared)->Take(c.cfg, tenant, steps[i].user, at);
        EXPECT_TRUE(got.ok());
        if (!got.ok()) {
          co_return;
        }
        EXPECT_EQ(*got == Decision::kAllowed, want) << "step " << i;
        allowed += want;
      }
    });
    // Both outcomes occur, or the comparison says little.
    EXPECT_GT(allowed, 0);
    EXPECT_LT(allowed, static_cast<int>(steps.size()));
  }
}

TEST_F(RedisLimiterTest, AUserRefusalSpendsATenantTokenAndTenantRefusalsSpendNothing) {
  const RateLimitConfig cfg{"t", 1, 3, 1, 1, true};
  Limiter local(cfg, log::Logger::Discard());
  auto shared = RedisLimiter::Create(server_.url() + "?timeout_ms=2000", local, logger_).value();
  const RedisLimiter::ServerTime at{kBaseSeconds, 0};
  struct Case {
    const char* user;
    Decision want;
  };
  const Case cases[] = {
      {"a", Decision::kAllowed},
      {"a", Decision::kUserRefused},  // tenant token 2 of 3 spent anyway
      {"b", Decision::kAllowed},
      {"c", Decision::kTenantRefused},
      {"c", Decision::kTenantRefused},  // c's bucket was never touched...
  };
  RunOn([&]() -> http::Task<void> {
    for (const Case& c : cases) {
      auto got = co_await shared->Take(cfg, "t", c.user, at);
      EXPECT_TRUE(got.ok() && *got == c.want) << c.user;
    }
    // ...so a minute later, with one tenant token back, c is allowed.
    auto later =
        co_await shared->Take(cfg, "t", "c", RedisLimiter::ServerTime{kBaseSeconds + 60, 0});
    EXPECT_TRUE(later.ok() && *later == Decision::kAllowed);
  });
}

TEST_F(RedisLimiterTest, KeysExpireWhenTheBucketIsFullAgainAndDependOnTheLimits) {
  const RateLimitConfig cfg{"t", 60, 10, 600, 5, true};  // 1 s and 100 ms per token
  Limiter local(cfg, log::Logger::Discard());
  auto shared = RedisLimiter::Create(server_.url() + "?timeout_ms=2000", local, logger_).value();
  auto raw = redis::Client::Create(server_.url() + "?timeout_ms=2000").value();
  RunOn([&]() -> http::Task<void> {
    const RedisLimiter::ServerTime at{kBaseSeconds, 500'000};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE((co_await shared->Take(cfg, "t", "u", at)).ok());
    }
    // Three tokens spent: full again after 3 s (tenant) and 300 ms (user).
    auto tttl = co_await raw->Exec(Cmd("PTTL", RedisLimiter::TenantKey(cfg, "t")));
    auto uttl = co_await raw->Exec(Cmd("PTTL", RedisLimiter::UserKey(cfg, "t", "u")));
    EXPECT_TRUE(tttl.ok() && tttl->integer > 2900 && tttl->integer <= 3001) << tttl->integer;
    EXPECT_TRUE(uttl.ok() && uttl->integer > 200 && uttl->integer <= 301) << uttl->integer;

    // A key disappears once its bucket is full: nothing is kept for idle users.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      co_await Sleep(milliseconds(10));
      auto e = co_await raw->Exec(Cmd("EXISTS", RedisLimiter::UserKey(cfg, "t", "u")));
      gone = e.ok() && e->integer == 0;
    }
    EXPECT_TRUE(gone);

    // Other limits, other buckets: an override starts fresh and full.
    RateLimitConfig tight{"t", 1, 1, 1, 1, true};
    EXPECT_EQ(*(co_await shared->Take(tight, "t", "u", at)), Decision::kAllowed);
    EXPECT_EQ(*(co_await shared->Take(tight, "t", "u", at)), Decision::kTenantRefused);
    RateLimitConfig other{"t", 1, 2, 1, 1, true};
    EXPECT_EQ(*(co_await shared->Take(other, "t", "u", at)), Decision::kAllowed);
    // IDs with ':' do not collide: tenant "a:b" user "c" is not tenant "a" user "b:c".
    EXPECT_NE(RedisLimiter::UserKey(cfg, "a:b", "c"), RedisLimiter::UserKey(cfg, "a", "b:c"));
    EXPECT_NE(RedisLimiter::TenantKey(cfg, "a"), RedisLimiter::TenantKey(cfg, "a:1"));
  });
}

TEST_F(RedisLimiterTest, ReloadsTheScriptWhenTheServerLostIt) {
  const RateLimitConfig cfg{"t", 60, 10, 60, 10, true};
  Limiter local(cfg, log::Logger::Discard());
  auto shared = RedisLimiter::Create(server_.url() + "?timeout_ms=2000", local, logger_).value();
  auto raw = redis::Client::Create(server_.url() + "?timeout_ms=2000").value();
  RunOn([&]() -> http::Task<void> {
    EXPECT_TRUE((co_await shared->Take(cfg, "t", "u")).ok());
    EXPECT_TRUE((co_await raw->Exec(Cmd("SCRIPT", "FLUSH"))).ok());
    auto again = co_await shared->Take(cfg, "t", "u");
    EXPECT_TRUE(again.ok() && *again == Decision::kAllowed)
        << (again.ok() ? "" : again.error().message());
  });
}

// Requests a, b, c, each begun at some point and ending in a failure or a
// success: what each outcome says about the outage (opens it, closes it,
// nothing).
TEST(AvailabilityTest, AFailureBegunBeforeAnotherRequestSawRedisBackIsNoNews) {
  enum Op { kBegin, kFail, kSucceed };
  struct Step {
    Op op;
    char request;
    bool news;  // for kFail: opens an outage; for kSucceed: closes one
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool down_after;
  };
  const std::vector<Case> cases = {
      {"an outage opens once and closes once",
       {{kBegin, 'a'},
        {kBegin, 'b'},
        {kFail, 'a', true},
        {kFail, 'b', false},
        {kBegin, 'c'},
        {kSucceed, 'c', true},
        {kSucceed, 'a', false}},
       false},
      {"a failure begun during the outage lands after the way back",
       {{kBegin, 'a'},
        {kFail, 'a', true},
        {kBegin, 'b'},
        {kBegin, 'c'},
        {kSucceed, 'c', true},
        {kFail, 'b', false}},
       false},
      {"a failure begun before an outage that has come and gone",
       {{kBegin, 'a'},
        {kBegin, 'b'},
        {kFail, 'b', true},
        {kBegin, 'c'},
        {kSucceed, 'c', true},
        {kFail, 'a', false}},
       false},
      {"a failure begun after the way back opens the next outage",
       {{kBegin, 'a'},
        {kFail, 'a', true},
        {kBegin, 'b'},
        {kSucceed, 'b', true},
        {kBegin, 'c'},
        {kFail, 'c', true}},
       true},
  };
  for (const Case& c : cases) {
    Availability av;
    std::map<char, uint64_t> begun;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case kBegin:
          begun[step.request] = av.Begin();
          break;
        case kFail:
          EXPECT_EQ(av.Failed(begun.at(step.request)), step.news) << c.name << ", " << step.request;
          break;
        case kSucceed:
          EXPECT_EQ(av.Succeeded(), step.news) << c.name << ", " << step.request;
          break;
      }
    }
    EXPECT_EQ(av.down(), c.down_after) << c.name;
  }
}

TEST_F(RedisLimiterTest, FallsBackToInProcessBucketsDuringAnOutageAndWarnsOnce) {
  const RateLimitConfig cfg{"", 6000, 1000, 1, 3, true};
  Limiter local(cfg, log::Logger::Discard());
  // Long enough for a loaded sanitizer run to get its replies in time, short
  // enough to tell a time-out from a hang.
  RedisLimiter::Options opts;
  opts.timeout = milliseconds(25);
  auto shared = RedisLimiter::Create(server_.url(), local, logger_, opts).value();
  RunOn([&]() -> http::Task<void> {
    // Opening the connection may take longer than the time-out on a busy
    // machine; those requests are decided locally without an outage.
    bool warm = false;
    for (int i = 0; i < 200 && !warm; ++i) {
      warm = (co_await shared->Take(cfg, "warm", "w")).ok();
      if (!warm) {
        co_await Sleep(milliseconds(5));
      }
    }
    EXPECT_TRUE(warm);
    EXPECT_FALSE(shared->degraded());
    EXPECT_EQ(lines_.Count("rate limit: Redis unavailable"), 0u);
    // Shared buckets: user "a" gets its 3, the local buckets stay untouched.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(co_await shared->Allow("t", "a"), i < 3);
    }
    EXPECT_EQ(local.BucketCount(), 0u);

    server_.Stop();
    // Local buckets decide now: "b" gets 3 of 5, each answer at once.
    int allowed = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      allowed += co_await shared->Allow("t", "b");
      EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(100));
    }
    EXPECT_EQ(allowed, 3);
    EXPECT_TRUE(shared->degraded());
    EXPECT_EQ(lines_.Count("rate limit: Redis unavailable"), 1u);

    // A server that accepts but never answers costs a request the time-out.
    EXPECT_TRUE(server_.Start().ok());
    bool back = false;
    for (int i = 0; i < 200 && !back; ++i) {
      co_await shared->Allow("t", "c");
      back = !shared->degraded();
      if (!back) {
        co_await Sleep(milliseconds(5));
      }
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(lines_.Count("rate limit: Redis available again"), 1u);
    server_.Pause();
    const auto start = std::chrono::steady_clock::now();
    co_await shared->Allow("t", "d");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(250));
    server_.Resume();
    EXPECT_EQ(lines_.Count("rate limit: Redis unavailable"), 2u);
  });
}

TEST_F(RedisLimiterTest, ATenantWithoutLimitsNeverReachesRedis) {
  Limiter local({"", 1, 1, 1, 1, true}, log::Logger::Discard());
  local.SetConfig({"free", 1, 1, 1, 1, false});
  auto shared = RedisLimiter::Create(server_.url(), local, logger_).value();
  server_.Stop();
  RunOn([&]() -> http::Task<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(co_await shared->Allow("free", "u"));
    }
  });
  EXPECT_FALSE(shared->degraded());
  EXPECT_EQ(local.BucketCount(), 0u);
}

}  // namespace
}  // namespace ostrane::ratelimit
