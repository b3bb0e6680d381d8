/*
 * Runs several replicas in one process against a real PostgreSQL database and checks that a change
 * announced by one reaches the others. Each Replica joins a limiter, a store and a notifier whose
 * handlers note an event when they finish; tests wait for those events and then read the limiter.
 * The database tests need a configured database and are skipped without one, while the encoding
 * test runs anywhere.
 */
#include "internal/cluster/pg_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/store.h"
#include "internal/ratelimit/sync.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::cluster {
namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace pg = platform::pg;
using ratelimit::Limiter;
using ratelimit::RateLimitConfig;
using std::chrono::seconds;

template <class T>
T Await(http::Task<T> task) {
  std::optional<T> out;
  // The task and the result slot are passed as parameters, not captured: a coroutine keeps its
  // parameters in its own frame, but captures live in the lambda object.
  http::RunTask([](http::Task<T> t, std::optional<T>& out) -> http::Task<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

void Await(http::Task<void> task) { http::RunTask(std::move(task)); }

// Counts events and lets the test wait for the next one (real I/O, so a
// wait with a generous bound, never a fixed sleep).
class Events {
 public:
  void Note() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Here n is the total since construction, not the number still to come, so an event noted before
  // the call counts at once. Returns false when the limit passes first.
  bool WaitFor(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// One replica: its limiter, its store and its notifier, wired as assembly
// wires them.
struct Replica {
  Replica(const std::string& url, std::shared_ptr<pg::Pool> pool, const std::string& channel)
      : limiter({"", 1000, 200, 100, 20, true}, log::Logger::Discard()),
        store(pool, log::Logger::Discard()) {
    ChangeHandlers h;
    h.rate_limit = [this](std::string tenant) -> http::Task<void> {
      (void)co_await ratelimit::ApplyStoredOverride(store, limiter, std::move(tenant),
                                                    log::Logger::Discard());
      // Noted only after the override has been applied, so a test that waited for it can read the
      // limiter.
      applied.Note();
    };
    h.routing_policies = [this](std::string tenant) {
      if (tenant == "tenant-x") {
        routing.Note();
      }
    };
    h.flags = [this] { flags.Note(); };
    h.resync = [this]() -> http::Task<void> {
      (void)co_await ratelimit::ReloadOverrides(store, limiter, log::Logger::Discard());
      resynced.Note();
    };
    notifier = std::make_unique<PgChangeNotifier>(url, pool, std::move(h), log::Logger::Discard(),
                                                  channel);
    notifier->Start();
  }

  Limiter limiter;
  ratelimit::Store store;
  Events applied, routing, resynced, flags;
  // Declared last and so destroyed first: listening stops while the limiter, store and events used
  // by the handlers still exist.
  std::unique_ptr<PgChangeNotifier> notifier;
};

class PgNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (pg::TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
    // Notifications are database-wide: a channel per test keeps parallel
    // test binaries apart.
    channel_ = "it_" + schema_->name();
  }

  std::unique_ptr<pg::TestSchema> schema_;
  std::shared_ptr<pg::Pool> pool_;
  std::string channel_;
};

TEST(ChangeEncodingTest, PayloadsNameKindTenantAndOrigin) {
  // The quote in the tenant id must come out escaped, or the payload would not be valid JSON.
  EXPECT_EQ(EncodeChange(Change::RateLimit("t\"1"), "abc"),
            R"({"kind":"rate_limit","tenant_id":"t\"1","origin":"abc"})");
  EXPECT_EQ(EncodeChange(Change::RoutingPolicies("t"), "abc"),
            R"({"kind":"routing_policies","tenant_id":"t","origin":"abc"})");
}

TEST_F(PgNotifierTest, AChangeOnOneReplicaIsAppliedByTheOthersButNotByItself) {
  Replica a(schema_->url(), pool_, channel_), b(schema_->url(), pool_, channel_),
      c(schema_->url(), pool_, channel_);
  // PostgreSQL delivers a notification only to sessions already listening. The first resync shows
  // that a replica is connected, so nothing may be published before it.
  ASSERT_TRUE(a.resynced.WaitFor(1) && b.resynced.WaitFor(1) && c.resynced.WaitFor(1));

  // What the admin endpoint does: write, apply locally, announce.
  Context ctx;
  const RateLimitConfig cfg{"tenant-x", 60, 5, 6, 2, true};
  ASSERT_TRUE(Await(a.store.Upsert(ctx, cfg)).ok());
  a.limiter.SetConfig(cfg);
  Await(a.notifier->Publish(Change::RateLimit("tenant-x")));
  ASSERT_TRUE(b.applied.WaitFor(1) && c.applied.WaitFor(1));
  EXPECT_EQ(b.limiter.configFor("tenant-x"), cfg);
  EXPECT_EQ(c.limiter.configFor("tenant-x"), cfg);

  ASSERT_TRUE(Await(a.store.Delete(ctx, "tenant-x")).ok());
  a.limiter.DeleteConfig("tenant-x");
  // A removal is announced just like an update: receivers read the store again, find no override
  // and drop theirs.
  Await(a.notifier->Publish(Change::RateLimit("tenant-x")));
  Await(a.notifier->Publish(Change::RoutingPolicies("tenant-x")));
  // Totals, so 2 means the update and the removal.
  ASSERT_TRUE(b.applied.WaitFor(2) && c.applied.WaitFor(2));
  EXPECT_TRUE(b.limiter.ListConfigs().empty());
  EXPECT_TRUE(c.limiter.ListConfigs().empty());
  ASSERT_TRUE(b.routing.WaitFor(1) && c.routing.WaitFor(1));

  // The announcer ignores its own messages; foreign payloads are ignored.
  auto junk =
      Await(pool_->Query("SELECT pg_notify($1, $2)", {pg::Text(channel_), pg::Text("not json")}));
  ASSERT_TRUE(junk.ok());
  Await(b.notifier->Publish(Change::RoutingPolicies("tenant-x")));
  // Notifications arrive in the order they were committed. Once a has handled this one from b, it
  // has already passed over its own earlier messages and the junk, so the zero count below is
  // conclusive without a further wait.
  ASSERT_TRUE(a.routing.WaitFor(1));
  EXPECT_EQ(a.applied.count(), 0);
  EXPECT_EQ(b.routing.count(), 1);
}

// The database announces every change to the flags table itself, whoever
// makes it; every replica hears it, the one that made it too.
TEST_F(PgNotifierTest, EveryChangeToTheFlagsTableIsAnnouncedByTheDatabase) {
  Replica a(schema_->url(), pool_, channel_);
  ASSERT_TRUE(a.resynced.WaitFor(1));
  // The payload has neither tenant nor origin, yet it must reach the flags handler.
  auto sent = Await(pool_->Query("SELECT pg_notify($1, $2)",
                                 {pg::Text(channel_), pg::Text(R"({"kind":"feature_flags"})")}));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  ASSERT_TRUE(a.flags.WaitFor(1));

  // The trigger, on the service's own channel.
  Replica b(schema_->url(), pool_, kChannel);
  ASSERT_TRUE(b.resynced.WaitFor(1));
  for (const char* sql :
       {"INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('t', 'pii_enabled', true)",
        "UPDATE feature_flags SET is_enabled = false WHERE tenant_id = 't'",
        "DELETE FROM feature_flags WHERE tenant_id = 't'"}) {
    SCOPED_TRACE(sql);
    // The count is cumulative, so each statement is expected to raise it by at least one from
    // here.
    const int before = b.flags.count();
    auto r = Await(pool_->Query(sql, {}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(b.flags.WaitFor(before + 1));
  }
  // Flag messages must not run the rate-limit handler.
  EXPECT_EQ(a.applied.count(), 0);
}

TEST_F(PgNotifierTest, AReplicaThatLostItsConnectionReloadsOnReconnect) {
  Replica b(schema_->url(), pool_, channel_);
  ASSERT_TRUE(b.resynced.WaitFor(1));
  // Set in memory only, with no row in the store, so a reload has to remove it.
  b.limiter.SetConfig({"gone", 1, 1, 1, 1, true});  // deleted while away

  // Cut the listening connection; while it is down an override changes
  // without anybody hearing of it.
  auto cut =
      Await(pool_->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = $1",
                         {pg::Text("LISTEN \"" + channel_ + "\"")}));
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  // The listening session is found by the text of its last statement, LISTEN with this test's
  // channel. One row means exactly that connection was matched.
  ASSERT_EQ(cut->rows.size(), 1u);
  Context ctx;
  const RateLimitConfig cfg{"missed", 10, 10, 10, 10, false};
  // Written to the store with no Publish, so only the reload can bring it in.
  ASSERT_TRUE(Await(b.store.Upsert(ctx, cfg)).ok());

  // The first resync came from the initial connection; the second one follows the reconnect.
  ASSERT_TRUE(b.resynced.WaitFor(2));
  // Comparing the whole list checks both halves: "missed" was added and "gone" was dropped.
  EXPECT_EQ(b.limiter.ListConfigs(), std::vector<RateLimitConfig>{cfg});
}

TEST_F(PgNotifierTest, ReloadingTheSameOverridesKeepsTheBuckets) {
  Limiter limiter({"", 1000, 200, 100, 2, true}, log::Logger::Discard());
  ratelimit::Store store(pool_, log::Logger::Discard());
  Context ctx;
  const RateLimitConfig cfg{"kept", 1000, 200, 1, 2, true};
  ASSERT_TRUE(Await(store.Upsert(ctx, cfg)).ok());
  limiter.SetConfig(cfg);
  // These two calls use up the user's bucket. If either reload below replaced it, the last call
  // would be admitted.
  EXPECT_TRUE(limiter.Allow("kept", "u"));
  EXPECT_TRUE(limiter.Allow("kept", "u"));
  // Both ways of applying stored overrides are tried, the full reload and the single tenant, and
  // each finds the override already in force.
  EXPECT_TRUE(Await(ratelimit::ReloadOverrides(store, limiter, log::Logger::Discard())).ok());
  EXPECT_TRUE(
      Await(ratelimit::ApplyStoredOverride(store, limiter, "kept", log::Logger::Discard())).ok());
  // Same override: the user's bucket was not reset.
  EXPECT_FALSE(limiter.Allow("kept", "u"));
}

}  // namespace
}  // namespace ostrane::cluster
