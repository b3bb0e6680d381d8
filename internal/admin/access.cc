/*
 * Puts an admin operation behind a fixed chain of checks and hands it the caller's tenant. Guard
 * stores the access rule, the operation and the optional precheck once. Each request then passes
 * the precheck, the tenant or claims check and the role check, and the first one to fail has
 * written the answer and ends the request. Claims are read from the request's context, so
 * authentication must have put them there earlier.
 */
#include "internal/admin/access.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/apierror/errors.h"
#include "internal/middleware/context.h"

namespace ostrane::admin {

namespace {

// Paired by index with kRoleBits: entry i here is the claim text for bit i there, so both arrays
// must grow together.
constexpr std::string_view kRoleNames[] = {"admin", "auditor"};
constexpr Roles kRoleBits[] = {Roles::kAdmin, Roles::kAuditor};

// The guard lambda is not a coroutine, so a refusal returns this finished task.
Task<void> done() { co_return; }

struct guarded {
  Access access;
  Operation op;
  Precheck precheck;
};

}  // namespace

bool HasAdmittedRole(const middleware::UserClaims& claims, Roles admitted) {
  for (const std::string& role : claims.Roles) {
    for (size_t i = 0; i < std::size(kRoleNames); ++i) {
      if (Contains(admitted, kRoleBits[i]) && http::EqualsIgnoreCase(role, kRoleNames[i])) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::string_view> tenantFromCtx(http::ResponseWriter& w, const http::Request& req) {
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(req.ctx);
  if (claims == nullptr || claims->TenantID.empty()) {
    apierror::WriteError(w, apierror::NewAuthError("missing authentication"));
    return std::nullopt;
  }
  return std::string_view(claims->TenantID);
}

bool RequireRole(http::ResponseWriter& w, const http::Request& req, Roles admitted) {
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(req.ctx);
  if (claims == nullptr || !HasAdmittedRole(*claims, admitted)) {
    apierror::WriteError(w, apierror::NewForbiddenError("admin role required"));
    return false;
  }
  return true;
}

http::Handler Guard(Access access, Operation op, Precheck precheck) {
  // Shared and const, so copies of the handler and concurrent requests read one unchanging state.
  auto g = std::make_shared<const guarded>(guarded{access, std::move(op), std::move(precheck)});
  return [g](http::Request& req, http::ResponseWriter& w) -> Task<void> {
    if (g->precheck && !g->precheck(w)) {
      return done();
    }
    std::string_view tenant;
    if (g->access.scope == Scope::kTenant) {
      auto t = tenantFromCtx(w, req);
      if (!t) {
        return done();
      }
      tenant = *t;
    } else if (middleware::ClaimsFromContext(req.ctx) == nullptr) {
      apierror::WriteError(w, apierror::NewAuthError("missing authentication"));
      return done();
    }
    if (!RequireRole(w, req, g->access.roles)) {
      return done();
    }
    // Still empty only for kCaller, as tenantFromCtx refuses an empty tenant; claims are non-null
    // on both paths here.
    if (tenant.empty()) {
      tenant = middleware::ClaimsFromContext(req.ctx)->TenantID;
    }
    return g->op(req, w, tenant);
  };
}

}  // namespace ostrane::admin
