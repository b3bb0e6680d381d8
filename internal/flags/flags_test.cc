/*
 * Checks that the memory and Postgres stores give the same answers, then what is particular to
 * each, then the JSON form of a flag. The fixture builds the store chosen by the test parameter,
 * and its helpers run one store task to its end and turn the outcome into a plain value. The
 * fixture's clock drives timestamps in the memory store only; Postgres stamps rows itself.
 * Postgres cases are skipped when no database URL is configured.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "internal/flags/mem_store.h"
#include "internal/flags/pg_store.h"
#include "platform/http/testing.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::flags {
namespace {

using std::chrono::system_clock;

// Turns a coroutine result into a plain return value. An outer Task<void> awaits `task` and puts
// its value in `out`; the dereference at the end needs that coroutine to have finished when
// RunTask returns.
template <class T>
T Await(Task<T> task) {
  std::optional<T> out;
  // The lambda captures nothing and takes the task and `out` as parameters. Parameters are kept in
  // the coroutine frame, while captures would live in the temporary lambda object and could be
  // gone when the coroutine resumes.
  platform::http::RunTask([](Task<T> t, std::optional<T>& out) -> Task<void> {
    out.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

// Both stores are run through the same behaviour table.
enum class Backend { kMemory, kPostgres };

class FlagStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kMemory) {
      // The clock reads now_ through `this` at each call, so moving now_ forward later changes the
      // stamps of later writes.
      store_ = std::make_unique<MemFlagStore>([this] { return now_; });
      return;
    }
    if (platform::pg::TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = platform::pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
    store_ = std::make_unique<PgFlagStore>(pool_);
  }

  // A failed lookup fails the test and counts as off. EXPECT_TRUE does not stop the function, so
  // the value is read only after a second r.ok() check.
  bool On(const std::string& tenant, const std::string& name) {
    auto r = Await(store_->IsEnabled(ctx_, tenant, name));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  }
  FeatureFlag Set(const std::string& tenant, const std::string& name, bool on) {
    // Moves the clock before each write, so in the memory store an update gets a strictly later
    // UpdatedAt than the write before it.
    now_ += std::chrono::seconds(1);
    auto r = Await(store_->Set(ctx_, tenant, name, on));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : FeatureFlag{};
  }
  // Renders each listed flag as "tenant/name=on" or "tenant/name=off". A global flag has an empty
  // tenant and so starts with "/", as in "/zero_retention=off".
  std::vector<std::string> Listed(const std::string& tenant) {
    auto r = Await(store_->List(ctx_, tenant));
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> out;
    for (const auto& f : r.ok() ? *r : std::vector<FeatureFlag>{}) {
      out.push_back(f.TenantID + "/" + f.Name + "=" + (f.IsEnabled ? "on" : "off"));
    }
    // The database orders by name; memory has no order.
    if (GetParam() == Backend::kMemory) {
      // Compares from the first "/" on, which leaves the tenant out: "t1/routing_enabled=on" is
      // compared as "/routing_enabled=on". This gives the by-name order that the Postgres query
      // returns.
      std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('/')) < b.substr(b.find('/'));
      });
    }
    return out;
  }

  Context ctx_;
  // 2026-01-05T09:30:00Z, as a fixed start so that runs are repeatable.
  system_clock::time_point now_ = system_clock::time_point(std::chrono::seconds(1767605400));
  // Members are destroyed in reverse order, so store_ and pool_ are released before the schema
  // they work on.
  std::unique_ptr<platform::pg::TestSchema> schema_;
  std::shared_ptr<platform::pg::Pool> pool_;
  std::unique_ptr<FlagStore> store_;
};

TEST_P(FlagStoreTest, TenantFlagWinsOverGlobal) {
  // No rows at all: every flag reads as off, without error.
  EXPECT_FALSE(On("t1", std::string(kPIIEnabled)));
  EXPECT_FALSE(On("", std::string(kRoutingEnabled)));

  // Three rows cover the cases below: a global one, a tenant row that contradicts it, and a row of
  // another tenant with no global counterpart.
  Set("", "pii_enabled", true);
  Set("t1", "pii_enabled", false);
  Set("t2", "billing_enabled", true);
  struct Case {
    const char* tenant;
    const char* flag;
    bool want;
  } cases[] = {
      {"t1", "pii_enabled", false},      // own row wins
      {"t2", "pii_enabled", true},       // global row
      {"", "pii_enabled", true},         // empty tenant reads the global row
      {"t1", "billing_enabled", false},  // another tenant's row does not apply
      {"t2", "billing_enabled", true},  {"t2", "routing_enabled", false},  // nowhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(On(c.tenant, c.flag), c.want) << c.tenant << "/" << c.flag;
  }
}

// The second Set must find the row of the first: same ID and CreatedAt, new value and later
// UpdatedAt. The single listed entry shows that no second row was added.
TEST_P(FlagStoreTest, SetTwiceUpdatesOneFlag) {
  FeatureFlag first = Set("t1", "pii_enabled", true);
  FeatureFlag second = Set("t1", "pii_enabled", false);
  EXPECT_FALSE(first.ID.empty());
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.TenantID, "t1");
  EXPECT_EQ(second.Name, "pii_enabled");
  EXPECT_FALSE(second.IsEnabled);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  // In memory the gap is the one second added by the Set helper; in Postgres it comes from NOW()
  // in the update.
  EXPECT_GT(second.UpdatedAt, first.UpdatedAt);
  EXPECT_EQ(Listed("t1"), std::vector<std::string>{"t1/pii_enabled=off"});

  // Global flags are upserted the same way.
  FeatureFlag g1 = Set("", "zero_retention", true);
  FeatureFlag g2 = Set("", "zero_retention", false);
  EXPECT_EQ(g2.ID, g1.ID);
  EXPECT_EQ(g2.TenantID, "");
  EXPECT_EQ(Listed(""), std::vector<std::string>{"/zero_retention=off"});
}

// Get and Delete match the tenant exactly, unlike IsEnabled, which falls back to the global flag.
// The checks run in order, each relying on the deletes before it.
TEST_P(FlagStoreTest, GetAndDeleteAddressExactlyOneFlag) {
  Set("", "pii_enabled", true);
  Set("t1", "billing_enabled", true);

  auto got = Await(store_->Get(ctx_, "t1", "billing_enabled"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->TenantID, "t1");
  auto global = Await(store_->Get(ctx_, "", "pii_enabled"));
  ASSERT_TRUE(global.ok()) << global.error().message();
  EXPECT_EQ(global->TenantID, "");
  EXPECT_TRUE(global->IsEnabled);
  // No fallback to the global flag.
  EXPECT_TRUE(Await(store_->Get(ctx_, "t1", "pii_enabled")).error().Is(ErrNotFound));
  EXPECT_TRUE(Await(store_->Get(ctx_, "", "billing_enabled")).error().Is(ErrNotFound));

  // A tenant delete never touches the global flag of the same name.
  EXPECT_TRUE(Await(store_->Delete(ctx_, "t1", "pii_enabled")).Is(ErrNotFound));
  // t1 has no row of its own, so this reads the global flag and shows that the failed delete left
  // it in place.
  EXPECT_TRUE(On("t1", "pii_enabled"));
  EXPECT_TRUE(Await(store_->Delete(ctx_, "t1", "billing_enabled")).ok());
  // No global billing_enabled exists, so once t1's row is gone nothing is left to fall back to.
  EXPECT_FALSE(On("t1", "billing_enabled"));
  EXPECT_TRUE(Await(store_->Delete(ctx_, "t1", "billing_enabled")).Is(ErrNotFound));
  EXPECT_TRUE(Await(store_->Delete(ctx_, "", "pii_enabled")).ok());
  // t2 was on only through the global flag, which has just been deleted.
  EXPECT_FALSE(On("t2", "pii_enabled"));
}

TEST_P(FlagStoreTest, ListHasTenantAndGlobalFlagsByName) {
  Set("t1", "routing_enabled", true);
  Set("", "billing_enabled", true);
  Set("t2", "pii_enabled", true);
  Set("t1", "billing_enabled", false);
  Set("", "zero_retention", false);

  std::vector<std::string> t1 = Listed("t1");
  // A name set both ways appears twice; the tie has no defined order.
  ASSERT_EQ(t1.size(), 4u);
  // Only the first two entries share a name, so sorting just them settles the tie and still checks
  // the order of the rest. "/" sorts before "t", which puts the global entry first.
  std::sort(t1.begin(), t1.begin() + 2);
  EXPECT_EQ(t1, (std::vector<std::string>{"/billing_enabled=on", "t1/billing_enabled=off",
                                          "t1/routing_enabled=on", "/zero_retention=off"}));
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"/billing_enabled=on", "/zero_retention=off"}));
  // A tenant without flags of its own sees just the global ones.
  EXPECT_EQ(Listed("t3"), Listed(""));
}

// Joined with ":", both pairs would give "a:b:c", and the second Set would overwrite the first.
TEST_P(FlagStoreTest, SeparatorInsideIDsDoesNotMixFlags) {
  Set("a", "b:c", true);
  Set("a:b", "c", false);
  EXPECT_TRUE(On("a", "b:c"));
  EXPECT_FALSE(On("a:b", "c"));
  EXPECT_FALSE(On("a", "c"));
  EXPECT_EQ(Listed("a"), std::vector<std::string>{"a/b:c=on"});
}

// Runs each FlagStoreTest case once per backend and ends the test name in "Memory" or "Postgres".
INSTANTIATE_TEST_SUITE_P(Stores, FlagStoreTest,
                         ::testing::Values(Backend::kMemory, Backend::kPostgres),
                         [](const auto& info) {
                           return info.param == Backend::kMemory ? "Memory" : "Postgres";
                         });

// The counter behind the IDs moves only when a flag is created: the update between mem-2 and mem-3
// uses no number.
TEST(MemFlagStoreTest, IDsCountCreatedFlagsOnly) {
  auto now = system_clock::time_point(std::chrono::seconds(1767605400));
  MemFlagStore store([&] { return now; });
  EXPECT_EQ(store.SetNow("t1", "pii_enabled", true).ID, "mem-1");
  EXPECT_EQ(store.SetNow("t2", "pii_enabled", true).ID, "mem-2");
  now += std::chrono::seconds(5);
  FeatureFlag updated = store.SetNow("t1", "pii_enabled", false);
  EXPECT_EQ(updated.ID, "mem-1");
  EXPECT_EQ(updated.UpdatedAt - updated.CreatedAt, std::chrono::seconds(5));
  EXPECT_EQ(store.SetNow("", "billing_enabled", true).ID, "mem-3");
  // A deleted flag's ID is not reused.
  ASSERT_TRUE(store.DeleteNow("t2", "pii_enabled").ok());
  EXPECT_EQ(store.SetNow("t2", "pii_enabled", true).ID, "mem-4");
}

TEST(PgFlagStoreTest, FailuresCarryTheirPrefix) {
  if (platform::pg::TestDatabaseURL().empty()) {
    GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
  }
  auto schema = platform::pg::TestSchema::Create();
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  auto pool = (*schema)->pool();
  // With the table gone every statement fails in the database, which exercises the error path of
  // each operation.
  ASSERT_TRUE(pool->Exec("DROP TABLE feature_flags", {}).ok());
  PgFlagStore store(pool);
  Context ctx;

  struct Case {
    const char* op;
    Error err;
    const char* prefix;
  } cases[] = {
      {"IsEnabled", Await(store.IsEnabled(ctx, "t1", "pii_enabled")).error(),
       "feature_flags is_enabled: "},
      {"Get", Await(store.Get(ctx, "t1", "pii_enabled")).error(), "scanning feature_flag row: "},
      {"Set", Await(store.Set(ctx, "t1", "pii_enabled", true)).error(),
       "scanning feature_flag row: "},
      {"List", Await(store.List(ctx, "t1")).error(), "feature_flags list: "},
      {"Delete", Await(store.Delete(ctx, "t1", "pii_enabled")), "feature_flags delete: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err.ok()) << c.op;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.err.message().rfind(c.prefix, 0), 0u) << c.op << ": " << c.err.message();
    // The database's own message must survive the wrapping.
    EXPECT_NE(c.err.message().find("feature_flags\" does not exist"), std::string::npos)
        << c.err.message();
    // A broken table must not look like a missing flag, which callers may treat as a normal
    // answer.
    EXPECT_FALSE(c.err.Is(ErrNotFound)) << c.op;
  }
}

TEST(FlagJSONTest, FieldNamesAndRFC3339Times) {
  FeatureFlag f;
  f.ID = "mem-1";
  f.TenantID = "<t>";
  f.Name = "pii_enabled";
  f.IsEnabled = true;
  f.CreatedAt = system_clock::time_point(std::chrono::seconds(1767605400));
  f.UpdatedAt = f.CreatedAt + std::chrono::milliseconds(123);
  std::string out = "[";
  AppendFlagJSON(out, f);
  EXPECT_EQ(out,
            "[{\"ID\":\"mem-1\",\"TenantID\":\"\\u003ct\\u003e\",\"Name\":\"pii_enabled\","
            "\"IsEnabled\":true,\"CreatedAt\":\"2026-01-05T09:30:00Z\","
            "\"UpdatedAt\":\"2026-01-05T09:30:00.123Z\"}");
}

}  // namespace
}  // namespace ostrane::flags
