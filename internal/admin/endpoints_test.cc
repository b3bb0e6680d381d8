/*
 * Calls the admin endpoint functions directly, without a router or role guard, and compares
 * status, error fields and often the exact body. Call builds the request with claims and path
 * parameters, runs the coroutine to its end and parses the recorded answer. Users, rate limits and
 * flags run against a real PostgreSQL schema set up by PgFixture and are skipped when no test
 * database is configured; logs, costs and provider status use in-memory fakes. Many tests then
 * look at the store, the limiter or the log to see what a request did or did not change.
 */
#include "internal/admin/endpoints.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>

#include "internal/admin/pending.h"
#include "internal/auditlog/auditlog.h"
#include "internal/flags/pg_store.h"
#include "internal/middleware/context.h"
#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/store.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::admin::endpoints {
namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace pg = platform::pg;
using Endpoint = std::function<Task<void>(Request&, ResponseWriter&)>;

// One recorded answer. `json` stays null when the body is empty, as for a 204.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  boost::json::value json;

  // at() throws when the body has no "error" object or lacks the key, so check the status first
  // where the answer may be a success.
  std::string errorField(const char* key) const {
    return std::string(json.at("error").at(key).as_string());
  }
};

// Calls `fn` as the given caller (no claims when tenant is nullopt).
Answer Call(const Endpoint& fn, std::optional<std::string> tenant, std::string body = "",
            std::vector<std::pair<std::string, std::string>> params = {},
            std::string query = "") {
  // With no router in between, the path parameters are set by hand under the names the endpoints
  // look up, such as "id" or "tenant_id".
  http::Request req;
  req.body = std::move(body);
  req.path_params = std::move(params);
  req.query = std::move(query);
  // An empty string still attaches claims, with an empty tenant, while nullopt attaches none. Both
  // must end in 401, but for different reasons.
  if (tenant) {
    middleware::WithClaims(req.ctx, {"user-1", *tenant, "u@x.fr", {"admin"}, "it"});
  }
  http::ResponseRecorder w;
  // The endpoint takes the request and the writer by reference, so the task has to finish here,
  // before the recorder is read and both go out of scope.
  http::RunTask(fn(req, w));
  Answer a{w.code(), w.body(), std::string(w.header().Get("Content-Type")), {}};
  // Parsing an empty text would throw, and a 204 has no body.
  if (!a.body.empty()) {
    a.json = boost::json::parse(a.body);
  }
  return a;
}

// Compares a whole error answer; `what` names the table row in the failure output.
void ExpectError(const Answer& a, int status, const char* type, const char* code,
                 const std::string& message, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.body;
  // With the wrong status or no error object, errorField would throw and hide the mismatch already
  // reported above, so the field checks are left out.
  if (a.status != status || !a.json.is_object() || !a.json.as_object().contains("error")) {
    return;
  }
  EXPECT_EQ(a.errorField("type"), type) << what;
  EXPECT_EQ(a.errorField("code"), code) << what;
  EXPECT_EQ(a.errorField("message"), message) << what;
}

// SetUp runs before each test, so each one creates its own schema and can count rows from zero or
// drop a table to provoke failures.
class PgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg::TestDatabaseURL().empty()) {
      // This returns from this SetUp only. A derived SetUp goes on running, so it has to ask
      // IsSkipped before it uses pool_.
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
  }

  // Declared before pool_ so that the fixture's own reference to the pool is released first and
  // the schema goes last.
  std::unique_ptr<pg::TestSchema> schema_;
  std::shared_ptr<pg::Pool> pool_;
};

// ---- users

class UserEndpointsTest : public PgFixture {
 protected:
  // Adapts a user endpoint to the common Endpoint shape. The database is a parameter so that a
  // null one can stand for a service without a database.
  Endpoint Bind(Task<void> (*fn)(std::shared_ptr<pg::Pool>, Request&, ResponseWriter&),
                std::shared_ptr<pg::Pool> db) {
    return [fn, db](Request& r, ResponseWriter& w) { return fn(db, r, w); };
  }
  Answer Users(Task<void> (*fn)(std::shared_ptr<pg::Pool>, Request&, ResponseWriter&),
               std::optional<std::string> tenant, std::string body = "", std::string id = "") {
    std::vector<std::pair<std::string, std::string>> params;
    // Without an ID the parameter is absent rather than empty, which suits list and create.
    if (!id.empty()) {
      params.emplace_back("id", id);
    }
    return Call(Bind(fn, pool_), std::move(tenant), std::move(body), std::move(params));
  }
};

// Several rows break two checks at once, so that the answer reveals the order: "create without
// claims" also sends the broken body "{" and still gets 401, and "create without database" sends
// the same body and gets 501.
TEST_F(UserEndpointsTest, ChecksComeInOrder) {
  using Fn = Task<void> (*)(std::shared_ptr<pg::Pool>, Request&, ResponseWriter&);
  struct Case {
    const char* name;
    Fn fn;
    std::optional<std::string> tenant;
    bool with_db;
    const char* body;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      // The tenant comes before everything, even a missing database or a bad body.
      {"list without claims", listUsers, std::nullopt, false, "", 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"create without claims", createUser, std::nullopt, true, "{", 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      {"get with an empty tenant", getUser, "", true, "", 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"update without claims", updateUser, std::nullopt, true, "", 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      {"delete without claims", deleteUser, std::nullopt, true, "", 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      // Then the database, before the body.
      {"list without database", listUsers, "t1", false, "", 501, "not_implemented", "",
       "database not configured"},
      {"create without database", createUser, "t1", false, "{", 501, "not_implemented", "",
       "database not configured"},
      {"delete without database", deleteUser, "t1", false, "", 501, "not_implemented", "",
       "database not configured"},
      // Then the body, then validation.
      {"create with an empty body", createUser, "t1", true, "", 400, "invalid_request_error",
       "invalid_request", "invalid JSON: EOF"},
      {"update with a wrong type", updateUser, "t1", true, R"({"is_active":"no"})", 400,
       "invalid_request_error", "invalid_request",
       "invalid JSON: field \"is_active\": expected boolean, got string"},
      {"create without name", createUser, "t1", true, R"({"email":"a@x.fr"})", 400,
       "invalid_request_error", "invalid_request", "email and name are required"},
      {"create without email", createUser, "t1", true, R"({"name":"A","email":""})", 400,
       "invalid_request_error", "invalid_request", "email and name are required"},
  };
  for (const auto& c : cases) {
    // Each row gets the path ID "x", which the collection endpoints have no use for and the others
    // never reach, since every case is refused earlier.
    Answer a = Call(Bind(c.fn, c.with_db ? pool_ : nullptr), c.tenant, c.body, {{"id", "x"}});
    ExpectError(a, c.status, c.type, c.code, c.message, c.name);
  }
  // Several rows are creates, so a row in the table would mean that one of them wrote before it
  // was refused. The count arrives as text, hence the comparison with "0".
  auto list = pool_->Exec("SELECT count(*) FROM users", {});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list->rows[0][0], "0") << "a refused request wrote nothing";
}

// Follows two users, Ann and Bob, through create, list, update, read and delete; the IDs come from
// the creation answers, so the order of the steps matters.
TEST_F(UserEndpointsTest, LifecycleAndActiveFlag) {
  // Only e-mail and name: active, role "user", no department.
  Answer created = Users(createUser, "t1", R"({"email":"ann@x.fr","name":"Ann"})");
  // Fatal, because the field reads below would throw on an error body.
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.content_type, "application/json");
  // A reference into `created`, which has to stay alive while `u` is used; the ID is copied out
  // because later steps need it.
  const auto& u = created.json.as_object();
  std::string id(u.at("id").as_string());
  EXPECT_EQ(u.at("tenant_id"), "t1");
  EXPECT_EQ(u.at("role"), "user");
  EXPECT_EQ(u.at("department"), "");
  EXPECT_EQ(u.at("is_active"), true);

  // Created inactive; a PUT that leaves is_active out reactivates.
  Answer inactive =
      Users(createUser, "t1", R"({"email":"bob@x.fr","name":"Bob","is_active":false,"role":""})");
  ASSERT_EQ(inactive.status, 201) << inactive.body;
  EXPECT_EQ(inactive.json.at("is_active"), false);
  // On creation an empty role is replaced by "user", just like a missing one. An update does not
  // do this, as Bob's PUT below shows.
  EXPECT_EQ(inactive.json.at("role"), "user");
  std::string bob(inactive.json.at("id").as_string());

  // Inactive users are listed too, newest first.
  ASSERT_TRUE(pool_->Exec("UPDATE users SET created_at = created_at - interval '1 minute'"
                          " WHERE id = $1", {id})
                  .ok());
  // Ann's creation time was just moved back by a minute, so the expected order, Bob before Ann,
  // does not depend on how close together the two inserts were.
  Answer list = Users(listUsers, "t1");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto& data = list.json.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("id"), bob.c_str());
  EXPECT_EQ(data[1].at("id"), id.c_str());

  // The PUT replaces the whole record and does not merge: the missing is_active turns Bob from
  // false to true, and the missing role becomes an empty string.
  Answer reactivated = Users(updateUser, "t1", R"({"email":"bob@x.fr","name":"Bob"})", bob);
  ASSERT_EQ(reactivated.status, 200) << reactivated.body;
  EXPECT_EQ(reactivated.json.at("is_active"), true);
  EXPECT_EQ(reactivated.json.at("role"), "") << "an update stores the role as sent";

  // An empty object replaces every field with empty values and reactivates.
  Answer emptied = Users(updateUser, "t1", "{}", id);
  // Unlike a create, an update has no required fields: "{}" is accepted here, whereas a create
  // without a name gets 400.
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.json.at("email"), "");
  EXPECT_EQ(emptied.json.at("name"), "");
  EXPECT_EQ(emptied.json.at("is_active"), true);

  Answer got = Users(getUser, "t1", "", bob);
  ASSERT_EQ(got.status, 200);
  // Bob keeps his address after Ann's was emptied, so that update touched her row only.
  EXPECT_EQ(got.json.at("email"), "bob@x.fr");

  // Deleting is not idempotent in its answer: the first call gives 204 without a body, and a
  // repeat finds no user and gives 404.
  Answer del = Users(deleteUser, "t1", "", bob);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  ExpectError(Users(deleteUser, "t1", "", bob), 404, "not_found_error", "", "user not found",
              "second delete");

  // Another tenant sees no users.
  Answer other = Users(listUsers, "t2");
  ASSERT_EQ(other.status, 200);
  // Ann still exists under t1 at this point, so the empty list comes from the tenant filter and
  // not from an empty table.
  EXPECT_TRUE(other.json.at("data").as_array().empty());
  // Pins the exact form: an empty list is [] rather than null, and the body ends with a newline.
  EXPECT_EQ(other.body, "{\"data\":[]}\n");
}

// A user of another tenant gives the same 404 as an ID that exists nowhere, so the answer does not
// reveal that the ID is in use elsewhere.
TEST_F(UserEndpointsTest, AnotherTenantsUserIsNotFound) {
  Answer created = Users(createUser, "t1", R"({"email":"ann@x.fr","name":"Ann"})");
  ASSERT_EQ(created.status, 201);
  std::string id(created.json.at("id").as_string());
  using Fn = Task<void> (*)(std::shared_ptr<pg::Pool>, Request&, ResponseWriter&);
  struct Case {
    const char* name;
    Fn fn;
    std::string id;
  } cases[] = {
      {"get", getUser, id},
      {"update", updateUser, id},
      {"delete", deleteUser, id},
      {"unknown ID", getUser, "nope"},
  };
  for (const auto& c : cases) {
    // The body is valid JSON, so the update gets past decoding and its 404 comes from the lookup;
    // the rows for get and delete are sent the same body.
    ExpectError(Users(c.fn, "t2", R"({"email":"x@x.fr","name":"X"})", c.id), 404,
                "not_found_error", "", "user not found", c.name);
  }
  Answer still = Users(getUser, "t1", "", id);
  // Read back as the owner: the record is still there with its old address, so neither the update
  // nor the delete from t2 went through.
  ASSERT_EQ(still.status, 200);
  EXPECT_EQ(still.json.at("email"), "ann@x.fr");
}

TEST_F(UserEndpointsTest, StoreFailuresAre502) {
  // The first create has to succeed, or the second would not be a duplicate.
  ASSERT_EQ(Users(createUser, "t1", R"({"email":"ann@x.fr","name":"Ann"})").status, 201);
  // A constraint rejection lands in the creation error.
  Answer dup = Users(createUser, "t1", R"({"email":"ann@x.fr","name":"Ann"})");
  EXPECT_EQ(dup.status, 502);
  EXPECT_EQ(dup.errorField("code"), "upstream_error");
  // rfind with position 0 tests for a prefix. What follows is the database's own wording, which
  // the test leaves open.
  EXPECT_EQ(dup.errorField("message").rfind("failed to create user: users create: ", 0), 0u)
      << dup.body;

  // Makes each later statement fail while the connection still works. It has to come before the
  // table below, whose answers are produced while the array is being initialised.
  ASSERT_TRUE(pool_->Exec("DROP TABLE users", {}).ok());
  struct Case {
    const char* name;
    Answer a;
    const char* prefix;
  } cases[] = {
      {"list", Users(listUsers, "t1"), "failed to list users: users list: "},
      {"get", Users(getUser, "t1", "", "x"), "users get: "},
      {"update", Users(updateUser, "t1", "{}", "x"), "users update: "},
      {"delete", Users(deleteUser, "t1", "", "x"), "users delete: "},
  };
  // The prefixes differ on purpose: list has an outer "failed to list users", while get, update
  // and delete pass on the store's message with its own prefix only.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.status, 502) << c.name;
    EXPECT_EQ(c.a.errorField("type"), "api_error") << c.name;
    EXPECT_EQ(c.a.errorField("message").rfind(c.prefix, 0), 0u) << c.name << ": " << c.a.body;
  }
}

// ---- rate limits

class RateLimitEndpointsTest : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    // A skip in the base SetUp leaves pool_ null and does not stop this function, so the store
    // must not be built on it.
    if (IsSkipped()) {
      return;
    }
    // Created first because the limiter and the store are handed a reference to it. JSON output
    // lets the tests look for exact fragments of a log line.
    logger_ = std::make_unique<log::Logger>(log::Level::kDebug, log::Format::kJSON, sink_.sink());
    // These are the service-wide defaults, with an empty tenant name. A tenant without an override
    // is shown the same numbers under its own name: 1000, 200, 100, 20.
    limiter_ = std::make_unique<ratelimit::Limiter>(
        ratelimit::RateLimitConfig{"", 1000, 200, 100, 20, true}, *logger_);
    store_ = std::make_unique<ratelimit::Store>(pool_, *logger_);
  }

  // `tenant` is the caller's, from the claims, and `path_tenant` is the one named in the path; the
  // 403 cases need them to differ.
  Answer RL(Task<void> (*fn)(RateLimits, Request&, ResponseWriter&),
            std::optional<std::string> tenant, std::string path_tenant, std::string body = "",
            bool enabled = true) {
    // Disabling removes the limiter and the store together. The logger stays, since RateLimits
    // requires one.
    RateLimits rl{enabled ? limiter_.get() : nullptr, enabled ? store_.get() : nullptr,
                  logger_.get()};
    return Call([fn, rl](Request& r, ResponseWriter& w) { return fn(rl, r, w); },
                std::move(tenant), std::move(body), {{"tenant_id", std::move(path_tenant)}});
  }

  // The order of these members matters: they are destroyed in reverse, so the store and the
  // limiter go before the logger they refer to, and the logger before its sink.
  log::CapturingSink sink_;
  std::unique_ptr<log::Logger> logger_;
  std::unique_ptr<ratelimit::Limiter> limiter_;
  std::unique_ptr<ratelimit::Store> store_;
};

TEST_F(RateLimitEndpointsTest, RefusalsChangeNothing) {
  // Set in the limiter only, with no stored row. That is why t2's own delete gets 404, and it
  // gives the check at the end something that a wrong delete would remove.
  limiter_->SetConfig({"t2", 5, 5, 5, 5, true});
  using Fn = Task<void> (*)(RateLimits, Request&, ResponseWriter&);
  const char* kForbidden = "cannot manage another tenant's rate limits";
  struct Case {
    const char* name;
    Fn fn;
    std::optional<std::string> tenant;
    const char* path;
    const char* body;
    bool enabled;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      {"component first", upsertRateLimit, std::nullopt, "t1", "{", false, 501,
       "not_implemented", "", "rate limiting not enabled"},
      {"list without components", listRateLimits, "t1", "", "", false, 501, "not_implemented",
       "", "rate limiting not enabled"},
      {"no claims", getRateLimit, std::nullopt, "t1", "", true, 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"list without claims", listRateLimits, std::nullopt, "", "", true, 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      {"get another tenant", getRateLimit, "t1", "t2", "", true, 403, "permission_error",
       "insufficient_permissions", kForbidden},
      {"put another tenant", upsertRateLimit, "t1", "t2", R"({"requests_per_min":0})", true, 403,
       "permission_error", "insufficient_permissions", kForbidden},
      {"delete another tenant", deleteRateLimit, "t1", "t2", "", true, 403, "permission_error",
       "insufficient_permissions", kForbidden},
      {"tenant before body", upsertRateLimit, "t1", "t2", "{", true, 403, "permission_error",
       "insufficient_permissions", kForbidden},
      {"bad body", upsertRateLimit, "t1", "t1", R"({"burst_size":"10"})", true, 400,
       "invalid_request_error", "invalid_request",
       "invalid JSON: field \"burst_size\": expected integer, got string"},
      {"delete without override", deleteRateLimit, "t2", "t2", "", true, 404, "not_found_error",
       "", "rate limit config not found"},
  };
  // As with the users, some rows carry two defects: "component first" has no components, no claims
  // and a broken body, and "tenant before body" sends "{" for a foreign tenant.
  for (const auto& c : cases) {
    ExpectError(RL(c.fn, c.tenant, c.path, c.body, c.enabled), c.status, c.type, c.code,
                c.message, c.name);
  }
  // t2's in-memory override is untouched (also by its own 404 delete), and
  // nothing was stored.
  EXPECT_EQ(limiter_->ListConfigs(),
            (std::vector<ratelimit::RateLimitConfig>{{"t2", 5, 5, 5, 5, true}}));
  // The refused PUT for t2 had a valid body, so a row here would mean that it was stored before
  // the tenant check.
  auto rows = pool_->Exec("SELECT count(*) FROM rate_limit_configs", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->rows[0][0], "0");
}

// Goes once round the cycle of read, write, list, read and delete, and after the write and the
// delete compares the limiter with what the endpoints answer.
TEST_F(RateLimitEndpointsTest, PutGetListDeleteKeepStoreAndLimiterInStep) {
  // Without a row: the effective limits, i.e. the defaults named for t1.
  Answer before = RL(getRateLimit, "t1", "t1");
  ASSERT_EQ(before.status, 200) << before.body;
  // Compared as text, which also fixes the key names, their order and the closing newline.
  EXPECT_EQ(before.body,
            "{\"TenantID\":\"t1\",\"RequestsPerMin\":1000,\"BurstSize\":200,\"UserRPM\":100,"
            "\"UserBurst\":20,\"IsEnabled\":true}\n");

  // Values stored as decoded: missing keys are 0/false, so t1 is unlimited.
  Answer put = RL(upsertRateLimit, "t1", "t1", R"({"requests_per_min": 60})");
  ASSERT_EQ(put.status, 200) << put.body;
  // Only requests_per_min was sent. The other values do not fall back to the defaults: the burst
  // becomes 0, not 200, and the override is disabled.
  ratelimit::RateLimitConfig want{"t1", 60, 0, 0, 0, false};
  EXPECT_EQ(put.body,
            "{\"TenantID\":\"t1\",\"RequestsPerMin\":60,\"BurstSize\":0,\"UserRPM\":0,"
            "\"UserBurst\":0,\"IsEnabled\":false}\n");
  // The limiter must hold the new values at once, without a reload from the store.
  EXPECT_EQ(limiter_->configFor("t1"), want);
  EXPECT_TRUE(sink_.Contains(R"("msg":"rate limit config updated","tenant_id":"t1","rpm":60)"));
  // 500 calls in a row from one user go far beyond the default bursts of 200 and 20 and the stored
  // 60 per minute, so they pass only because the override is disabled.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(limiter_->Allow("t1", "u")) << "disabled override limits nothing";
  }

  // Another tenant's override never shows in t1's list.
  limiter_->SetConfig({"t9", 1, 1, 1, 1, true});
  Answer list = RL(listRateLimits, "t1", "");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.at("data").as_array().size(), 1u);
  EXPECT_EQ(list.json.at("data").as_array()[0].at("TenantID"), "t1");
  Answer empty = RL(listRateLimits, "t3", "");
  // t3 has no row and no override. The list is then empty, while a single GET answers with the
  // effective defaults, as it did for t1 at the start.
  EXPECT_EQ(empty.body, "{\"data\":[]}\n");

  // Now answered from the row, and byte for byte equal to the PUT's answer, so nothing was changed
  // on the way into the table and back.
  Answer got = RL(getRateLimit, "t1", "t1");
  EXPECT_EQ(got.body, put.body) << "the stored row";

  Answer del = RL(deleteRateLimit, "t1", "t1");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(sink_.Contains(R"("msg":"rate limit config deleted","tenant_id":"t1")"));
  // The limiter must drop its override along with the row, or t1 would stay unlimited until a
  // restart.
  EXPECT_EQ(limiter_->configFor("t1").RequestsPerMin, 1000) << "back to the defaults";
  // The same bytes as before the PUT: the cycle leaves no trace.
  EXPECT_EQ(RL(getRateLimit, "t1", "t1").body, before.body);
}

// Protects the rule that the store is written first: if that fails, the limiter must keep what it
// has, or the two would disagree.
TEST_F(RateLimitEndpointsTest, StoreFailureLeavesTheLimiterAlone) {
  // The fives differ from the defaults and from the 1 in the PUT below, so an early update and an
  // early removal would both show up at the end.
  limiter_->SetConfig({"t1", 5, 5, 5, 5, true});
  ASSERT_TRUE(pool_->Exec("DROP TABLE rate_limit_configs", {}).ok());
  struct Case {
    const char* name;
    Task<void> (*fn)(RateLimits, Request&, ResponseWriter&);
    const char* body;
    const char* prefix;
  } cases[] = {
      {"put", upsertRateLimit, R"({"requests_per_min":1,"is_enabled":true})",
       "failed to upsert rate limit: ratelimit: upsert: "},
      {"get", getRateLimit, "", "failed to get rate limit: ratelimit: get: "},
      {"delete", deleteRateLimit, "", "failed to delete rate limit: ratelimit: delete: "},
  };
  for (const auto& c : cases) {
    Answer a = RL(c.fn, "t1", "t1", c.body);
    EXPECT_EQ(a.status, 502) << c.name;
    EXPECT_EQ(a.errorField("code"), "upstream_error") << c.name;
    EXPECT_EQ(a.errorField("message").rfind(c.prefix, 0), 0u) << c.name << ": " << a.body;
  }
  EXPECT_EQ(limiter_->configFor("t1"), (ratelimit::RateLimitConfig{"t1", 5, 5, 5, 5, true}));
  // The success messages belong after the store's answer; one of them here would report a change
  // that never took place.
  EXPECT_FALSE(sink_.Contains("rate limit config updated"));
  EXPECT_FALSE(sink_.Contains("rate limit config deleted"));
}

// ---- flags

class FlagEndpointsTest : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    // The store needs a live pool, and after a skip there is none.
    if (!IsSkipped()) {
      store_ = std::make_unique<flags::PgFlagStore>(pool_);
    }
  }
  // `name` is handed over as a path parameter even for the list, which has no use for it.
  Answer Flags(Task<void> (*fn)(flags::FlagStore*, Request&, ResponseWriter&),
               std::optional<std::string> tenant, std::string name, std::string body = "",
               bool enabled = true) {
    flags::FlagStore* s = enabled ? store_.get() : nullptr;
    return Call([fn, s](Request& r, ResponseWriter& w) { return fn(s, r, w); },
                std::move(tenant), std::move(body), {{"name", std::move(name)}});
  }
  std::unique_ptr<flags::PgFlagStore> store_;
};

// The order here is store, tenant, flag name, body. The row with an empty name and the body "{"
// gets the message about the name, and the very first row lacks both store and claims and gets
// 501.
TEST_F(FlagEndpointsTest, Errors) {
  using Fn = Task<void> (*)(flags::FlagStore*, Request&, ResponseWriter&);
  struct Case {
    const char* name;
    Fn fn;
    std::optional<std::string> tenant;
    const char* flag;
    const char* body;
    bool enabled;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      {"component before tenant", listFlags, std::nullopt, "", "", false, 501, "not_implemented",
       "", "feature flag store not enabled"},
      {"put without store", upsertFlag, "t1", "x", "{}", false, 501, "not_implemented", "",
       "feature flag store not enabled"},
      {"no claims", upsertFlag, std::nullopt, "x", "{}", true, 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"empty name before body", upsertFlag, "t1", "", "{", true, 400, "invalid_request_error",
       "invalid_request", "flag name is required"},
      {"delete with empty name", deleteFlag, "t1", "", "", true, 400, "invalid_request_error",
       "invalid_request", "flag name is required"},
      {"empty body", upsertFlag, "t1", "pii_enabled", "", true, 400, "invalid_request_error",
       "invalid_request", "invalid JSON: EOF"},
      {"wrong type", upsertFlag, "t1", "pii_enabled", R"({"enabled":1})", true, 400,
       "invalid_request_error", "invalid_request",
       "invalid JSON: field \"enabled\": expected boolean, got number"},
  };
  for (const auto& c : cases) {
    ExpectError(Flags(c.fn, c.tenant, c.flag, c.body, c.enabled), c.status, c.type, c.code,
                c.message, c.name);
  }
}

// Global flags belong to the empty tenant. They appear in every list tested here but must not
// change through the endpoints, which act on the caller's tenant only.
TEST_F(FlagEndpointsTest, OwnTenantOnlyGlobalsReadNeverWritten) {
  Context ctx;
  // Filled from inside the coroutine, because a Task<void> brings no value back.
  std::optional<Result<flags::FeatureFlag>> global;
  // A global flag cannot be made through an endpoint, so it is written to the store with an empty
  // tenant. The coroutine gets its state as parameters, since its frame keeps those but not a
  // lambda's captures.
  http::RunTask([](flags::PgFlagStore* s, Context& ctx,
                   std::optional<Result<flags::FeatureFlag>>& out) -> Task<void> {
    out.emplace(co_await s->Set(ctx, "", "routing_enabled", true));
  }(store_.get(), ctx, global));
  ASSERT_TRUE(global->ok());

  // {} means false.
  Answer put = Flags(upsertFlag, "t1", "pii_enabled", "{}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json.at("TenantID"), "t1");
  EXPECT_EQ(put.json.at("Name"), "pii_enabled");
  EXPECT_EQ(put.json.at("IsEnabled"), false);
  Answer on = Flags(upsertFlag, "t1", "pii_enabled", R"({"enabled":true,"tenant":""})");
  ASSERT_EQ(on.status, 200);
  // The second PUT updates the row of the first. The "tenant" key in its body has no effect: the
  // flag stays with t1 instead of turning global.
  EXPECT_EQ(on.json.at("ID"), put.json.at("ID")) << "one flag per tenant and name";
  EXPECT_EQ(on.json.at("IsEnabled"), true);

  Answer list = Flags(listFlags, "t1", "");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto& data = list.json.at("data").as_array();
  // The tenant's own flag and the global one. A client can tell them apart by the empty TenantID
  // of the global flag.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("Name"), "pii_enabled");
  EXPECT_EQ(data[1].at("Name"), "routing_enabled");
  EXPECT_EQ(data[1].at("TenantID"), "");
  // Another tenant sees the global flag only.
  Answer other = Flags(listFlags, "t2", "");
  ASSERT_EQ(other.json.at("data").as_array().size(), 1u);

  // The global flag cannot be deleted through a tenant.
  ExpectError(Flags(deleteFlag, "t1", "routing_enabled"), 404, "not_found_error", "",
              "feature flag not found", "global-only delete");
  // The tenant's own flag can be deleted, once; the repeat gets the same 404 as the attempt on the
  // global flag.
  EXPECT_EQ(Flags(deleteFlag, "t1", "pii_enabled").status, 204);
  ExpectError(Flags(deleteFlag, "t1", "pii_enabled"), 404, "not_found_error", "",
              "feature flag not found", "second delete");
  // What is left is the global flag, which survived all the delete requests.
  EXPECT_EQ(Flags(listFlags, "t1", "").json.at("data").as_array().size(), 1u);

  // Removes the global flag too. While it exists, a tenant without flags still lists one entry, so
  // the empty form could not be seen.
  ASSERT_TRUE(pool_->Exec("DELETE FROM feature_flags", {}).ok());
  EXPECT_EQ(Flags(listFlags, "t3", "").body, "{\"data\":[]}\n");

  // From here on each store call fails. Of these answers only the endpoint's own prefix is
  // compared, not the database text behind it.
  ASSERT_TRUE(pool_->Exec("DROP TABLE feature_flags", {}).ok());
  Answer failed = Flags(upsertFlag, "t1", "x", "{}");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.errorField("message").rfind("failed to set flag: ", 0), 0u) << failed.body;
  EXPECT_EQ(Flags(listFlags, "t1", "").errorField("message").rfind("failed to list flags: ", 0),
            0u);
  EXPECT_EQ(Flags(deleteFlag, "t1", "x").errorField("message").rfind("failed to delete flag: ", 0),
            0u);
}

// ---- logs, costs, provider status

class FakeAudit : public auditlog::Logger {
 public:
  void Log(auditlog::AuditEntry) override {}
  Task<Result<auditlog::AuditResult>> Query(Context&, auditlog::AuditQuery q) override {
    // Recorded before the outcome is decided, so a test can inspect the query even when it is made
    // to fail.
    queries.push_back(q);
    if (!fail.ok()) {
      co_return fail;
    }
    co_return result;
  }
  Task<Result<auditlog::CostResult>> QueryCosts(Context&, auditlog::CostQuery q) override {
    cost_queries.push_back(q);
    if (!fail.ok()) {
      co_return fail;
    }
    co_return costs;
  }
  void Start() override {}
  void Stop() override {}

  std::vector<auditlog::AuditQuery> queries;
  std::vector<auditlog::CostQuery> cost_queries;
  auditlog::AuditResult result;
  auditlog::CostResult costs;
  // A default Error counts as success; once set, it makes both kinds of query fail.
  Error fail;
};

Answer Audit(Task<void> (*fn)(auditlog::Logger*, Request&, ResponseWriter&),
             auditlog::Logger* audit, std::optional<std::string> tenant, std::string query) {
  return Call([fn, audit](Request& r, ResponseWriter& w) { return fn(audit, r, w); },
              std::move(tenant), "", {}, std::move(query));
}

// Values that cannot be parsed are ignored and never answered with 400: "ten" gives the default
// limit 50 and "1.5" the default offset 0. A limit of 0 is passed on as it is, while an offset of
// -3 is raised to 0.
TEST(LogEndpointsTest, QueryParameters) {
  using std::chrono::seconds;
  // Both spellings in the table mean this instant, as 12:00 at +02:00 is 10:00 UTC. The plus is
  // written %2B because a bare one in a query string can be read as a space. A date without a time
  // is not accepted and leaves the bound unset.
  const auditlog::TimePoint kStart(seconds(1768471200));  // 2026-01-15T10:00:00Z
  struct Case {
    const char* query;
    int64_t limit;
    int64_t offset;
    auditlog::TimePoint start;
    auditlog::TimePoint end;
    const char* provider;
    const char* min_sensitivity;
  } cases[] = {
      {"", 50, 0, {}, {}, "", ""},
      {"limit=500", 500, 0, {}, {}, "", ""},  // the store caps it
      {"limit=10&offset=10", 10, 10, {}, {}, "", ""},
      {"limit=0&offset=-3", 0, 0, {}, {}, "", ""},
      {"limit=ten&offset=1.5", 50, 0, {}, {}, "", ""},
      {"start=2026-01-15T10:00:00Z&end=2026-01-15T12:00:00%2B02:00", 50, 0, kStart, kStart, "",
       ""},
      {"start=yesterday&end=2026-01-15", 50, 0, {}, {}, "", ""},
      {"provider=openai&min_sensitivity=high", 50, 0, {}, {}, "openai", "high"},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so exactly one recorded query is expected.
    FakeAudit audit;
    Answer a = Audit(getLogs, &audit, "t1", c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    ASSERT_EQ(audit.queries.size(), 1u);
    const auto& q = audit.queries[0];
    EXPECT_EQ(q.TenantID, "t1") << c.query;
    // The caller's own user ID must not narrow the search: the logs cover the whole tenant.
    EXPECT_EQ(q.UserID, "") << c.query;
    EXPECT_EQ(q.Limit, c.limit) << c.query;
    EXPECT_EQ(q.Offset, c.offset) << c.query;
    EXPECT_EQ(q.StartTime, c.start) << c.query;
    EXPECT_EQ(q.EndTime, c.end) << c.query;
    EXPECT_EQ(q.Provider, c.provider) << c.query;
    EXPECT_EQ(q.MinSensitivity, c.min_sensitivity) << c.query;
    // The fake's result was left untouched, and here no rows are written as null, unlike the [] of
    // the user, flag and rate limit lists.
    EXPECT_EQ(a.body, "{\"Data\":null,\"Total\":0}\n");
  }
}

// Checks one successful cost query in full, then the refusals and failures that logs and costs
// share.
TEST(LogEndpointsTest, CostsAnswersAndErrors) {
  FakeAudit audit;
  audit.costs.Data = {{"gpt-4o", 12, 0.5, 3}};
  Answer costs = Audit(getCosts, &audit, "t1", "group_by=model&start=2026-01-15T10:00:00Z");
  ASSERT_EQ(costs.status, 200) << costs.body;
  EXPECT_EQ(costs.body,
            "{\"Data\":[{\"Key\":\"gpt-4o\",\"TotalTokens\":12,\"TotalCostUSD\":0.5,"
            "\"RequestCount\":3}]}\n");
  ASSERT_EQ(audit.cost_queries.size(), 1u);
  EXPECT_EQ(audit.cost_queries[0].TenantID, "t1");
  EXPECT_EQ(audit.cost_queries[0].GroupBy, "model");
  // It is enough here that the start was taken over at all; the exact parsing is covered by the
  // test above.
  EXPECT_NE(audit.cost_queries[0].StartTime, auditlog::TimePoint());

  // Set only after the successful call. The one fake error serves both queries, which is why the
  // costs case below also ends in "query logs".
  audit.fail = Error("clickhouse: query logs: connection refused");
  using Fn = Task<void> (*)(auditlog::Logger*, Request&, ResponseWriter&);
  // The first row has neither a logger nor claims and expects 501, so the component is checked
  // before the tenant.
  struct Case {
    const char* name;
    Fn fn;
    auditlog::Logger* audit;
    std::optional<std::string> tenant;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      {"logs without audit", getLogs, nullptr, std::nullopt, 501, "not_implemented", "",
       "audit logging not enabled"},
      {"costs without audit", getCosts, nullptr, "t1", 501, "not_implemented", "",
       "audit logging not enabled"},
      {"logs without claims", getLogs, &audit, std::nullopt, 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"logs failing", getLogs, &audit, "t1", 502, "api_error", "upstream_error",
       "failed to query logs: clickhouse: query logs: connection refused"},
      {"costs failing", getCosts, &audit, "t1", 502, "api_error", "upstream_error",
       "failed to query costs: clickhouse: query logs: connection refused"},
  };
  for (const auto& c : cases) {
    ExpectError(Audit(c.fn, c.audit, c.tenant, ""), c.status, c.type, c.code, c.message, c.name);
  }
}

class FakeRouter : public ProviderRouter {
 public:
  std::vector<circuitbreaker::Status> ProviderStatuses() const override { return statuses; }
  std::vector<circuitbreaker::Status> statuses;
};

TEST(ProviderStatusTest, BareArray) {
  FakeRouter router;
  // The router is passed as a pointer so that the last check can hand over null.
  auto call = [&](const ProviderRouter* r, std::optional<std::string> tenant) {
    return Call([r](Request& req, ResponseWriter& w) { return getProviderStatus(r, req, w); },
                std::move(tenant));
  };
  // No providers still give an array and not null.
  EXPECT_EQ(call(&router, "t1").body, "[]\n");
  // openai is supplied first but expected second, so the answer does not simply follow the
  // router's order. The empty opening time of the closed breaker is left out of the JSON instead
  // of being written as "".
  router.statuses = {{"openai", "open", 5, "2026-01-15T11:00:00+01:00"},
                     {"anthropic", "closed", 0, ""}};
  // Not tenant-specific: no claims needed.
  Answer a = call(&router, std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "[{\"provider\":\"anthropic\",\"state\":\"closed\",\"failures\":0},"
            "{\"provider\":\"openai\",\"state\":\"open\",\"failures\":5,"
            "\"opened_at\":\"2026-01-15T11:00:00+01:00\"}]\n");
  ExpectError(call(nullptr, "t1"), 501, "not_implemented", "", "provider router not configured",
              "no router");
}

}  // namespace
}  // namespace ostrane::admin::endpoints
