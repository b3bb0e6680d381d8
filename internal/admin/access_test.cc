/*
 * Checks the guard's answers and their order by sending one request at a time through a guarded
 * operation. Call builds the guard, serves the request and flattens the recorded response into an
 * Outcome, which also tells whether the operation ran and which tenant it got. The first test
 * walks a table of access rules and callers; the second shows that an unavailable component
 * answers before anything is asked about the caller.
 */
#include "internal/admin/access.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/middleware/context.h"
#include "platform/http/testing.h"

namespace ostrane::admin {
namespace {

struct Outcome {
  int status;
  std::string type, code, message;
  bool reached;
  std::string tenant;  // as handed to the operation
};

// Runs a guarded operation for a caller (no claims when `claims` is empty).
Outcome Call(Access access, std::optional<middleware::UserClaims> claims, bool available = true) {
  bool reached = false;
  std::string seen_tenant;
  // The captures are references to locals of Call, so this operation and the handler built from it
  // must not be used after Call returns.
  Operation op = [&](http::Request&, http::ResponseWriter& w,
                     std::string_view tenant) -> Task<void> {
    reached = true;
    // Copied, because the view points into the request's context.
    seen_tenant = std::string(tenant);
    w.WriteHeader(204);
    co_return;
  };
  // Stands in for a missing component: it writes its own 501 before returning false, as Guard adds
  // no answer after a failed precheck.
  Precheck check = [available](http::ResponseWriter& w) {
    if (!available) {
      w.WriteHeader(501);
    }
    return available;
  };
  http::Handler h = Guard(access, op, check);
  http::Request req;
  if (claims) {
    middleware::WithClaims(req.ctx, *claims);
  }
  http::ResponseRecorder w;
  http::Serve(h, req, w);
  // The error fields start empty and stay so for the bodyless 204 and 501, which is why a case
  // answered by the operation expects the message "".
  Outcome out{w.code(), "", "", "", reached, seen_tenant};
  if (!w.body().empty()) {
    auto v = boost::json::parse(w.body());
    const auto& e = v.at("error");
    out.type = e.at("type").as_string().c_str();
    out.code = e.at("code").as_string().c_str();
    out.message = e.at("message").as_string().c_str();
  }
  return out;
}

middleware::UserClaims Caller(std::string tenant, std::vector<std::string> roles) {
  middleware::UserClaims c;
  c.UserID = "u-1";
  c.TenantID = std::move(tenant);
  c.Roles = std::move(roles);
  return c;
}

// Each refusal changes one thing from an admitted call, or two where the order matters: a plain
// user without a tenant gets 401 on a tenant route but 403 on a caller-scope route.
TEST(Guard, TenantThenRoleThenOperation) {
  const Access tenantAdmin{kAdminOnly, Scope::kTenant};
  const Access tenantRead{kAdminOrAuditor, Scope::kTenant};
  const Access callerAdmin{kAdminOnly, Scope::kCaller};
  struct Case {
    const char* name;
    Access access;
    std::optional<middleware::UserClaims> claims;
    int want_status;
    const char* want_message;  // "" when the operation answers
  };
  const Case cases[] = {
      {"admin", tenantAdmin, Caller("t-1", {"admin"}), 204, ""},
      {"admin in any case", tenantAdmin, Caller("t-1", {"ADMIN"}), 204, ""},
      {"admin among other roles", tenantAdmin, Caller("t-1", {"user", "Admin"}), 204, ""},
      {"plain user", tenantAdmin, Caller("t-1", {"user"}), 403, "admin role required"},
      {"no roles", tenantAdmin, Caller("t-1", {}), 403, "admin role required"},
      {"auditor on a write", tenantAdmin, Caller("t-1", {"auditor"}), 403, "admin role required"},
      {"auditor on a read", tenantRead, Caller("t-1", {"Auditor"}), 204, ""},
      {"admin on a read", tenantRead, Caller("t-1", {"admin"}), 204, ""},
      {"user on a read", tenantRead, Caller("t-1", {"user"}), 403, "admin role required"},
      // A role name is matched whole, never as a part.
      {"administrator is not admin", tenantAdmin, Caller("t-1", {"administrator"}), 403,
       "admin role required"},
      // The tenant check answers before the role check.
      {"no tenant, admin", tenantAdmin, Caller("", {"admin"}), 401, "missing authentication"},
      {"no tenant, user", tenantAdmin, Caller("", {"user"}), 401, "missing authentication"},
      {"no claims", tenantAdmin, std::nullopt, 401, "missing authentication"},
      // Routes that act on no tenant of the caller still check the role.
      {"caller scope, no tenant, admin", callerAdmin, Caller("", {"admin"}), 204, ""},
      {"caller scope, no tenant, user", callerAdmin, Caller("", {"user"}), 403,
       "admin role required"},
      {"caller scope, no claims", callerAdmin, std::nullopt, 401, "missing authentication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Call(c.access, c.claims);
    EXPECT_EQ(out.status, c.want_status);
    EXPECT_EQ(out.message, c.want_message);
    // Only the operation writes 204, so a refusal must leave it unreached.
    EXPECT_EQ(out.reached, c.want_status == 204);
    if (c.want_status == 401) {
      EXPECT_EQ(out.type, "authentication_error");
      EXPECT_EQ(out.code, "invalid_api_key");
    }
    if (c.want_status == 403) {
      EXPECT_EQ(out.type, "permission_error");
      EXPECT_EQ(out.code, "insufficient_permissions");
    }
    // Also covers the caller-scope admin without a tenant, whose operation runs with an empty
    // view.
    if (out.reached && c.claims) {
      EXPECT_EQ(out.tenant, c.claims->TenantID);
    }
  }
}

// The component check comes before the tenant and role checks.
TEST(Guard, PrecheckFirst) {
  // This caller would fail both later checks, with 401 for the empty tenant or 403 for the role,
  // so a 501 can only come from the precheck.
  Outcome out = Call({kAdminOnly, Scope::kTenant}, Caller("", {"user"}), /*available=*/false);
  EXPECT_EQ(out.status, 501);
  EXPECT_FALSE(out.reached);
}

}  // namespace
}  // namespace ostrane::admin
