#include "internal/routing/cache.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/routing/engine.h"
#include "internal/routing/store.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::routing {

// Reaches the private refresh step, which the background task runs once per ttl.
struct RuleCachePeer {
  static void RefreshAll(RuleCache& c) { c.refreshAll(); }
};

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

using platform::http::Await;

// Serves ListActive from a per-tenant table; counts the calls.
class FakeStore : public RuleStore {
 public:
  std::map<std::string, std::vector<RoutingRule>> rules;
  Error fail;
  std::map<std::string, int> lists;

  Task<Result<std::vector<RoutingRule>>> ListActive(Context&, std::string tenant) override {
    lists[tenant]++;
    if (!fail.ok()) {
      co_return fail;
    }
    co_return rules[tenant];
  }
  Task<Result<RoutingRule>> Create(Context&, RoutingRule) override { co_return Error("unused"); }
  Task<Error> Delete(Context&, std::string, std::string) override { co_return Error("unused"); }
  Task<Result<RoutingRule>> Get(Context&, std::string, std::string) override {
    co_return Error("unused");
  }
  Task<Result<RoutingRule>> Update(Context&, RoutingRule) override { co_return Error("unused"); }
};

RoutingRule Rule(std::string id, int64_t priority, std::optional<std::vector<Condition>> conds,
                 std::string provider) {
  RoutingRule r;
  r.ID = std::move(id);
  r.TenantID = "t-1";
  r.Name = "rule " + r.ID;
  r.Priority = priority;
  r.IsEnabled = true;
  r.Conditions = std::move(conds);
  r.Action.Provider = std::move(provider);
  return r;
}

class RuleCacheTest : public ::testing::Test {
 protected:
  RuleCacheTest() { store_->rules["t-1"] = {Rule("a", 10, std::nullopt, "openai")}; }

  std::unique_ptr<RuleCache> Cache(std::chrono::nanoseconds ttl = seconds(30)) {
    return std::make_unique<RuleCache>(store_, ttl, platform::log::Logger::Discard(),
                                       [this] { return now_; });
  }
  size_t Count(RuleCache& c, std::string_view tenant) {
    auto r = Await(c.Get(ctx_, tenant));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? (*r)->size() : 0;
  }

  Context ctx_;
  steady_clock::time_point now_ = steady_clock::time_point(seconds(1000));
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
};

TEST_F(RuleCacheTest, ServesWithinTTLAndReloadsAfter) {
  auto c = Cache();
  EXPECT_EQ(Count(*c, "t-1"), 1u);
  store_->rules["t-1"].push_back(Rule("b", 20, std::nullopt, "ollama"));
  now_ += seconds(29);
  EXPECT_EQ(Count(*c, "t-1"), 1u);  // still the cached list
  EXPECT_EQ(store_->lists["t-1"], 1);
  now_ += seconds(1);  // exactly one ttl old: stale
  EXPECT_EQ(Count(*c, "t-1"), 2u);
  EXPECT_EQ(store_->lists["t-1"], 2);
}

TEST_F(RuleCacheTest, NonPositiveTTLBecomesThirtySeconds) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-seconds(5))}) {
    auto c = Cache(ttl);
    EXPECT_EQ(c->ttl(), seconds(30));
  }
}

TEST_F(RuleCacheTest, EmptyTenantIsCachedToo) {
  auto c = Cache();
  EXPECT_EQ(Count(*c, "t-empty"), 0u);
  EXPECT_EQ(Count(*c, "t-empty"), 0u);
  EXPECT_EQ(store_->lists["t-empty"], 1);
}

TEST_F(RuleCacheTest, InvalidateReloadsOnlyThatTenant) {
  auto c = Cache();
  Count(*c, "t-1");
  Count(*c, "t-2");
  store_->rules["t-1"].push_back(Rule("b", 20, std::nullopt, "ollama"));
  c->Invalidate("t-1");
  c->Invalidate("t-unknown");  // no entry: nothing happens
  EXPECT_EQ(Count(*c, "t-1"), 2u);
  Count(*c, "t-2");
  EXPECT_EQ(store_->lists["t-1"], 2);
  EXPECT_EQ(store_->lists["t-2"], 1);
}

TEST_F(RuleCacheTest, FailingStoreKeepsTheOldEntryAndCachesNothing) {
  auto c = Cache();
  Count(*c, "t-1");
  store_->fail = Error("routing_rules list: connection refused");
  // Fresh entry: served without asking the store.
  EXPECT_TRUE(Await(c->Get(ctx_, "t-1")).ok());
  // A failed refresh leaves the entry as it was...
  RuleCachePeer::RefreshAll(*c);
  EXPECT_EQ(store_->lists["t-1"], 2);
  EXPECT_EQ(Count(*c, "t-1"), 1u);
  // ...until it is a ttl old; then every request tries the store again.
  now_ += seconds(30);
  for (int i = 0; i < 2; ++i) {
    auto r = Await(c->Get(ctx_, "t-1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "routing_rules list: connection refused");
  }
  EXPECT_EQ(store_->lists["t-1"], 4);
  // A tenant never loaded gets the error and no entry.
  EXPECT_FALSE(Await(c->Get(ctx_, "t-2")).ok());
  store_->fail = Error();
  EXPECT_EQ(Count(*c, "t-2"), 0u);
  EXPECT_EQ(store_->lists["t-2"], 2);
}

TEST_F(RuleCacheTest, RefreshReloadsCachedTenantsButNotInvalidatedOnes) {
  auto c = Cache();
  Count(*c, "t-1");
  Count(*c, "t-2");
  c->Invalidate("t-2");
  store_->rules["t-1"].push_back(Rule("b", 20, std::nullopt, "ollama"));
  RuleCachePeer::RefreshAll(*c);
  EXPECT_EQ(store_->lists["t-1"], 2);
  EXPECT_EQ(store_->lists["t-2"], 1);
  // The refreshed entry is fresh again: served from memory for another ttl.
  now_ += seconds(29);
  EXPECT_EQ(Count(*c, "t-1"), 2u);
  EXPECT_EQ(store_->lists["t-1"], 2);
}

TEST_F(RuleCacheTest, StartStop) {
  auto c = Cache(seconds(3600));
  c->Start();
  c->Stop();
  c->Stop();  // idempotent
  // After Stop, Get still loads on demand.
  EXPECT_EQ(Count(*c, "t-1"), 1u);
}

// The engine: first matching rule in the store's (priority) order.
TEST_F(RuleCacheTest, EngineFirstMatchInPriorityOrder) {
  store_->rules["t-1"] = {
      Rule("p10", 10, std::vector<Condition>{Condition("user.department", "eq", "rh")}, "ollama"),
      Rule("p20", 20, std::vector<Condition>{Condition("user.department", "matches", "r")},
           "mistral"),
      Rule("p9999", 9999, std::vector<Condition>{}, "openai"),
  };
  auto cache = std::shared_ptr<RuleCache>(Cache());
  auto engine = New(cache, platform::log::Logger::Discard());
  EXPECT_EQ(engine->Cache(), cache);
  struct Case {
    const char* dept;
    const char* want;
  };
  for (const Case& c : {Case{"rh", "ollama"}, Case{"rd", "mistral"}, Case{"it", "openai"}}) {
    RoutingContext rc;
    rc.TenantID = "t-1";
    rc.Department = c.dept;
    auto r = Await(engine->Evaluate(ctx_, rc));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value()) << c.dept;
    EXPECT_EQ((*r)->Provider, c.want) << c.dept;
  }
  // A tenant without rules: no match, no error.
  RoutingContext other;
  other.TenantID = "t-2";
  auto none = Await(engine->Evaluate(ctx_, other));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A store failure is the engine's error.
  store_->fail = Error("routing_rules list: boom");
  other.TenantID = "t-3";
  auto failed = Await(engine->Evaluate(ctx_, other));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "routing_rules list: boom");
}

}  // namespace
}  // namespace ostrane::routing
