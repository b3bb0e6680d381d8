/*
 * Runs the store against a real PostgreSQL database: the round trip of a config through each
 * operation, the start-up load into a limiter, and the error texts when a row is unreadable or the
 * table is gone. Each test gets its own schema from the fixture, so it may alter or drop the table
 * freely. Await drives the store's coroutines to their end from plain test code.
 */
#include "internal/ratelimit/store.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::ratelimit {
namespace {

namespace log = platform::log;
namespace pg = platform::pg;

// Runs a store coroutine and hands back its result. The lambda takes the task and the slot as
// parameters, not captures: parameters live in the coroutine frame, while captures would die with
// the temporary closure. The optional spares T a default constructor; it must be filled by the
// time RunTask returns.
template <class T>
T Await(Task<T> task) {
  std::optional<T> out;
  platform::http::RunTask([](Task<T> t, std::optional<T>& out) -> Task<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

class StoreTest : public ::testing::Test {
 protected:
  // Without a configured database each test is skipped, not failed.
  void SetUp() override {
    if (pg::TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
    store_ = std::make_unique<Store>(pool_, log::Logger::Discard());
  }

  Context ctx_;
  // Declared before the pool and the store, so it is destroyed after them.
  std::unique_ptr<pg::TestSchema> schema_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, UpsertGetListDelete) {
  EXPECT_TRUE(Await(store_->Get(ctx_, "t1")).error().Is(ErrNotFound));
  EXPECT_TRUE(Await(store_->Delete(ctx_, "t1")).Is(ErrNotFound));

  // Four different numbers, so that two swapped columns would show in the comparison.
  RateLimitConfig b{"tenant-b", 10, 20, 30, 40, true};
  RateLimitConfig a{"tenant-a", 0, -1, 0, 0, false};  // stored as given
  // Inserted b before a, so that the list below proves the ordering by tenant and not by
  // insertion.
  for (const auto& cfg : {b, a}) {
    auto stored = Await(store_->Upsert(ctx_, cfg));
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(*stored, cfg);
  }
  // An existing tenant gets all five values replaced.
  RateLimitConfig b2{"tenant-b", 1, 2, 3, 4, false};
  auto replaced = Await(store_->Upsert(ctx_, b2));
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(*replaced, b2);
  auto got = Await(store_->Get(ctx_, "tenant-b"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, b2);

  auto list = Await(store_->List(ctx_));
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(*list, (std::vector<RateLimitConfig>{a, b2}));

  EXPECT_TRUE(Await(store_->Delete(ctx_, "tenant-a")).ok());
  EXPECT_TRUE(Await(store_->Get(ctx_, "tenant-a")).error().Is(ErrNotFound));
  EXPECT_TRUE(Await(store_->Delete(ctx_, "tenant-a")).Is(ErrNotFound));
}

// The cases share one table and nothing is deleted between them, so the empty one must come first.
// Each case loads into a new limiter.
TEST_F(StoreTest, LoadOverridesAppliesRowsAndLogsCount) {
  struct Case {
    const char* name;
    std::vector<RateLimitConfig> rows;
    const char* want_log;
  } cases[] = {
      {"empty table", {}, "\"msg\":\"rate limit overrides loaded\",\"count\":0"},
      {"two rows",
       {{"t1", 5, 5, 5, 5, true}, {"t2", 1, 1, 1, 1, false}},
       "\"msg\":\"rate limit overrides loaded\",\"count\":2"},
  };
  for (const auto& c : cases) {
    for (const auto& cfg : c.rows) {
      ASSERT_TRUE(Await(store_->Upsert(ctx_, cfg)).ok()) << c.name;
    }
    log::CapturingSink sink;
    log::Logger logger(log::Level::kDebug, log::Format::kJSON, sink.sink());
    Limiter limiter({"", 1000, 200, 100, 20, true}, logger);
    LoadOverrides(*store_, limiter, logger);
    EXPECT_TRUE(sink.Contains(c.want_log)) << c.name;
    auto got = limiter.ListConfigs();
    // Sorted so that the check does not depend on the order in which the limiter lists its
    // configs; the expected rows are written in tenant order.
    std::sort(got.begin(), got.end(),
              [](const auto& x, const auto& y) { return x.TenantID < y.TenantID; });
    EXPECT_EQ(got, c.rows) << c.name;
  }
}

TEST_F(StoreTest, FailuresCarryTheirPrefix) {
  // A row the store cannot read.
  ASSERT_TRUE(
      pool_->Exec("ALTER TABLE rate_limit_configs ALTER COLUMN user_rpm DROP NOT NULL", {}).ok());
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO rate_limit_configs (tenant_id, requests_per_min,"
                         " burst_size, user_rpm, user_burst) VALUES ('bad', 1, 1, NULL, 1)",
                         {})
                  .ok());
  auto scan = Await(store_->List(ctx_));
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.error().message().rfind("ratelimit: scan: ", 0), 0u) << scan.error().message();
  // The same bad row gets another prefix here, since Get wraps scan errors as its own.
  EXPECT_EQ(Await(store_->Get(ctx_, "bad")).error().message().rfind("ratelimit: get: ", 0), 0u);

  ASSERT_TRUE(pool_->Exec("DROP TABLE rate_limit_configs", {}).ok());
  // The four calls run while this array is built, after the table was dropped, so each entry holds
  // the error of a failed query.
  struct Case {
    const char* op;
    Error err;
    const char* prefix;
  } cases[] = {
      {"List", Await(store_->List(ctx_)).error(), "ratelimit: list: "},
      {"Get", Await(store_->Get(ctx_, "t1")).error(), "ratelimit: get: "},
      {"Upsert", Await(store_->Upsert(ctx_, {"t1", 1, 1, 1, 1, true})).error(),
       "ratelimit: upsert: "},
      {"Delete", Await(store_->Delete(ctx_, "t1")), "ratelimit: delete: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err.ok()) << c.op;
    EXPECT_EQ(c.err.message().rfind(c.prefix, 0), 0u) << c.op << ": " << c.err.message();
    EXPECT_NE(c.err.message().find("does not exist"), std::string::npos) << c.err.message();
    // A missing table must not pass for a missing row, or a caller would take a broken database
    // for a tenant without an override.
    EXPECT_FALSE(c.err.Is(ErrNotFound)) << c.op;
  }

  // A failed load keeps the defaults and says so.
  log::CapturingSink sink;
  log::Logger logger(log::Level::kDebug, log::Format::kJSON, sink.sink());
  Limiter limiter({"", 1000, 200, 100, 20, true}, logger);
  LoadOverrides(*store_, limiter, logger);
  EXPECT_TRUE(sink.Contains("\"level\":\"warn\""));
  EXPECT_TRUE(sink.Contains(
      "\"msg\":\"failed to load rate limit overrides\",\"error\":\"ratelimit: list: "));
  EXPECT_FALSE(sink.Contains("rate limit overrides loaded"));
  // The limiter holds no override after the failed load, so its defaults apply to every tenant.
  EXPECT_TRUE(limiter.ListConfigs().empty());
}

}  // namespace
}  // namespace ostrane::ratelimit
