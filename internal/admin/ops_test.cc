/*
 * Sends in-memory requests through the admin routes and checks the status, error fields and
 * bodies, and what reached the database, the limiter or the audit logger. Admin builds the routes
 * once and turns each recorded response into an Answer, which ExpectError compares field by field.
 * The user, rate-limit and flag tests run against a Postgres schema created for each test and are
 * skipped without a database URL; logs, costs and provider status use in-process fakes. Tests set
 * their components on the handler before sending the first request.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "internal/admin/admin.h"
#include "internal/auditlog/auditlog.h"
#include "internal/flags/pg_store.h"
#include "internal/middleware/context.h"
#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/store.h"
#include "platform/http/router.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::admin {
namespace {

namespace log = platform::log;
namespace pg = platform::pg;

// One response as the tests see it. The json member stays null unless the body is non-empty and
// its type is exactly application/json.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  boost::json::value json;

  // Reads a string from the "error" object. at() throws when the object or key is missing, so
  // callers either expect an error answer or check for one first, as ExpectError does.
  std::string ErrorField(const char* key) const {
    return std::string(json.at("error").at(key).as_string());
  }
};

// The admin routes over whichever components a test sets.
class Admin {
 public:
  // The handler starts with at most an audit logger; tests add the database, limiter, router or
  // flag store through handler().
  Admin(std::shared_ptr<auditlog::Logger> audit, log::Logger& logger)
      : handler_(nullptr, nullptr, std::move(audit), logger) {}
  Handler& handler() { return handler_; }

  // Serves one request as a caller of `tenant` (no claims when nullopt).
  Answer Do(std::string method, std::string target, std::optional<std::string> tenant,
            std::string body = "", std::vector<std::string> roles = {"admin"}) {
    // The routes are built on the first request and reused, so one Admin can serve a whole
    // sequence of calls. The router is kept as a member beside the handler built from it.
    if (!built_) {
      routes_ = handler_.Routes();
      built_ = routes_->Build();
    }
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    // Splits the target at the first question mark: "/logs?limit=10" gives the path "/logs" and
    // the query "limit=10". Without one, find returns npos, so the path is the whole target and
    // the query is empty. Escapes such as %2B are passed on undecoded.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.body = std::move(body);
    // No tenant means no claims at all, while an empty string attaches claims with an empty
    // tenant. The tests need both, since tenant-bound routes must answer 401 to either.
    if (tenant) {
      middleware::WithClaims(req.ctx, {"user-1", *tenant, "u@x.fr", std::move(roles), "it"});
    }
    http::ResponseRecorder w;
    http::Serve(built_, req, w);
    Answer a{w.code(), w.body(), std::string(w.header().Get("Content-Type")), {}};
    // A 204 has no body, and parsing an empty string as JSON would throw.
    if (!a.body.empty() && a.content_type == "application/json") {
      a.json = boost::json::parse(a.body);
    }
    return a;
  }

 private:
  Handler handler_;
  std::unique_ptr<http::Router> routes_;
  http::Handler built_;
};

// Compares an error answer with the expected fields; the last argument names the case in the
// failure output. It uses EXPECT checks, so a table goes on to its next case after a mismatch.
void ExpectError(const Answer& a, int status, const char* type, const char* code,
                 const std::string& message, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.body;
  // ErrorField would throw on an answer without an error object. After a wrong status, already
  // reported with the body, the field checks would add only noise.
  if (a.status != status || !a.json.is_object() || !a.json.as_object().contains("error")) {
    return;
  }
  EXPECT_EQ(a.ErrorField("type"), type) << what;
  EXPECT_EQ(a.ErrorField("code"), code) << what;
  EXPECT_EQ(a.ErrorField("message"), message) << what;
}

// Gives each test its own schema, pool and capturing logger. Tests may therefore drop tables or
// count rows without affecting one another.
class PgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg::TestDatabaseURL().empty()) {
      // This leaves only this SetUp; a derived SetUp goes on after the base call. It must check
      // IsSkipped() itself before using the logger or pool, which are still null then.
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
    // Debug level and JSON format let tests search the sink for exact log fragments.
    logger_ = std::make_unique<log::Logger>(log::Level::kDebug, log::Format::kJSON, sink_.sink());
  }

  // Members are destroyed in reverse order, so the logger goes before the sink it writes to.
  // Members of derived fixtures, such as the Admin holding the logger, go before all of these.
  log::CapturingSink sink_;
  std::unique_ptr<log::Logger> logger_;
  std::unique_ptr<pg::TestSchema> schema_;
  std::shared_ptr<pg::Pool> pool_;
};

// ---- users

class UserEndpointsTest : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    // After a skip, logger_ is null and dereferencing it below would crash.
    if (!IsSkipped()) {
      admin_ = std::make_unique<Admin>(nullptr, *logger_);
      admin_->handler().WithDB(pool_);
    }
  }
  std::unique_ptr<Admin> admin_;
};

// Several rows carry more than one fault, and the answer shows which check ran first. "create
// without claims" also sends the broken body "{" and must get 401; "create without database" sends
// the same body with a tenant and must get 501.
TEST_F(UserEndpointsTest, ChecksComeInOrder) {
  Admin no_db(nullptr, *logger_);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> tenant;
    // Picks the Admin for the row: the fixture's one with a pool, or the local one without.
    bool with_db;
    const char* body;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      // The tenant comes before everything, even a missing database or a bad body.
      {"list without claims", "GET", "/users", std::nullopt, false, "", 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"create without claims", "POST", "/users", std::nullopt, true, "{", 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      {"get with an empty tenant", "GET", "/users/x", "", true, "", 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"update without claims", "PUT", "/users/x", std::nullopt, true, "", 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      {"delete without claims", "DELETE", "/users/x", std::nullopt, true, "", 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      // Then the database, before the body.
      {"list without database", "GET", "/users", "t1", false, "", 501, "not_implemented", "",
       "database not configured"},
      {"create without database", "POST", "/users", "t1", false, "{", 501, "not_implemented", "",
       "database not configured"},
      {"delete without database", "DELETE", "/users/x", "t1", false, "", 501, "not_implemented", "",
       "database not configured"},
      // Then the body, then validation.
      {"create with an empty body", "POST", "/users", "t1", true, "", 400, "invalid_request_error",
       "invalid_request", "invalid JSON: EOF"},
      {"update with a wrong type", "PUT", "/users/x", "t1", true, R"({"is_active":"no"})", 400,
       "invalid_request_error", "invalid_request",
       "invalid JSON: field \"is_active\": expected boolean, got string"},
      {"create without name", "POST", "/users", "t1", true, R"({"email":"a@x.fr"})", 400,
       "invalid_request_error", "invalid_request", "email and name are required"},
      {"create without email", "POST", "/users", "t1", true, R"({"name":"A","email":""})", 400,
       "invalid_request_error", "invalid_request", "email and name are required"},
  };
  for (const auto& c : cases) {
    Admin& a = c.with_db ? *admin_ : no_db;
    ExpectError(a.Do(c.method, c.path, c.tenant, c.body), c.status, c.type, c.code, c.message,
                c.name);
  }
  // Counts through the pool directly, not through the API, so a row written under any tenant would
  // show. The value arrives as text, hence the comparison with "0".
  auto count = pool_->Exec("SELECT count(*) FROM users", {});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count->rows[0][0], "0") << "a refused request wrote nothing";
}

// Follows two users through create, list, update, read and delete. It pins how missing fields are
// treated, which differs between POST and PUT: a create fills in defaults, while an update
// replaces the stored values with what was sent or with empty ones.
TEST_F(UserEndpointsTest, LifecycleAndActiveFlag) {
  // Only e-mail and name: active, role "user", no department.
  Answer created = admin_->Do("POST", "/users", "t1", R"({"email":"ann@x.fr","name":"Ann"})");
  // ASSERT and not EXPECT, because the lines below read fields that an error body lacks.
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.content_type, "application/json");
  const auto& u = created.json.as_object();
  std::string ann(u.at("id").as_string());
  EXPECT_EQ(u.at("tenant_id"), "t1");
  EXPECT_EQ(u.at("role"), "user");
  EXPECT_EQ(u.at("department"), "");
  EXPECT_EQ(u.at("is_active"), true);

  // Created inactive; a PUT that leaves is_active out reactivates.
  Answer inactive = admin_->Do("POST", "/users", "t1",
                               R"({"email":"bob@x.fr","name":"Bob","is_active":false,"role":""})");
  ASSERT_EQ(inactive.status, 201) << inactive.body;
  EXPECT_EQ(inactive.json.at("is_active"), false);
  // On create an empty role counts as missing and becomes "user"; the update further down keeps it
  // empty.
  EXPECT_EQ(inactive.json.at("role"), "user");
  std::string bob(inactive.json.at("id").as_string());

  // Inactive users are listed too, newest first.
  ASSERT_TRUE(pool_
                  ->Exec("UPDATE users SET created_at = created_at - interval '1 minute'"
                         " WHERE id = $1",
                         {ann})
                  .ok());
  // Ann has just been moved back one minute, so the expected order does not hang on how close
  // together the two inserts were.
  Answer list = admin_->Do("GET", "/users", "t1");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto& data = list.json.at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("id"), bob.c_str());
  EXPECT_EQ(data[1].at("id"), ann.c_str());

  // Neither is_active nor role is sent, so this one request shows both rules: the flag returns to
  // true and the role becomes empty.
  Answer reactivated =
      admin_->Do("PUT", "/users/" + bob, "t1", R"({"email":"bob@x.fr","name":"Bob"})");
  ASSERT_EQ(reactivated.status, 200) << reactivated.body;
  EXPECT_EQ(reactivated.json.at("is_active"), true);
  EXPECT_EQ(reactivated.json.at("role"), "") << "an update stores the role as sent";

  // An empty object replaces every field with empty values and reactivates.
  Answer emptied = admin_->Do("PUT", "/users/" + ann, "t1", "{}");
  ASSERT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(emptied.json.at("email"), "");
  EXPECT_EQ(emptied.json.at("name"), "");
  EXPECT_EQ(emptied.json.at("is_active"), true);

  // A separate read shows that the update was stored and not merely echoed in the PUT's answer.
  Answer got = admin_->Do("GET", "/users/" + bob, "t1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json.at("email"), "bob@x.fr");

  Answer del = admin_->Do("DELETE", "/users/" + bob, "t1");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // Deleting is not idempotent in its status: the first call answers 204, a repeat 404.
  ExpectError(admin_->Do("DELETE", "/users/" + bob, "t1"), 404, "not_found_error", "",
              "user not found", "second delete");

  // Another tenant sees no users.
  EXPECT_EQ(admin_->Do("GET", "/users", "t2").body, "{\"data\":[]}\n");
}

// A user of another tenant must look exactly like one that does not exist. The "unknown" row gets
// the same status and message as the three rows using a real id of t1, so t2 cannot tell the cases
// apart.
TEST_F(UserEndpointsTest, AnotherTenantsUserIsNotFound) {
  Answer created = admin_->Do("POST", "/users", "t1", R"({"email":"ann@x.fr","name":"Ann"})");
  ASSERT_EQ(created.status, 201);
  std::string id(created.json.at("id").as_string());
  struct Case {
    const char* method;
    std::string id;
  } cases[] = {{"GET", id}, {"PUT", id}, {"DELETE", id}, {"GET", "unknown"}};
  for (const auto& c : cases) {
    // The same valid body goes with every method, so the PUT cannot be refused for its content and
    // has to reach the lookup.
    ExpectError(admin_->Do(c.method, "/users/" + c.id, "t2", R"({"email":"x@x.fr","name":"X"})"),
                404, "not_found_error", "", "user not found", c.method);
  }
  // Read as the owner: neither the PUT nor the DELETE sent by t2 touched the row.
  Answer still = admin_->Do("GET", "/users/" + id, "t1");
  ASSERT_EQ(still.status, 200);
  EXPECT_EQ(still.json.at("email"), "ann@x.fr");
}

// Database errors must surface as 502 with the store's message. The first half provokes a
// constraint error, the second makes whole statements fail.
TEST_F(UserEndpointsTest, StoreFailuresAre502) {
  ASSERT_EQ(admin_->Do("POST", "/users", "t1", R"({"email":"ann@x.fr","name":"Ann"})").status, 201);
  // A constraint rejection lands in the creation error.
  Answer dup = admin_->Do("POST", "/users", "t1", R"({"email":"ann@x.fr","name":"Ann"})");
  EXPECT_EQ(dup.status, 502);
  EXPECT_EQ(dup.ErrorField("code"), "upstream_error");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the text comes from the database and is not pinned.
  EXPECT_EQ(dup.ErrorField("message").rfind("failed to create user: users create: ", 0), 0u)
      << dup.body;

  // With the table gone, every user query fails. The schema belongs to this test alone, so nothing
  // has to be restored.
  ASSERT_TRUE(pool_->Exec("DROP TABLE users", {}).ok());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    // The list row has the handler's own prefix before the store's; the messages for get, update
    // and delete begin directly with the store's.
    const char* prefix;
  } cases[] = {
      {"GET", "/users", "", "failed to list users: users list: "},
      {"GET", "/users/x", "", "users get: "},
      {"PUT", "/users/x", "{}", "users update: "},
      {"DELETE", "/users/x", "", "users delete: "},
  };
  for (const auto& c : cases) {
    Answer a = admin_->Do(c.method, c.path, "t1", c.body);
    EXPECT_EQ(a.status, 502) << c.method;
    EXPECT_EQ(a.ErrorField("type"), "api_error") << c.method;
    EXPECT_EQ(a.ErrorField("message").rfind(c.prefix, 0), 0u) << c.method << ": " << a.body;
  }
}

// ---- rate limits

class RateLimitEndpointsTest : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    // The limiter's defaults, in field order: 1000 requests a minute with a burst of 200 for the
    // tenant, 100 with a burst of 20 per user, enabled. Tests below expect these numbers whenever
    // a tenant has no override.
    limiter_ = std::make_shared<ratelimit::Limiter>(
        ratelimit::RateLimitConfig{"", 1000, 200, 100, 20, true}, *logger_);
    admin_ = std::make_unique<Admin>(nullptr, *logger_);
    // The rate-limit routes need both calls: the limiter alone still answers 501. The fixture
    // keeps its own pointer to the limiter, so tests can read or change memory behind the API.
    admin_->handler().WithDB(pool_).WithRateLimiter(limiter_);
  }

  std::shared_ptr<ratelimit::Limiter> limiter_;
  std::unique_ptr<Admin> admin_;
};

// Sends requests that must all be refused, then checks that neither the limiter nor the table
// changed.
TEST_F(RateLimitEndpointsTest, RefusalsChangeNothing) {
  // Set in memory only, with no row behind it. That makes t2 a target whose change would be
  // noticed, and it is why t2's own DELETE finds nothing in the store and gets 404.
  limiter_->SetConfig({"t2", 5, 5, 5, 5, true});
  Admin no_db(nullptr, *logger_);  // limiter without store
  no_db.handler().WithRateLimiter(limiter_);
  const char* kForbidden = "cannot manage another tenant's rate limits";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> tenant;
    const char* body;
    // False selects the Admin whose limiter has no store. The first row adds missing claims and a
    // broken body to that, and the 501 shows that the component check comes before both.
    bool enabled;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      {"component first", "PUT", "/rate-limits/t1", std::nullopt, "{", false, 501,
       "not_implemented", "", "rate limiting not enabled"},
      {"list without store", "GET", "/rate-limits", "t1", "", false, 501, "not_implemented", "",
       "rate limiting not enabled"},
      {"no claims", "GET", "/rate-limits/t1", std::nullopt, "", true, 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"list without claims", "GET", "/rate-limits", std::nullopt, "", true, 401,
       "authentication_error", "invalid_api_key", "missing authentication"},
      {"get another tenant", "GET", "/rate-limits/t2", "t1", "", true, 403, "permission_error",
       "insufficient_permissions", kForbidden},
      {"put another tenant", "PUT", "/rate-limits/t2", "t1", R"({"requests_per_min":0})", true, 403,
       "permission_error", "insufficient_permissions", kForbidden},
      {"delete another tenant", "DELETE", "/rate-limits/t2", "t1", "", true, 403,
       "permission_error", "insufficient_permissions", kForbidden},
      {"tenant before body", "PUT", "/rate-limits/t2", "t1", "{", true, 403, "permission_error",
       "insufficient_permissions", kForbidden},
      {"tenant compared exactly", "PUT", "/rate-limits/T1", "t1", "{}", true, 403,
       "permission_error", "insufficient_permissions", kForbidden},
      {"bad body", "PUT", "/rate-limits/t1", "t1", R"({"burst_size":"10"})", true, 400,
       "invalid_request_error", "invalid_request",
       "invalid JSON: field \"burst_size\": expected integer, got string"},
      {"empty body", "PUT", "/rate-limits/t1", "t1", "", true, 400, "invalid_request_error",
       "invalid_request", "invalid JSON: EOF"},
      {"delete without override", "DELETE", "/rate-limits/t2", "t2", "", true, 404,
       "not_found_error", "", "rate limit config not found"},
  };
  for (const auto& c : cases) {
    Admin& a = c.enabled ? *admin_ : no_db;
    ExpectError(a.Do(c.method, c.path, c.tenant, c.body), c.status, c.type, c.code, c.message,
                c.name);
  }
  // t2's in-memory override is untouched (also by its own 404 delete), and
  // nothing was stored.
  EXPECT_EQ(limiter_->ListConfigs(),
            (std::vector<ratelimit::RateLimitConfig>{{"t2", 5, 5, 5, 5, true}}));
  // Complements the check of the limiter's memory: a refused PUT must not leave a row behind
  // either.
  auto rows = pool_->Exec("SELECT count(*) FROM rate_limit_configs", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->rows[0][0], "0");
}

// Walks one tenant through default, override and back to default, comparing the answers with the
// limiter's memory at each stage.
TEST_F(RateLimitEndpointsTest, PutGetListDeleteKeepStoreAndLimiterInStep) {
  // Without a row: the effective limits, i.e. the defaults named for t1.
  Answer before = admin_->Do("GET", "/rate-limits/t1", "t1");
  // The status is checked first, since this body is used again at the end as the reference for the
  // restored defaults.
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.body,
            "{\"TenantID\":\"t1\",\"RequestsPerMin\":1000,\"BurstSize\":200,\"UserRPM\":100,"
            "\"UserBurst\":20,\"IsEnabled\":true}\n");

  // Values stored as decoded: missing keys are 0/false, so t1 is unlimited.
  Answer put = admin_->Do("PUT", "/rate-limits/t1", "t1", R"({"requests_per_min": 60})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body,
            "{\"TenantID\":\"t1\",\"RequestsPerMin\":60,\"BurstSize\":0,\"UserRPM\":0,"
            "\"UserBurst\":0,\"IsEnabled\":false}\n");
  // Memory holds the same values as the answer: the PUT reached the limiter without a reload.
  EXPECT_EQ(limiter_->configFor("t1"), (ratelimit::RateLimitConfig{"t1", 60, 0, 0, 0, false}));
  EXPECT_TRUE(sink_.Contains(R"("msg":"rate limit config updated","tenant_id":"t1","rpm":60)"));
  // 500 calls in a row exceed the override's 60 a minute as well as the default user burst of 20.
  // That all pass shows the disabled override is in force, not the defaults.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(limiter_->Allow("t1", "u")) << "a disabled override limits nothing";
  }

  // Another tenant's override never shows in t1's list.
  limiter_->SetConfig({"t9", 1, 1, 1, 1, true});
  Answer list = admin_->Do("GET", "/rate-limits", "t1");
  ASSERT_EQ(list.status, 200);
  // The limiter now holds overrides for t1 and t9, so a size of one proves the filter.
  ASSERT_EQ(list.json.at("data").as_array().size(), 1u);
  EXPECT_EQ(list.json.at("data").as_array()[0].at("TenantID"), "t1");
  // t3 has no override, and the list does not fall back to defaults: it is an empty array, not
  // null.
  EXPECT_EQ(admin_->Do("GET", "/rate-limits", "t3").body, "{\"data\":[]}\n");

  // This GET finds a row and answers from the store, where the first GET of the test had to ask
  // the limiter.
  EXPECT_EQ(admin_->Do("GET", "/rate-limits/t1", "t1").body, put.body) << "the stored row";

  Answer del = admin_->Do("DELETE", "/rate-limits/t1", "t1");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(sink_.Contains(R"("msg":"rate limit config deleted","tenant_id":"t1")"));
  // The delete must also clear the limiter's memory; otherwise the override of 60 would still
  // apply here.
  EXPECT_EQ(limiter_->configFor("t1").RequestsPerMin, 1000) << "back to the defaults";
  EXPECT_EQ(admin_->Do("GET", "/rate-limits/t1", "t1").body, before.body);
}

// If the store fails, the limiter must keep its current override, whether the request wanted to
// replace or remove it.
TEST_F(RateLimitEndpointsTest, StoreFailureLeavesTheLimiterAlone) {
  // Placed directly in memory with values that differ from both the defaults and the PUT below, so
  // any change is visible.
  limiter_->SetConfig({"t1", 5, 5, 5, 5, true});
  ASSERT_TRUE(pool_->Exec("DROP TABLE rate_limit_configs", {}).ok());
  struct Case {
    const char* method;
    const char* body;
    const char* prefix;
  } cases[] = {
      {"PUT", R"({"requests_per_min":1,"is_enabled":true})",
       "failed to upsert rate limit: ratelimit: upsert: "},
      {"GET", "", "failed to get rate limit: ratelimit: get: "},
      {"DELETE", "", "failed to delete rate limit: ratelimit: delete: "},
  };
  for (const auto& c : cases) {
    Answer a = admin_->Do(c.method, "/rate-limits/t1", "t1", c.body);
    EXPECT_EQ(a.status, 502) << c.method;
    EXPECT_EQ(a.ErrorField("code"), "upstream_error") << c.method;
    EXPECT_EQ(a.ErrorField("message").rfind(c.prefix, 0), 0u) << c.method << ": " << a.body;
  }
  // A PUT that reached the limiter would show 1 request a minute, a DELETE the default 1000. Still
  // reading 5 rules out both.
  EXPECT_EQ(limiter_->configFor("t1"), (ratelimit::RateLimitConfig{"t1", 5, 5, 5, 5, true}));
  // The success messages are logged after the limiter changes, so their absence confirms that the
  // handlers returned early.
  EXPECT_FALSE(sink_.Contains("rate limit config updated"));
  EXPECT_FALSE(sink_.Contains("rate limit config deleted"));
}

// ---- flags

class FlagEndpointsTest : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    store_ = std::make_shared<flags::PgFlagStore>(pool_);
    admin_ = std::make_unique<Admin>(nullptr, *logger_);
    // Flags need just this store; the handler gets no database of its own here.
    admin_->handler().WithFlagStore(store_);
  }
  std::shared_ptr<flags::PgFlagStore> store_;
  std::unique_ptr<Admin> admin_;
};

// Covers refusals before the store is reached, again with rows that fail several checks at once:
// the first has neither store nor claims and must get 501, not 401.
TEST_F(FlagEndpointsTest, Errors) {
  Admin no_store(nullptr, *logger_);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> tenant;
    const char* body;
    // False selects the Admin without a flag store.
    bool enabled;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      {"component before tenant", "GET", "/flags", std::nullopt, "", false, 501, "not_implemented",
       "", "feature flag store not enabled"},
      {"put without store", "PUT", "/flags/x", "t1", "{}", false, 501, "not_implemented", "",
       "feature flag store not enabled"},
      {"no claims", "PUT", "/flags/x", std::nullopt, "{}", true, 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"empty body", "PUT", "/flags/pii_enabled", "t1", "", true, 400, "invalid_request_error",
       "invalid_request", "invalid JSON: EOF"},
      {"wrong type", "PUT", "/flags/pii_enabled", "t1", R"({"enabled":1})", true, 400,
       "invalid_request_error", "invalid_request",
       "invalid JSON: field \"enabled\": expected boolean, got number"},
  };
  for (const auto& c : cases) {
    Admin& a = c.enabled ? *admin_ : no_store;
    ExpectError(a.Do(c.method, c.path, c.tenant, c.body), c.status, c.type, c.code, c.message,
                c.name);
  }
}

// A tenant sees its own flags plus the global ones but can change only its own. The global flag is
// inserted by SQL with a NULL tenant, because the API writes flags for the caller's tenant alone.
TEST_F(FlagEndpointsTest, OwnTenantOnlyGlobalsReadNeverWritten) {
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO feature_flags (tenant_id, name, is_enabled)"
                         " VALUES (NULL, 'routing_enabled', true)",
                         {})
                  .ok());
  // {} means false.
  Answer put = admin_->Do("PUT", "/flags/pii_enabled", "t1", "{}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json.at("TenantID"), "t1");
  EXPECT_EQ(put.json.at("Name"), "pii_enabled");
  EXPECT_EQ(put.json.at("IsEnabled"), false);
  // The extra "tenant" key, which would name no tenant, has no effect: the same flag of t1 is
  // updated.
  Answer on = admin_->Do("PUT", "/flags/pii_enabled", "t1", R"({"enabled":true,"tenant":""})");
  ASSERT_EQ(on.status, 200);
  // An equal ID shows that the second PUT changed the existing row and did not add another.
  EXPECT_EQ(on.json.at("ID"), put.json.at("ID")) << "one flag per tenant and name";
  EXPECT_EQ(on.json.at("IsEnabled"), true);

  Answer list = admin_->Do("GET", "/flags", "t1");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto& data = list.json.at("data").as_array();
  // One flag of its own and one global. The NULL tenant of the global flag appears as an empty
  // string in the answer.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("Name"), "pii_enabled");
  EXPECT_EQ(data[1].at("Name"), "routing_enabled");
  EXPECT_EQ(data[1].at("TenantID"), "");
  // Another tenant sees the global flag only.
  EXPECT_EQ(admin_->Do("GET", "/flags", "t2").json.at("data").as_array().size(), 1u);

  // The global flag cannot be deleted through a tenant.
  ExpectError(admin_->Do("DELETE", "/flags/routing_enabled", "t1"), 404, "not_found_error", "",
              "feature flag not found", "global-only delete");
  EXPECT_EQ(admin_->Do("DELETE", "/flags/pii_enabled", "t1").status, 204);
  ExpectError(admin_->Do("DELETE", "/flags/pii_enabled", "t1"), 404, "not_found_error", "",
              "feature flag not found", "second delete");
  // What remains is the global flag, which survived the refused delete above.
  EXPECT_EQ(admin_->Do("GET", "/flags", "t1").json.at("data").as_array().size(), 1u);

  // Removes the global flag too, since it would otherwise appear in every tenant's list and none
  // could be empty.
  ASSERT_TRUE(pool_->Exec("DELETE FROM feature_flags", {}).ok());
  EXPECT_EQ(admin_->Do("GET", "/flags", "t3").body, "{\"data\":[]}\n");

  // From here each flag query fails; the rows below check that all three handlers report this as
  // 502 with their own prefix.
  ASSERT_TRUE(pool_->Exec("DROP TABLE feature_flags", {}).ok());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* prefix;
  } failures[] = {
      {"PUT", "/flags/x", "{}", "failed to set flag: "},
      {"GET", "/flags", "", "failed to list flags: "},
      {"DELETE", "/flags/x", "", "failed to delete flag: "},
  };
  for (const auto& c : failures) {
    Answer a = admin_->Do(c.method, c.path, "t1", c.body);
    EXPECT_EQ(a.status, 502) << c.method;
    EXPECT_EQ(a.ErrorField("message").rfind(c.prefix, 0), 0u) << c.method << ": " << a.body;
  }
}

// ---- logs, costs, provider status

class FakeAudit : public auditlog::Logger {
 public:
  void Log(auditlog::AuditEntry) override {}
  Task<Result<auditlog::AuditResult>> Query(Context&, auditlog::AuditQuery q) override {
    queries.push_back(q);
    // A default-constructed Error counts as ok, so the fake succeeds until a test sets this field.
    // The query is recorded before the check, so failing calls are kept as well.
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
  // Shared by both query methods: once set, logs and costs fail with the same message.
  Error fail;
};

// Checks how the URL's parameters become an AuditQuery. Bad values never cause an error: they fall
// back to limit 50, offset 0 or an open bound.
TEST(LogEndpointsTest, QueryParameters) {
  using std::chrono::seconds;
  // Both bounds of the row with two valid times equal this instant. Its end, 12:00:00%2B02:00,
  // decodes to 12:00 at two hours ahead of UTC, which is 10:00 UTC. The plus sign is escaped
  // because a bare one stands for a space in a form-encoded query.
  const auditlog::TimePoint kStart(seconds(1768471200));  // 2026-01-15T10:00:00Z
  // An explicit limit of 0 is kept and does not turn into the default, while an offset of -3
  // becomes 0. A date without a time, such as 2026-01-15, does not parse and leaves its bound
  // open.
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
      {"start=2026-01-15T10:00:00Z&end=2026-01-15T12:00:00%2B02:00", 50, 0, kStart, kStart, "", ""},
      {"start=yesterday&end=2026-01-15", 50, 0, {}, {}, "", ""},
      {"provider=openai&min_sensitivity=high", 50, 0, {}, {}, "openai", "high"},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so the single recorded query below belongs to this row.
    auto audit = std::make_shared<FakeAudit>();
    Admin admin(audit, log::Logger::Discard());
    // Auditors read the log too.
    Answer a = admin.Do("GET", std::string("/logs?") + c.query, "t1", "", {"auditor"});
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    // Must stop the test on a mismatch, since the next line takes the first element.
    ASSERT_EQ(audit->queries.size(), 1u);
    const auto& q = audit->queries[0];
    EXPECT_EQ(q.TenantID, "t1") << c.query;
    // No query parameter feeds this field, so it stays empty and the log covers all users of the
    // tenant.
    EXPECT_EQ(q.UserID, "") << c.query;
    EXPECT_EQ(q.Limit, c.limit) << c.query;
    EXPECT_EQ(q.Offset, c.offset) << c.query;
    EXPECT_EQ(q.StartTime, c.start) << c.query;
    EXPECT_EQ(q.EndTime, c.end) << c.query;
    EXPECT_EQ(q.Provider, c.provider) << c.query;
    EXPECT_EQ(q.MinSensitivity, c.min_sensitivity) << c.query;
    // The fake's untouched result has no data, which is written as null here, unlike the empty
    // arrays of the flag and rate-limit lists.
    EXPECT_EQ(a.body, "{\"Data\":null,\"Total\":0}\n");
  }
}

// First one successful cost query, with its exact answer and the query behind it, then the
// failures of both routes.
TEST(LogEndpointsTest, CostsAnswersAndErrors) {
  auto audit = std::make_shared<FakeAudit>();
  Admin admin(audit, log::Logger::Discard());
  Admin none(nullptr, log::Logger::Discard());
  // One group, in field order: key, total tokens, total cost in dollars and number of requests.
  // The body compared below shows the same four values under their names.
  audit->costs.Data = {{"gpt-4o", 12, 0.5, 3}};
  Answer costs = admin.Do("GET", "/costs?group_by=model&start=2026-01-15T10:00:00Z", "t1");
  ASSERT_EQ(costs.status, 200) << costs.body;
  EXPECT_EQ(costs.body,
            "{\"Data\":[{\"Key\":\"gpt-4o\",\"TotalTokens\":12,\"TotalCostUSD\":0.5,"
            "\"RequestCount\":3}]}\n");
  ASSERT_EQ(audit->cost_queries.size(), 1u);
  EXPECT_EQ(audit->cost_queries[0].TenantID, "t1");
  EXPECT_EQ(audit->cost_queries[0].GroupBy, "model");
  // Checks just that the bound was set; the parsing itself is pinned by the test above.
  EXPECT_NE(audit->cost_queries[0].StartTime, auditlog::TimePoint());

  // Set after the successful query, and used by both routes. This is why the failing costs row
  // also expects the text "query logs" behind its own prefix.
  audit->fail = Error("clickhouse: query logs: connection refused");
  struct Case {
    const char* name;
    // A reference, so each row names its Admin directly. The first row uses the one without a
    // logger and sends no claims, and the 501 shows which check comes first.
    Admin& admin;
    const char* path;
    std::optional<std::string> tenant;
    int status;
    const char* type;
    const char* code;
    const char* message;
  } cases[] = {
      {"logs without audit, before the tenant", none, "/logs", std::nullopt, 501, "not_implemented",
       "", "audit logging not enabled"},
      {"costs without audit", none, "/costs", "t1", 501, "not_implemented", "",
       "audit logging not enabled"},
      {"logs without claims", admin, "/logs", std::nullopt, 401, "authentication_error",
       "invalid_api_key", "missing authentication"},
      {"logs failing", admin, "/logs", "t1", 502, "api_error", "upstream_error",
       "failed to query logs: clickhouse: query logs: connection refused"},
      {"costs failing", admin, "/costs", "t1", 502, "api_error", "upstream_error",
       "failed to query costs: clickhouse: query logs: connection refused"},
  };
  for (const auto& c : cases) {
    ExpectError(c.admin.Do("GET", c.path, c.tenant), c.status, c.type, c.code, c.message, c.name);
  }
}

// Returns a copy of a list the test can change between requests, so one router can serve both the
// empty and the filled case.
class FakeRouter : public ProviderRouter {
 public:
  std::vector<circuitbreaker::Status> ProviderStatuses() const override { return statuses; }
  std::vector<circuitbreaker::Status> statuses;
};

// The answer is a plain array, not an object with a "data" key like the flag and rate-limit lists.
TEST(ProviderStatusTest, BareArray) {
  auto router = std::make_shared<FakeRouter>();
  Admin admin(nullptr, log::Logger::Discard());
  admin.handler().WithRouter(router);
  // With no providers the answer is an empty array, not null.
  EXPECT_EQ(admin.Do("GET", "/providers/status", "t1").body, "[]\n");
  // Listed in reverse alphabetical order on purpose: the expected body has anthropic first, so the
  // handler must have sorted them. The second entry's empty time also shows that "opened_at" is
  // left out when there is none.
  router->statuses = {{"openai", "open", 5, "2026-01-15T11:00:00+01:00"},
                      {"anthropic", "closed", 0, ""}};
  // Not tenant-specific: a caller without a tenant is served.
  Answer a = admin.Do("GET", "/providers/status", "", "", {"auditor"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "[{\"provider\":\"anthropic\",\"state\":\"closed\",\"failures\":0},"
            "{\"provider\":\"openai\",\"state\":\"open\",\"failures\":5,"
            "\"opened_at\":\"2026-01-15T11:00:00+01:00\"}]\n");
  Admin none(nullptr, log::Logger::Discard());
  // A valid tenant does not help here: without a router the route answers 501.
  ExpectError(none.Do("GET", "/providers/status", "t1"), 501, "not_implemented", "",
              "provider router not configured", "no router");
}

}  // namespace
}  // namespace ostrane::admin
