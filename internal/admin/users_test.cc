/*
 * Pins down how user records are decoded, printed and stored. The decoding and JSON tests run in
 * memory, while the UserStoreTest cases drive the store through a pool on a test schema made by
 * the fixture, and are skipped when no database URL is configured. Store calls go through Await,
 * which hands the test their result. For get and update that result has two layers: whether the
 * database call worked, and whether a row matched both ID and tenant.
 */
#include "internal/admin/users.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/http/testing.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::admin {
namespace {

namespace pg = platform::pg;

using platform::http::Await;

// The rows tell an absent is_active from an explicit false, which a plain bool could not do.
// Strings missing from an accepted body decode to empty ones.
TEST(CreateUserRequestTest, Decode) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    std::optional<bool> is_active;
    const char* email;
  } cases[] = {
      {"absent is_active", R"({"email":"a@x.fr","name":"A"})", true, std::nullopt, "a@x.fr"},
      {"present false", R"({"email":"a@x.fr","is_active":false})", true, false, "a@x.fr"},
      {"present true", R"({"is_active":true})", true, true, ""},
      {"null reads as absent", R"({"is_active":null})", true, std::nullopt, ""},
      {"unknown keys ignored", R"({"email":"e","tenant_id":"other","id":"x"})", true, std::nullopt,
       "e"},
      {"empty body", "", false, std::nullopt, ""},
      {"not an object", "[]", false, std::nullopt, ""},
      {"wrong type", R"({"is_active":"yes"})", false, std::nullopt, ""},
      // One JSON value is read; null is a record with every field absent.
      {"trailing data", R"({"email":"t"} x)", true, std::nullopt, "t"},
      {"null", "null", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeCreateUserRequest(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    // A rejected body must come with a message; the loop then moves on, since there is no record
    // to compare.
    if (!c.ok) {
      EXPECT_FALSE(r.error().message().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(r->is_active, c.is_active) << c.name;
    EXPECT_EQ(r->email, c.email) << c.name;
  }
}

TEST(UserJSONTest, KeysInOrderTimesInUTC) {
  // Filled by position: ID, tenant, email, name, department, role, active flag, creation and
  // update time. The two times differ by 123 ms, so only the second one prints a fraction.
  User u{"u1",
         "t1",
         "a&b@x.fr",
         "Ann",
         "",
         "user",
         true,
         std::chrono::system_clock::time_point(std::chrono::seconds(1767605400)),
         std::chrono::system_clock::time_point(std::chrono::milliseconds(1767605400123))};
  platform::json::Writer w;
  WriteUserJSON(w, u);
  EXPECT_EQ(w.str(),
            R"({"id":"u1","tenant_id":"t1","email":"a\u0026b@x.fr","name":"Ann","department":"",)"
            R"("role":"user","is_active":true,"created_at":"2026-01-05T09:30:00Z",)"
            R"("updated_at":"2026-01-05T09:30:00.123Z"})");
}

class UserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test reaches the null pool_.
    if (pg::TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
  }

  // Inserts a user through the store and returns the stored row, with its assigned ID and times. A
  // failed insert is recorded without ending the test, and an empty User comes back.
  User Create(std::string tenant, std::string email, bool active = true) {
    User u;
    u.TenantID = std::move(tenant);
    u.Email = std::move(email);
    u.Name = "Name";
    u.Role = "user";
    u.IsActive = active;
    auto stored = Await(newUserStore(pool_.get()).create(u));
    EXPECT_TRUE(stored.ok()) << stored.error().message();
    return stored.ok() ? *stored : User{};
  }

  // Members are destroyed in reverse order, so pool_ gives up its share of the pool before the
  // schema goes.
  std::unique_ptr<pg::TestSchema> schema_;
  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(UserStoreTest, CreateAssignsIDAndTimesAndKeepsValues) {
  auto store = newUserStore(pool_.get());
  User in{"", "t1", "ann@x.fr", "Ann", "", "auditor", false, {}, {}};
  auto u = Await(store.create(in));
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_FALSE(u->ID.empty());
  EXPECT_EQ(u->TenantID, "t1");
  EXPECT_EQ(u->Email, "ann@x.fr");
  EXPECT_EQ(u->Department, "");
  EXPECT_EQ(u->Role, "auditor");
  EXPECT_FALSE(u->IsActive);
  EXPECT_NE(u->CreatedAt.time_since_epoch().count(), 0);
  // A new row has equal times; the update test relies on the creation time staying put afterwards.
  EXPECT_EQ(u->CreatedAt, u->UpdatedAt);
  // The department is stored as received: an empty string, not NULL.
  auto raw = pool_->Exec("SELECT department IS NULL FROM users WHERE id = $1", {u->ID});
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // PostgreSQL writes a false boolean as "f" in text form.
  EXPECT_EQ(*raw->rows[0][0], "f");

  auto got = Await(store.get(u->ID, "t1"));
  // ok() alone would also hold for a missing row, so the optional is checked before it is
  // dereferenced.
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Email, "ann@x.fr");
}

TEST_F(UserStoreTest, ListIsPerTenantNewestFirstWithInactiveUsers) {
  User first = Create("t1", "first@x.fr");
  User second = Create("t1", "second@x.fr", /*active=*/false);
  Create("t2", "other@x.fr");
  // Distinct creation times regardless of clock resolution.
  ASSERT_TRUE(pool_
                  ->Exec("UPDATE users SET created_at = created_at - interval '1 minute'"
                         " WHERE id = $1",
                         {first.ID})
                  .ok());
  auto list = Await(newUserStore(pool_.get()).list("t1"));
  ASSERT_TRUE(list.ok()) << list.error().message();
  // The t2 user is left out. Moving the first user back by a minute makes the second one the
  // newest, so it leads although it is inactive.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second.ID);
  EXPECT_FALSE((*list)[0].IsActive);
  EXPECT_EQ((*list)[1].ID, first.ID);

  // A tenant without users is a success with an empty list, not an error.
  auto none = Await(newUserStore(pool_.get()).list("t-empty"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(UserStoreTest, OtherTenantsAndUnknownIDsFindNothing) {
  User u = Create("t1", "ann@x.fr");
  auto store = newUserStore(pool_.get());
  struct Case {
    const char* name;
    std::string id;
    std::string tenant;
  } cases[] = {
      {"another tenant's user", u.ID, "t2"},
      {"unknown ID", "00000000-0000-0000-0000-000000000000", "t1"},
      {"ID that is not a UUID", "not-a-uuid' OR '1'='1", "t1"},
  };
  for (const auto& c : cases) {
    auto got = Await(store.get(c.id, c.tenant));
    // All three cases must end as a successful call without a row. That includes the ID that does
    // not parse as a UUID, which must not surface as a database error.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_FALSE(got->has_value()) << c.name;

    // Only the lookup keys and the email differ from the stored user, so an update that hit the
    // row by mistake would show up in the final email check.
    User change = u;
    change.ID = c.id;
    change.TenantID = c.tenant;
    change.Email = "changed@x.fr";
    auto updated = Await(store.update(change));
    ASSERT_TRUE(updated.ok()) << c.name << ": " << updated.error().message();
    EXPECT_FALSE(updated->has_value()) << c.name;

    // Unlike get and update, remove has no optional to leave empty, so a missing row is reported
    // as ErrNoRows.
    EXPECT_TRUE(Await(store.remove(c.id, c.tenant)).Is(ErrNoRows)) << c.name;
  }
  // Nothing above touched the row.
  auto still = Await(store.get(u.ID, "t1"));
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->Email, "ann@x.fr");
}

TEST_F(UserStoreTest, UpdateReplacesFieldsAndRemoveIsFinal) {
  User u = Create("t1", "ann@x.fr", /*active=*/false);
  auto store = newUserStore(pool_.get());
  // Empty strings are values to store, not a request to keep the old ones. The zero times passed
  // here must not reach created_at.
  User change{u.ID, "t1", "", "", "", "", true, {}, {}};
  auto updated = Await(store.update(change));
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->Email, "");
  EXPECT_EQ((*updated)->Role, "");
  EXPECT_TRUE((*updated)->IsActive);
  EXPECT_EQ((*updated)->CreatedAt, u.CreatedAt);
  // Equality is allowed because both writes may fall on the same clock reading.
  EXPECT_GE((*updated)->UpdatedAt, u.UpdatedAt);

  EXPECT_TRUE(Await(store.remove(u.ID, "t1")).ok());
  EXPECT_TRUE(Await(store.remove(u.ID, "t1")).Is(ErrNoRows));
  auto gone = Await(store.get(u.ID, "t1"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(UserStoreTest, EmailIsUniquePerTenant) {
  Create("t1", "ann@x.fr");
  User dup{"", "t1", "ann@x.fr", "Ann", "", "user", true, {}, {}};
  auto again = Await(newUserStore(pool_.get()).create(dup));
  ASSERT_FALSE(again.ok());
  // 23505 is PostgreSQL's code for a unique violation; it must remain readable from the error even
  // with the store's prefix in front of the message.
  EXPECT_EQ(pg::SQLState(again.error()), "23505") << again.error().message();
  EXPECT_EQ(again.error().message().rfind("users create: ", 0), 0u);
  // The same address under another tenant is accepted, so uniqueness covers the pair of tenant and
  // email.
  dup.TenantID = "t2";
  EXPECT_TRUE(Await(newUserStore(pool_.get()).create(dup)).ok());
}

TEST_F(UserStoreTest, FailuresCarryTheirPrefix) {
  // Without the table, every store call below fails in the database itself.
  ASSERT_TRUE(pool_->Exec("DROP TABLE users", {}).ok());
  auto store = newUserStore(pool_.get());
  User u{"id", "t1", "e", "n", "", "user", true, {}, {}};
  // The calls run while the table is being built, and only their errors are kept. The remove
  // operation reports itself as "users delete: ".
  struct Case {
    const char* op;
    Error err;
    const char* prefix;
  } cases[] = {
      {"list", Await(store.list("t1")).error(), "users list: "},
      {"get", Await(store.get("id", "t1")).error(), "users get: "},
      {"create", Await(store.create(u)).error(), "users create: "},
      {"update", Await(store.update(u)).error(), "users update: "},
      {"remove", Await(store.remove("id", "t1")), "users delete: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err.ok()) << c.op;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.err.message().rfind(c.prefix, 0), 0u) << c.op << ": " << c.err.message();
    // A broken database must not look like a missing row to callers that test for ErrNoRows.
    EXPECT_FALSE(c.err.Is(ErrNoRows)) << c.op;
  }
}

}  // namespace
}  // namespace ostrane::admin
