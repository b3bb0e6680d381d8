/*
 * Checks the token arithmetic on its own, then the two-level limiter on a hand-moved clock, under
 * real threads, and in its JSON form. LimiterTest injects a clock that reads now_, so refill
 * happens only when a test calls Advance and limits can be checked to the millisecond. Allow
 * returns just a bool, so the captured log output is what tells a tenant refusal from a user
 * refusal.
 */
#include "internal/ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/ratelimit/bucket.h"
#include "platform/log/log.h"

namespace ostrane::ratelimit {
namespace {

namespace log = platform::log;
using Time = TokenBucket::Clock::time_point;
using std::chrono::milliseconds;

// Each case plays its steps on one bucket, with at_ms counted from the bucket's creation. At 100
// per minute a token takes 600 ms, so 599 fails and 600 succeeds. After the backward step the
// bucket still refills from 10000, so at 60 per minute the next token arrives at 11000, not 6000.
TEST(TokenBucketTest, Arithmetic) {
  struct Step {
    int64_t at_ms;
    bool want;
  };
  struct Case {
    const char* name;
    int64_t per_minute;
    int64_t burst;
    std::vector<Step> steps;
  } cases[] = {
      {"starts full", 60, 3, {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"100 per minute refills one token per 0.6 s",
       100,
       1,
       {{0, true}, {0, false}, {599, false}, {600, true}, {600, false}, {1200, true}}},
      {"refill stops at capacity",
       60,
       2,
       {{0, true}, {0, true}, {10000, true}, {10000, true}, {10000, false}}},
      {"a failed take removes nothing", 60, 1, {{0, true}, {500, false}, {1000, true}}},
      {"fractional rate", 1000, 1, {{0, true}, {59, false}, {60, true}}},
      {"zero and negative limits count as 1",
       0,
       -5,
       {{0, true}, {0, false}, {59999, false}, {60000, true}}},
      {"a clock stepping back adds nothing",
       60,
       1,
       {{10000, true}, {5000, false}, {10999, false}, {11000, true}}},
  };
  for (const auto& c : cases) {
    const Time t0{};
    TokenBucket b = TokenBucket::FromLimits(c.per_minute, c.burst, t0);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(b.Take(t0 + milliseconds(c.steps[i].at_ms)), c.steps[i].want)
          << c.name << ", step " << i << " at " << c.steps[i].at_ms << " ms";
    }
  }
}

RateLimitConfig Defaults() { return {"", 1000, 200, 100, 20, true}; }

class LimiterTest : public ::testing::Test {
 protected:
  LimiterTest()
      : logger_(log::Level::kDebug, log::Format::kJSON, sink_.sink()),
        limiter_(Defaults(), logger_, [this] { return now_; }) {}

  void Advance(int64_t ms) { now_ += milliseconds(ms); }
  int AllowN(const std::string& tenant, const std::string& user, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      ok += limiter_.Allow(tenant, user) ? 1 : 0;
    }
    return ok;
  }

  // Declaration order matters: logger_ is built from sink_, and limiter_ keeps a reference to
  // logger_, so each must be constructed after, and destroyed before, what it uses.
  Time now_{};
  log::CapturingSink sink_;
  log::Logger logger_;
  Limiter limiter_;
};

TEST_F(LimiterTest, DefaultsGiveOneUserABurstOf20ThenOnePer600ms) {
  EXPECT_EQ(AllowN("t1", "u1", 20), 20);
  EXPECT_FALSE(limiter_.Allow("t1", "u1"));
  EXPECT_TRUE(sink_.Contains("\"msg\":\"rate limit: user bucket exceeded\""));
  EXPECT_TRUE(sink_.Contains("\"tenant_id\":\"t1\",\"user_id\":\"u1\""));
  // Another user of the tenant is unaffected.
  EXPECT_TRUE(limiter_.Allow("t1", "u2"));
  // The user rate is 100 per minute, so one token returns 600 ms after the bucket was drained; the
  // tenant's burst of 200 is not reached.
  Advance(599);
  EXPECT_FALSE(limiter_.Allow("t1", "u1"));
  Advance(1);
  EXPECT_TRUE(limiter_.Allow("t1", "u1"));
  EXPECT_FALSE(limiter_.Allow("t1", "u1"));
}

TEST_F(LimiterTest, TenantBucketCapsAllUsers) {
  // Each user spends one of its 20 tokens, so only the tenant's burst of 200 can cause the refusal
  // that follows.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(limiter_.Allow("t1", "user-" + std::to_string(i))) << i;
  }
  EXPECT_FALSE(limiter_.Allow("t1", "user-200"));
  EXPECT_TRUE(
      sink_.Contains("\"msg\":\"rate limit: tenant bucket exceeded\",\"tenant_id\":\"t1\""));
  // Other tenants have their own bucket.
  EXPECT_TRUE(limiter_.Allow("t2", "user-0"));
}

TEST_F(LimiterTest, TokenSpendingAcrossLevels) {
  // A user refusal still spends a tenant token.
  limiter_.SetConfig({"spend", 1, 3, 1, 1, true});
  EXPECT_TRUE(limiter_.Allow("spend", "u1"));   // tenant 3 -> 2
  EXPECT_FALSE(limiter_.Allow("spend", "u1"));  // user empty; tenant 2 -> 1
  EXPECT_TRUE(limiter_.Allow("spend", "u2"));   // tenant 1 -> 0
  EXPECT_FALSE(limiter_.Allow("spend", "u3"));  // tenant empty

  // A tenant refusal leaves the user's bucket alone.
  limiter_.SetConfig({"keep", 60, 1, 1, 2, true});
  EXPECT_TRUE(limiter_.Allow("keep", "u1"));   // tenant 0, user 1
  EXPECT_FALSE(limiter_.Allow("keep", "u1"));  // tenant refuses
  // In 1000 ms the tenant regains its one token at 60 per minute, while the user gains 1/60 of a
  // token. The user's token must therefore be left from before the refusal.
  Advance(1000);
  EXPECT_TRUE(limiter_.Allow("keep", "u1"));  // user still had its token
  Advance(1000);
  EXPECT_FALSE(limiter_.Allow("keep", "u1"));  // now the user bucket is empty
}

TEST_F(LimiterTest, Overrides) {
  // Disabled: never limited, and no bucket is created.
  limiter_.SetConfig({"free", 1, 1, 1, 1, false});
  // With limits of 1, only the disabled flag can let 1000 calls pass; the zero count shows that
  // Allow returns before creating buckets.
  EXPECT_EQ(AllowN("free", "u1", 1000), 1000);
  EXPECT_EQ(limiter_.BucketCount(), 0u);

  // 0/0 means one request, then one per minute.
  limiter_.SetConfig({"zero", 0, 0, 0, 0, true});
  EXPECT_TRUE(limiter_.Allow("zero", "u1"));
  EXPECT_FALSE(limiter_.Allow("zero", "u1"));
  // The token is due exactly 60000 ms after the first request, and the refused attempts in between
  // do not postpone it.
  Advance(59999);
  EXPECT_FALSE(limiter_.Allow("zero", "u1"));
  Advance(1);
  EXPECT_TRUE(limiter_.Allow("zero", "u1"));
}

TEST_F(LimiterTest, SetAndDeleteConfigResetBuckets) {
  limiter_.SetConfig({"t1", 1, 2, 1, 100, true});
  // The user burst of 100 is out of reach, so the tenant burst decides the count.
  EXPECT_EQ(AllowN("t1", "u1", 5), 2);
  // New limits apply at once, with full buckets, even though the old ones
  // were empty.
  limiter_.SetConfig({"t1", 1, 5, 1, 100, true});
  EXPECT_EQ(AllowN("t1", "u1", 10), 5);
  // Back on the defaults: full default buckets (user burst 20).
  limiter_.DeleteConfig("t1");
  EXPECT_EQ(AllowN("t1", "u1", 30), 20);
  // Only the named tenant is reset; IDs containing ':' stay apart.
  EXPECT_EQ(AllowN("a:b", "c", 30), 20);
  // Both pairs would read a:b:c if joined with a colon, yet each gets its full 20.
  EXPECT_EQ(AllowN("a", "b:c", 30), 20);
  limiter_.SetConfig({"a", 1000, 200, 100, 20, true});
  EXPECT_FALSE(limiter_.Allow("a:b", "c"));
  EXPECT_TRUE(limiter_.Allow("a", "b:c"));
}

TEST_F(LimiterTest, ConfigForAndListConfigs) {
  EXPECT_TRUE(limiter_.ListConfigs().empty());
  RateLimitConfig want = Defaults();
  want.TenantID = "t9";
  EXPECT_EQ(limiter_.configFor("t9"), want);

  RateLimitConfig o1{"t1", 10, 20, 30, 40, true}, o2{"t2", 1, 2, 3, 4, false};
  limiter_.SetConfig(o1);
  limiter_.SetConfig(o2);
  EXPECT_EQ(limiter_.configFor("t1"), o1);
  auto list = limiter_.ListConfigs();
  // ListConfigs follows hash-map order, so the result is sorted before comparing.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.TenantID < b.TenantID; });
  EXPECT_EQ(list, (std::vector<RateLimitConfig>{o1, o2}));
  limiter_.DeleteConfig("t1");
  limiter_.DeleteConfig("never-set");
  EXPECT_EQ(limiter_.ListConfigs(), std::vector<RateLimitConfig>{o2});
  want.TenantID = "t1";
  EXPECT_EQ(limiter_.configFor("t1"), want);
}

TEST(LimiterConcurrencyTest, ManyThreadsNeverExceedTheTenantBucket) {
  const Time frozen{};
  // The 16 threads make 800 calls, 200 for each of 4 users, which stays below the user burst of
  // 1000. The frozen clock refills nothing, so exactly the tenant's 200 tokens can be granted; a
  // lost update would let more through.
  Limiter limiter({"", 1, 200, 1, 1000, true}, log::Logger::Discard(), [&] { return frozen; });
  std::atomic<int> allowed{0};
  std::atomic<bool> stop{false};
  // An admin thread keeps reading and writing other tenants' overrides.
  std::thread admin([&] {
    for (int i = 0; !stop; ++i) {
      // Touches only other-0 to other-3: setting an override for t1 would reset its bucket and
      // break the exact count.
      limiter.SetConfig({"other-" + std::to_string(i % 4), 5, 5, 5, 5, true});
      (void)limiter.ListConfigs();
      (void)limiter.configFor("t1");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "u" + std::to_string(t % 4);
      for (int i = 0; i < 50; ++i) {
        allowed += limiter.Allow("t1", user) ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Set only after the workers have joined, so the admin thread keeps running while they do.
  stop = true;
  admin.join();
  EXPECT_EQ(allowed.load(), 200);
}

TEST(RateLimitConfigTest, JSONUsesFieldNames) {
  std::string out;
  // Limits are written as stored, so 0 and -1 appear unchanged although the buckets count them as
  // 1; the angle brackets in the ID come out as unicode escapes.
  AppendConfigJSON(out, {"t<1>", 1000, 200, 0, -1, true});
  EXPECT_EQ(out,
            "{\"TenantID\":\"t\\u003c1\\u003e\",\"RequestsPerMin\":1000,\"BurstSize\":200,"
            "\"UserRPM\":0,\"UserBurst\":-1,\"IsEnabled\":true}");
}

}  // namespace
}  // namespace ostrane::ratelimit
