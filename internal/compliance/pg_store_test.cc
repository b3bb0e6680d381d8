/*
 * Exercises the PostgreSQL register store against a live database, awaiting each store call in
 * place and using raw SQL on the same pool where the API is not enough. The raw statements look at
 * the stored form of a row, or plant values that the store's own reads must then accept or reject.
 * Every test starts from the fixture's SetUp and expects an empty register, since the list checks
 * count exactly the rows the test itself created.
 */
#include <gtest/gtest.h>

#include <optional>

#include "internal/compliance/store.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::compliance {
namespace {

using platform::http::Await;

class PgStoreTest : public ::testing::Test {
 protected:
  // Without a database URL the test is skipped, but with one set, a schema that cannot be created
  // is a failure. In both cases SetUp returns early and the test body does not run, so bodies may
  // use store_ and pool_ unchecked.
  void SetUp() override {
    if (platform::pg::TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = platform::pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    // The store and the raw SQL in the tests share this pool, so both work on the same
    // processing_registry table.
    pool_ = schema_->pool();
    store_ = NewPgStore(pool_, platform::log::Logger::Discard());
  }

  // Returns the entry as Create gave it back, so callers get the assigned ID and timestamps. A
  // non-void function cannot use ASSERT, so a failed insert records a failure and yields a blank
  // entry. Lists, risk level, answers and security measures are left unset for the tests on empty
  // values.
  ProcessingEntry Created(std::string tenant, std::string name) {
    ProcessingEntry e;
    e.TenantID = std::move(tenant);
    e.UseCaseName = std::move(name);
    e.LegalBasis = "consent";
    e.Purpose = "p";
    e.RetentionPeriod = "12 mois";
    auto r = Await(store_->Create(ctx_, e));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : ProcessingEntry{};
  }

  Context ctx_;
  // Members are destroyed in reverse order, so the store and pool references are released before
  // the schema object goes.
  std::unique_ptr<platform::pg::TestSchema> schema_;
  std::shared_ptr<platform::pg::Pool> pool_;
  std::shared_ptr<PgStore> store_;
};

TEST_F(PgStoreTest, CreateReadsBackDefaultsAndEmptyValues) {
  ProcessingEntry e = Created("t1", "Assistant");
  EXPECT_GE(e.ID.size(), 8u);
  EXPECT_EQ(e.TenantID, "t1");
  EXPECT_TRUE(e.IsActive);
  EXPECT_TRUE(e.DataCategories.empty());
  EXPECT_TRUE(e.SecurityMeasures.empty());
  EXPECT_TRUE(e.RiskLevel.empty());
  EXPECT_TRUE(e.AiActAnswers.empty());
  // A default time_point counts 0, so any other value shows that a creation time was filled in.
  EXPECT_NE(e.CreatedAt.time_since_epoch().count(), 0);
  // Empty strings are stored as NULL, lists as empty JSON arrays.
  auto raw = pool_->Exec(
      "SELECT security_measures IS NULL, risk_level IS NULL, ai_act_answers IS NULL,"
      " data_categories::text FROM processing_registry WHERE id = $1",
      {e.ID});
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  // PostgreSQL writes a true boolean as "t" in text form. IS NULL itself never yields NULL, so
  // these cells can be dereferenced.
  EXPECT_EQ(*raw->rows[0][0], "t");
  EXPECT_EQ(*raw->rows[0][1], "t");
  EXPECT_EQ(*raw->rows[0][2], "t");
  EXPECT_EQ(*raw->rows[0][3], "[]");
}

TEST_F(PgStoreTest, RoundTripOfEveryField) {
  ProcessingEntry e;
  e.TenantID = "t1";
  e.UseCaseName = "Tri « RH »";
  e.LegalBasis = "custom";
  e.Purpose = "Présélection";
  // The embedded quote checks JSON escaping of list items, and the accents check that UTF-8 comes
  // back unchanged.
  e.DataCategories = {"identité", "a\"b"};
  e.Recipients = {"RH"};
  e.Processors = {"OpenAI", "Mistral"};
  e.RetentionPeriod = "24 mois";
  e.SecurityMeasures = "chiffrement";
  e.ControllerName = "DSI";
  e.RiskLevel = "high";
  // The false answer must survive as a stored false: dropping it would break the map comparison
  // below.
  e.AiActAnswers = {{"q1", true}, {"x", false}};
  auto created = Await(store_->Create(ctx_, e));
  ASSERT_TRUE(created.ok()) << created.error().message();
  // Reads the row again by ID, so the checks cover stored values and not just what Create
  // returned.
  auto got = Await(store_->Get(ctx_, created->ID, "t1"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->UseCaseName, e.UseCaseName);
  EXPECT_EQ(got->DataCategories, e.DataCategories);
  EXPECT_EQ(got->Recipients, e.Recipients);
  EXPECT_EQ(got->Processors, e.Processors);
  EXPECT_EQ(got->SecurityMeasures, "chiffrement");
  EXPECT_EQ(got->ControllerName, "DSI");
  EXPECT_EQ(got->RiskLevel, "high");
  EXPECT_EQ(got->AiActAnswers, e.AiActAnswers);
}

TEST_F(PgStoreTest, ListGetUpdateDeleteByTenant) {
  ProcessingEntry a = Created("t1", "a");
  ProcessingEntry b = Created("t1", "b");
  Created("t2", "other");

  auto list = Await(store_->List(ctx_, "t1"));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].UseCaseName, "b");  // newest first

  // Update replaces the fields and clears nothing it is given.
  ProcessingEntry upd = a;
  upd.UseCaseName = "a2";
  upd.RiskLevel = "limited";
  upd.AiActAnswers = {{"q1", true}};
  auto u = Await(store_->Update(ctx_, upd));
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->UseCaseName, "a2");
  EXPECT_EQ(u->RiskLevel, "limited");
  // Equal stamps are accepted, as both writes may fall on the same clock reading.
  EXPECT_GE(u->UpdatedAt, a.UpdatedAt);
  EXPECT_EQ(u->CreatedAt, a.CreatedAt);

  // Deletion hides the entry from the list only; a second one succeeds too.
  ASSERT_TRUE(Await(store_->Delete(ctx_, a.ID, "t1")).ok());
  ASSERT_TRUE(Await(store_->Delete(ctx_, a.ID, "t1")).ok());
  list = Await(store_->List(ctx_, "t1"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, b.ID);
  auto deleted = Await(store_->Get(ctx_, a.ID, "t1"));
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(deleted->IsActive);
  // An update of a deleted entry succeeds and leaves it deleted.
  auto u2 = Await(store_->Update(ctx_, upd));
  ASSERT_TRUE(u2.ok());
  EXPECT_FALSE(u2->IsActive);

  // Another tenant's ID, an unknown ID and a malformed one are all not found.
  for (const std::string& id :
       {b.ID, std::string("00000000-0000-0000-0000-000000000000"), std::string("not-a-uuid")}) {
    // b.ID exists but belongs to t1, so t2 must get the same answer as for an ID that matches no
    // row. The malformed ID must not surface as a database error either.
    EXPECT_TRUE(Await(store_->Get(ctx_, id, "t2")).error().Is(ErrNotFound)) << id;
    EXPECT_TRUE(Await(store_->Delete(ctx_, id, "t2")).Is(ErrNotFound)) << id;
    ProcessingEntry other = upd;
    other.ID = id;
    other.TenantID = "t2";
    EXPECT_TRUE(Await(store_->Update(ctx_, other)).error().Is(ErrNotFound)) << id;
  }
  EXPECT_EQ(ErrNotFound.message(), "compliance entry not found");
}

TEST_F(PgStoreTest, StoredAnswersThatReadAsNone) {
  ProcessingEntry e = Created("t1", "a");
  for (const char* stored : {"null", "{}"}) {
    // The cast turns the text null into a JSON null, which is a different stored value from SQL
    // NULL. Both passes overwrite the same row.
    ASSERT_TRUE(
        pool_
            ->Exec("UPDATE processing_registry SET ai_act_answers = $1::jsonb WHERE id = $2",
                   {std::string(stored), e.ID})
            .ok());
    auto got = Await(store_->Get(ctx_, e.ID, "t1"));
    ASSERT_TRUE(got.ok()) << stored << ": " << got.error().message();
    EXPECT_TRUE(got->AiActAnswers.empty()) << stored;
  }
}

TEST_F(PgStoreTest, ErrorsAreWrapped) {
  ProcessingEntry e = Created("t1", "a");
  // A row whose answers are not an object of booleans ends the listing.
  ASSERT_TRUE(
      pool_->Exec("UPDATE processing_registry SET ai_act_answers = '[1]' WHERE id = $1", {e.ID})
          .ok());
  auto list = Await(store_->List(ctx_, "t1"));
  ASSERT_FALSE(list.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(list.error().message().rfind("parsing ai_act_answers JSON: ", 0), 0u)
      << list.error().message();
  // The answers are reset first, otherwise their parse error could hide the one wanted here. The
  // new processors value is valid JSON, so the column accepts it, but it is an object and not a
  // list.
  ASSERT_TRUE(pool_
                  ->Exec("UPDATE processing_registry SET ai_act_answers = NULL,"
                         " processors = '{\"a\":1}' WHERE id = $1",
                         {e.ID})
                  .ok());
  auto got = Await(store_->Get(ctx_, e.ID, "t1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("parsing processors JSON: ", 0), 0u)
      << got.error().message();

  // Without the table every statement fails with its own prefix.
  ASSERT_TRUE(pool_->Exec("DROP TABLE processing_registry", {}).ok());
  list = Await(store_->List(ctx_, "t1"));
  EXPECT_EQ(list.error().message().rfind("processing_registry list: ", 0), 0u);
  EXPECT_EQ(
      Await(store_->Delete(ctx_, e.ID, "t1")).message().rfind("processing_registry delete: ", 0),
      0u);
  // A missing table must stay distinguishable from a missing row, hence the check that this error
  // is not ErrNotFound. The drop comes last because no store call can succeed after it.
  got = Await(store_->Get(ctx_, e.ID, "t1"));
  EXPECT_EQ(got.error().message().rfind("scanning processing_registry row: ", 0), 0u);
  EXPECT_FALSE(got.error().Is(ErrNotFound));
}

}  // namespace
}  // namespace ostrane::compliance
