// The policy endpoints through the admin routes, over a scripted rule store
// and a real rule cache: answer shapes, error texts, the order of the checks,
// and which writes invalidate the cache.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "internal/admin/admin.h"
#include "internal/admin/routes.h"
#include "internal/middleware/context.h"
#include "internal/routing/cache.h"
#include "internal/routing/store.h"
#include "platform/http/router.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::admin {
namespace {

using routing::RoutingRule;

// Keeps rules in memory per tenant; `fail` makes every call fail.
class FakeStore : public routing::RuleStore {
 public:
  std::vector<RoutingRule> rows;
  // A default Error counts as ok, so assigning Error() makes the store work again.
  Error fail;
  // Counts ListActive calls, failed ones included, which lets tests tell a cache hit from a
  // reload.
  int lists = 0;
  int next = 1;

  Task<Result<std::vector<RoutingRule>>> ListActive(Context&, std::string tenant) override {
    lists++;
    if (!fail.ok()) co_return fail;
    std::vector<RoutingRule> out;
    for (const auto& r : rows) {
      // Disabled rows are left out here, while Get still returns them; the update test depends on
      // both.
      if (r.TenantID == tenant && r.IsEnabled) out.push_back(r);
    }
    co_return out;
  }
  Task<Result<RoutingRule>> Create(Context&, RoutingRule r) override {
    if (!fail.ok()) co_return fail;
    r.ID = "r-" + std::to_string(next++);
    r.CreatedAt = r.UpdatedAt =
        std::chrono::system_clock::time_point(std::chrono::seconds(1767605400));
    rows.push_back(r);
    co_return r;
  }
  Task<Result<RoutingRule>> Get(Context&, std::string id, std::string tenant) override {
    if (!fail.ok()) co_return fail;
    for (const auto& r : rows) {
      if (r.ID == id && r.TenantID == tenant) co_return r;
    }
    co_return routing::ErrNotFound;
  }
  Task<Result<RoutingRule>> Update(Context&, RoutingRule in) override {
    if (!fail.ok()) co_return fail;
    for (auto& r : rows) {
      if (r.ID == in.ID && r.TenantID == in.TenantID) {
        // The handler's rule carries no times, so they are taken from the stored row before it is
        // overwritten; UpdatedAt ends up equal to CreatedAt.
        in.CreatedAt = in.UpdatedAt = r.CreatedAt;
        r = in;
        co_return r;
      }
    }
    co_return routing::ErrNotFound;
  }
  Task<Error> Delete(Context&, std::string id, std::string tenant) override {
    if (!fail.ok()) co_return fail;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->ID == id && it->TenantID == tenant) {
        rows.erase(it);
        // Returning at once matters: erase has invalidated the iterator, so the loop must not
        // advance it.
        co_return Error();
      }
    }
    co_return routing::ErrNotFound;
  }
};

struct Reply {
  int status;
  std::string body;
  boost::json::value json;
};

class PoliciesTest : public ::testing::Test {
 protected:
  PoliciesTest() {
    // The handler gets the same store and cache the fixture holds, so tests can script failures
    // and inspect rows directly. GoogleTest builds a new fixture per test, so each starts with no
    // rows and IDs from r-1.
    handler_ = New(store_, cache_, platform::log::Logger::Discard());
    routes_ = handler_->Routes();
    serve_ = routes_->Build();
  }

  Reply Call(std::string method, std::string path, std::string body = "",
             std::vector<std::string> roles = {"admin"}, std::string tenant = "t-1") {
    http::Request req;
    req.method = std::move(method);
    req.path = req.target = std::move(path);
    req.body = std::move(body);
    // Claims are put straight into the request context. An empty tenant still gives a claims
    // object, so it exercises the empty TenantID case and not the null one.
    middleware::WithClaims(req.ctx, {"u-1", std::move(tenant), "", std::move(roles), ""});
    http::ResponseRecorder w;
    http::Serve(serve_, req, w);
    Reply r{w.code(), w.body(), nullptr};
    // Only object bodies are parsed: the empty body of a 204 would make parse throw.
    if (!w.body().empty() && w.body()[0] == '{') r.json = boost::json::parse(w.body());
    return r;
  }
  static std::string Message(const Reply& r) {
    // at() throws when a key is missing, so calling this on a success reply fails the test rather
    // than returning an empty text.
    return std::string(r.json.at("error").at("message").as_string());
  }
  // Loads the tenant into the cache and returns how often the store was listed.
  int Warm() {
    // Get reads through the cache: a hit leaves the count as it was, a miss lists the store and
    // adds one. Comparing two results therefore shows whether a write dropped the entry.
    Context ctx;
    // The lambda captures nothing and takes its references as parameters, because a coroutine
    // keeps parameters in its frame but reaches captures through the lambda object.
    http::RunTask([](routing::RuleCache& c, Context& ctx) -> Task<void> {
      (void)co_await c.Get(ctx, "t-1");
    }(*cache_, ctx));
    return store_->lists;
  }

  // Declared before cache_, whose initializer reads it; members are initialized in declaration
  // order.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<routing::RuleCache> cache_ = std::make_shared<routing::RuleCache>(
      store_, std::chrono::hours(1), platform::log::Logger::Discard());
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<http::Router> routes_;
  http::Handler serve_;
};

// Leaves out priority to reach the default of 100, and is enabled so that it shows up in the list.
constexpr const char* kPolicy =
    R"({"name":"RH","description":"d","is_enabled":true,)"
    R"("conditions":[{"field":"user.department","operator":"eq","value":"rh"}],)"
    R"("action":{"provider":"ollama","fallback_providers":["openai"]}})";

TEST_F(PoliciesTest, CreateListGetUpdateDelete) {
  EXPECT_EQ(Call("GET", "/policies").body, "{\"data\":null}\n");

  // The count is 2 here: the GET above listed once and this load once. After the POST the next
  // load makes it 3; a surviving entry would leave it at 2.
  int before = Warm();
  Reply created = Call("POST", "/policies", kPolicy);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json.at("Priority").as_int64(), 100);  // absent priority
  EXPECT_EQ(created.json.at("TenantID").as_string(), "t-1");
  std::string id(created.json.at("ID").as_string());
  EXPECT_EQ(Warm(), before + 1);  // the write invalidated the tenant

  Reply list = Call("GET", "/policies");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.at("data").as_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/policies/" + id).json.at("Name").as_string(), "RH");

  // Update replaces everything: absent priority is 0, absent is_enabled disables.
  Reply updated =
      Call("PUT", "/policies/" + id, R"({"name":"RH2","action":{"provider":"openai"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json.at("Priority").as_int64(), 0);
  EXPECT_FALSE(updated.json.at("IsEnabled").as_bool());
  EXPECT_TRUE(updated.json.at("Conditions").is_null());
  EXPECT_EQ(Call("GET", "/policies").body, "{\"data\":null}\n");  // disabled: not listed
  EXPECT_EQ(Call("GET", "/policies/" + id).status, 200);          // but still found

  // The PUT emptied the cache, so it has to be filled again; otherwise the reload after DELETE
  // would prove nothing about DELETE.
  before = Warm();
  Reply del = Call("DELETE", "/policies/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Warm(), before + 1);
  Reply again = Call("DELETE", "/policies/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body,
            R"({"error":{"type":"not_found_error","message":"policy not found","code":""}})"
            "\n");
}

TEST_F(PoliciesTest, BadBodiesAndValidation) {
  struct Case {
    const char* body;
    // Compared as a prefix, so the bare "invalid JSON: " entry accepts any decoder text after it.
    std::string want;
  };
  const Case cases[] = {
      {"", "invalid JSON: EOF"},
      {"{", "invalid JSON: unexpected EOF"},
      {R"({"name":5})", R"(invalid JSON: field "name": expected string, got number)"},
      {R"({"name":"x","priority":"high"})",
       R"(invalid JSON: field "priority": expected integer, got string)"},
      {R"({"name":"x","conditions":{}})", "invalid JSON: "},
      {R"({})", "name is required"},
      {R"({"name":"","action":{}})", "name is required"},
      {R"({"name":"x"})", "action.provider is required"},
      {R"({"name":"x","action":{"provider":"openai"},"conditions":[{"field":"user.role","operator":"eq"},{"field":"department","operator":"eq","value":"rh"}]})",
       R"(condition[1]: unknown field "department")"},
      {R"({"name":"x","action":{"provider":"openai"},"conditions":[{"field":"user.role","operator":"matches","value":"(a"}]})",
       R"(condition[0]: invalid pattern "(a": missing ): (a)"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"POST", "PUT"}) {
      // r-9 does not exist, so a 400 in place of a 404 also shows that PUT checks the body before
      // asking the store.
      Reply r = Call(method, std::string(method) == "POST" ? "/policies" : "/policies/r-9", c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.body;
      EXPECT_EQ(Message(r).rfind(c.want, 0), 0u) << method << " " << c.body << " → " << r.body;
      EXPECT_EQ(r.json.at("error").at("code").as_string(), "invalid_request");
    }
  }
  EXPECT_TRUE(store_->rows.empty());
}

TEST_F(PoliciesTest, StoreFailures) {
  int before = Warm();
  store_->fail = Error("routing_rules list: connection refused");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string want;
  };
  const std::string e = "routing_rules list: connection refused";
  // List, create and seed put their own prefix before the store's text; the routes that name a
  // rule ID pass it on bare. The policy bodies are valid, so the calls get as far as the store.
  const Case cases[] = {
      {"GET", "/policies", "", "failed to list policies: " + e},
      {"POST", "/policies", kPolicy, "failed to create policy: " + e},
      {"POST", "/policies/seed/hr", "", "failed to seed template: " + e},
      {"GET", "/policies/r-1", "", e},
      {"PUT", "/policies/r-1", kPolicy, e},
      {"DELETE", "/policies/r-1", "", e},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 502) << c.method << " " << c.path;
    EXPECT_EQ(Message(r), c.want);
    EXPECT_EQ(r.json.at("error").at("code").as_string(), "upstream_error");
  }
  // Failed writes leave the cache alone: only the list endpoint's own query
  // reached the store, the cached entry is still served.
  store_->fail = Error();
  // With before at 1, the failed GET raised the count to 2, and a cache hit keeps it there. Had a
  // failed write invalidated the tenant, this load would make it 3.
  EXPECT_EQ(Warm(), before + 1);
}

TEST_F(PoliciesTest, SeedTemplates) {
  Reply hr = Call("POST", "/policies/seed/hr");
  ASSERT_EQ(hr.status, 201) << hr.body;
  EXPECT_EQ(hr.json.at("Name").as_string(), "RH — données sensibles");
  EXPECT_EQ(hr.json.at("Priority").as_int64(), 10);
  Reply again = Call("POST", "/policies/seed/hr");
  EXPECT_NE(again.json.at("ID"), hr.json.at("ID"));  // a plain insert every time
  Reply bad = Call("POST", "/policies/seed/legal");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Message(bad),
            R"(unknown template "legal"; valid templates: hr, finance, engineering, catchall)");
}

// Tenant first, then role, then path and body: a caller without tenant gets
// 401 even for a malformed body; a non-admin gets 403 and nothing is read.
TEST_F(PoliciesTest, TenantThenRoleOnEveryRoute) {
  struct Route {
    const char* method;
    const char* path;
  };
  const Route routes[] = {
      {"GET", "/policies"},   {"POST", "/policies"},     {"GET", "/policies/x"},
      {"PUT", "/policies/x"}, {"DELETE", "/policies/x"}, {"POST", "/policies/seed/legal"},
  };
  for (const Route& rt : routes) {
    // The admin role with an empty tenant singles out the tenant check, and the broken body "{"
    // shows that it comes before decoding.
    Reply none = Call(rt.method, rt.path, "{", {"admin"}, "");
    EXPECT_EQ(none.status, 401) << rt.method << " " << rt.path;
    EXPECT_EQ(Message(none), "missing authentication");
    for (const std::vector<std::string>& roles :
         {std::vector<std::string>{"user"}, {"auditor"}, {}}) {
      Reply forbidden = Call(rt.method, rt.path, "{", roles);
      EXPECT_EQ(forbidden.status, 403) << rt.method << " " << rt.path;
      EXPECT_EQ(Message(forbidden), "admin role required");
    }
    // "Admin" has to pass like "admin". The reply may then be a 200, 400 or 404 depending on the
    // route, so only 401 and 403 are ruled out.
    Reply admin = Call(rt.method, rt.path, "{", {"Admin"});
    EXPECT_NE(admin.status, 401);
    EXPECT_NE(admin.status, 403);
  }
  EXPECT_EQ(store_->lists, 1);  // only the admin's GET /policies reached the store
}

// Policies of another tenant are invisible and unchangeable.
TEST_F(PoliciesTest, OtherTenantsPolicies) {
  Reply created = Call("POST", "/policies", kPolicy);
  std::string id(created.json.at("ID").as_string());
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    // The body is valid, so PUT passes validation and its 404 comes from the store lookup with
    // t-2.
    Reply r = Call(method, "/policies/" + id, kPolicy, {"admin"}, "t-2");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(Message(r), "policy not found");
  }
  EXPECT_EQ(Call("GET", "/policies", "", {"admin"}, "t-2").body, "{\"data\":null}\n");
  // Still found for t-1, so the DELETE sent as t-2 removed nothing.
  EXPECT_EQ(Call("GET", "/policies/" + id).json.at("Name").as_string(), "RH");
}

}  // namespace
}  // namespace ostrane::admin
