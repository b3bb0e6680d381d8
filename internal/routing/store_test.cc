/*
 * Exercises the PostgreSQL store against a real database: the life of a rule, separation of
 * tenants, ordering, the null and empty forms of conditions, damaged rows and an unreachable
 * server. The fixture obtains a test schema and its pool for each test and builds the store on
 * that pool. Make prepares a rule in memory and Create stores it, returning the copy that carries
 * the database's ID. Without a configured database the fixture's tests are skipped, including the
 * one that uses its own unreachable pool.
 */
#include "internal/routing/store.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/testing.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::routing {
namespace {

namespace pg = platform::pg;

using platform::http::Await;

// Rules are compared through the JSON of their conditions and action, the same text the store
// writes. ID, timestamps and name are left out, so a rule can be compared before and after
// storing.
std::string JSONOf(const RoutingRule& r) {
  platform::json::Writer w;
  WriteConditions(w, r.Conditions);
  w.Raw("");
  platform::json::Writer a;
  WriteAction(a, r.Action);
  return w.str() + " " + a.str();
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg::TestDatabaseURL().empty()) {
      // Skipping in SetUp also keeps the test body from running, so store_ is never used while
      // still null. The fatal check below has the same effect if the schema cannot be created.
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
    store_ = NewPgStore(pool_, platform::log::Logger::Discard());
  }

  // Leaves the ID and timestamps unset, since the database supplies them. Conditions and action
  // are the same for every rule made here; tests that need others overwrite them.
  RoutingRule Make(std::string tenant, std::string name, int64_t priority, bool enabled) {
    RoutingRule r;
    r.TenantID = std::move(tenant);
    r.Name = std::move(name);
    r.Description = "d";
    r.Conditions = std::vector<Condition>{Condition("user.department", "eq", "rh"),
                                          Condition("request.token_estimate", "gte", 1000)};
    r.Action = Action{"ollama", "llama3", {"openai", "mistral"}};
    r.Priority = priority;
    r.IsEnabled = enabled;
    return r;
  }

  // Returns an empty rule on failure after recording it, so the caller continues with an empty ID.
  RoutingRule Create(RoutingRule r) {
    auto stored = Await(store_->Create(ctx_, std::move(r)));
    EXPECT_TRUE(stored.ok()) << stored.error().message();
    return stored.ok() ? *stored : RoutingRule();
  }

  // Members are destroyed in reverse order, so the store and this pool handle are released before
  // the schema they came from.
  Context ctx_;
  std::unique_ptr<pg::TestSchema> schema_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreTest, CreateGetUpdateDeleteAcrossTenants) {
  // The accents and the dash check that text outside ASCII survives the round trip.
  RoutingRule in = Make("t-1", "RH — données", 10, true);
  RoutingRule a = Create(in);
  EXPECT_FALSE(a.ID.empty());
  EXPECT_EQ(a.TenantID, "t-1");
  EXPECT_EQ(a.Name, "RH — données");
  EXPECT_EQ(a.Priority, 10);
  EXPECT_TRUE(a.IsEnabled);
  // A default RoutingRule holds the epoch, so a different value shows that the database's time was
  // read back.
  EXPECT_NE(a.CreatedAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(JSONOf(a), JSONOf(in));  // conditions and action round-trip

  auto got = Await(store_->Get(ctx_, a.ID, "t-1"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, a.ID);
  EXPECT_EQ(JSONOf(*got), JSONOf(in));
  // The stored conditions evaluate as they did before storing.
  RoutingContext rc;
  rc.Department = "rh";
  // Exactly on the limit: "gte" 1000 must hold for 1000, with the number decoded from the stored
  // JSON.
  rc.TokenEstimate = 1000;
  EXPECT_TRUE(matchesAll(*got->Conditions, rc));

  // Another tenant sees none of it and changes nothing.
  EXPECT_TRUE(Await(store_->Get(ctx_, a.ID, "t-2")).error().Is(ErrNotFound));
  // Uses a real ID under the wrong tenant, so the tenant part of the WHERE clause alone must stop
  // the update.
  RoutingRule foreign = Make("t-2", "hijack", 1, true);
  foreign.ID = a.ID;
  EXPECT_TRUE(Await(store_->Update(ctx_, foreign)).error().Is(ErrNotFound));
  EXPECT_TRUE(Await(store_->Delete(ctx_, a.ID, "t-2")).Is(ErrNotFound));
  // ErrNotFound alone would not prove that nothing was written, so the row is read again as its
  // owner.
  EXPECT_EQ(Await(store_->Get(ctx_, a.ID, "t-1"))->Name, "RH — données");

  // Unknown and malformed IDs are simply not found.
  for (const char* id :
       {"00000000-0000-0000-0000-000000000000", "not-a-uuid", "", "1' OR '1'='1"}) {
    // The malformed IDs must give ErrNotFound and not a database error. The one with quotes is
    // bound as a parameter, so it is compared as plain text and selects nothing.
    EXPECT_TRUE(Await(store_->Get(ctx_, id, "t-1")).error().Is(ErrNotFound)) << id;
    EXPECT_TRUE(Await(store_->Delete(ctx_, id, "t-1")).Is(ErrNotFound)) << id;
  }

  // Update replaces every field; absent conditions stay absent.
  RoutingRule up = Make("t-1", "renamed", 0, false);
  up.ID = a.ID;
  up.Description = "";
  up.Conditions = std::nullopt;
  up.Action = Action{"openai", "", {}};
  auto updated = Await(store_->Update(ctx_, up));
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->Name, "renamed");
  EXPECT_EQ(updated->Description, "");
  EXPECT_EQ(updated->Priority, 0);
  EXPECT_FALSE(updated->IsEnabled);
  EXPECT_FALSE(updated->Conditions.has_value());
  EXPECT_EQ(updated->Action.Provider, "openai");
  // Creation time must survive an update. The next check allows equal update times, so it does not
  // depend on clock resolution.
  EXPECT_EQ(updated->CreatedAt, a.CreatedAt);
  EXPECT_GE(updated->UpdatedAt, a.UpdatedAt);

  EXPECT_TRUE(Await(store_->Delete(ctx_, a.ID, "t-1")).ok());
  // Deleting is not silently repeatable: the second call finds no row and says so.
  EXPECT_TRUE(Await(store_->Delete(ctx_, a.ID, "t-1")).Is(ErrNotFound));
  EXPECT_TRUE(Await(store_->Get(ctx_, a.ID, "t-1")).error().Is(ErrNotFound));
}

// Rules are stored with priorities 30, 5, 10 and, for another tenant, 1. The order of insertion
// differs from the expected order, and the two lowest priorities belong to rules that must not
// appear, leaving 10 and then 30.
TEST_F(PgStoreTest, ListActiveOnlyEnabledByPriority) {
  Create(Make("t-1", "late", 30, true));
  RoutingRule off = Create(Make("t-1", "off", 5, false));
  Create(Make("t-1", "first", 10, true));
  Create(Make("t-2", "other tenant", 1, true));
  auto list = Await(store_->ListActive(ctx_, "t-1"));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "first");
  EXPECT_EQ((*list)[1].Name, "late");
  // A disabled rule is still returned by Get.
  auto got = Await(store_->Get(ctx_, off.ID, "t-1"));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->IsEnabled);
  // A tenant without enabled rules: an empty list.
  auto none = Await(store_->ListActive(ctx_, "t-none"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Stores an empty list and absent conditions and reads both back with Get, so the difference has
// to survive the column itself and not just the returned row of the INSERT.
TEST_F(PgStoreTest, EmptyAndNullConditionsAreKeptApart) {
  RoutingRule empty = Make("t-1", "empty", 1, true);
  empty.Conditions = std::vector<Condition>{};
  RoutingRule absent = Make("t-1", "absent", 2, true);
  absent.Conditions = std::nullopt;
  auto e = Await(store_->Get(ctx_, Create(empty).ID, "t-1"));
  auto n = Await(store_->Get(ctx_, Create(absent).ID, "t-1"));
  ASSERT_TRUE(e.ok() && n.ok());
  ASSERT_TRUE(e->Conditions.has_value());
  EXPECT_TRUE(e->Conditions->empty());
  EXPECT_FALSE(n->Conditions.has_value());
}

// A row changed behind the service's back to JSON of the wrong shape stops
// the tenant's listing with the column's error; other tenants are unaffected.
TEST_F(PgStoreTest, BadJSONRow) {
  RoutingRule a = Create(Make("t-1", "a", 1, true));
  RoutingRule b = Create(Make("t-2", "b", 1, true));
  struct Case {
    const char* column;
    const char* value;
    const char* want_prefix;
  };
  // The values are valid JSON of the wrong shape, because the cast to jsonb would refuse malformed
  // text before it reached the row.
  const Case cases[] = {
      {"action", R"("ollama")", "parsing action JSON: "},
      {"action", R"({"provider": 5})", "parsing action JSON: "},
      {"conditions", R"({"field": "user.role"})", "parsing conditions JSON: "},
  };
  for (const Case& c : cases) {
    // A placeholder can stand for a value but not for a column name, so the name is joined into
    // the statement; it comes from the fixed table above.
    std::string sql =
        std::string("UPDATE routing_rules SET ") + c.column + " = $1::jsonb WHERE id = $2";
    // Writes straight through the pool, since the store encodes from typed fields and could not
    // produce these shapes.
    auto set = pool_->Exec(sql, {std::string(c.value), a.ID});
    ASSERT_TRUE(set.ok()) << set.error().message();
    auto list = Await(store_->ListActive(ctx_, "t-1"));
    ASSERT_FALSE(list.ok()) << c.value;
    // Calling rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(list.error().message().rfind(c.want_prefix, 0), 0u) << list.error().message();
    auto got = Await(store_->Get(ctx_, a.ID, "t-1"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u) << got.error().message();
    EXPECT_TRUE(Await(store_->ListActive(ctx_, "t-2")).ok());
    // Put the row back in order for the next case.
    ASSERT_TRUE(pool_
                    ->Exec("UPDATE routing_rules SET action = '{\"provider\":\"openai\"}',"
                           " conditions = '[]' WHERE id = $1",
                           {a.ID})
                    .ok());
  }
  // Listing works again once the row is repaired, so the earlier errors came from the data and
  // left nothing behind in the store.
  EXPECT_TRUE(Await(store_->ListActive(ctx_, "t-1")).ok());
  (void)b;
}

TEST_F(PgStoreTest, DatabaseDown) {
  auto dead = pg::Pool::Open("postgres://postgres@127.0.0.1:1/none?connect_timeout=1", {});
  // Opening succeeds although no server can be reached, so the failure has to surface in the
  // individual operations below.
  ASSERT_TRUE(dead.ok());
  auto store = NewPgStore(*dead, platform::log::Logger::Discard());
  auto list = Await(store->ListActive(ctx_, "t-1"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("routing_rules list: ", 0), 0u);
  Error del = Await(store->Delete(ctx_, "x", "t-1"));
  EXPECT_EQ(del.message().rfind("routing_rules delete: ", 0), 0u);
  // Get uses the row-scanning prefix even though no row arrived, because OneRule wraps query
  // errors with it; listing and deletion have prefixes of their own.
  auto get = Await(store->Get(ctx_, "x", "t-1"));
  EXPECT_EQ(get.error().message().rfind("scanning routing_rule row: ", 0), 0u);
}

}  // namespace
}  // namespace ostrane::routing
