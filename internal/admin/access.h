#pragma once
// Who may call an admin route. Every route declares the roles it admits;
// a guarded route checks, in this order, that its component is configured
// (its own answer, e.g. 501), that the caller has a tenant when the route
// works on one (401 "missing authentication"), and that the caller holds an
// admitted role (403 "admin role required"), before the operation reads its
// path parameters or body. The compliance sub-router uses the same guard.
//
// Thread-safety: stateless; a guarded handler may serve any number of
// requests at once.

#include <functional>
#include <optional>
#include <string_view>

#include "platform/http/http.h"

namespace ostrane::middleware {
struct UserClaims;
}

namespace ostrane::admin {

namespace http = platform::http;
using platform::http::Task;

// A set of roles (compared with the claims' roles without regard to case).
enum class Roles : unsigned {
  kAdmin = 1u << 0,    // "admin"
  kAuditor = 1u << 1,  // "auditor"
};
constexpr Roles operator|(Roles a, Roles b) {
  return static_cast<Roles>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Contains(Roles set, Roles r) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(r)) != 0;
}

// Writes and other managing routes.
inline constexpr Roles kAdminOnly = Roles::kAdmin;
// Read-only routes that auditors may also call.
inline constexpr Roles kAdminOrAuditor = Roles::kAdmin | Roles::kAuditor;

// Whether a route works on the caller's tenant (and so needs one).
enum class Scope {
  kTenant,  // 401 without claims or with an empty tenant
  kCaller,  // any authenticated caller (claims present), tenant or not
};

struct Access {
  Roles roles = kAdminOnly;
  Scope scope = Scope::kTenant;
};

// True when one of the caller's roles is in `admitted`.
bool HasAdmittedRole(const middleware::UserClaims& claims, Roles admitted);

// The caller's tenant. Without claims or with an empty tenant, writes 401
// authentication_error "missing authentication" and returns nullopt; the
// handler then stops. The view points into the request's context.
std::optional<std::string_view> tenantFromCtx(http::ResponseWriter& w, const http::Request& req);

// Writes 403 permission_error "admin role required" and returns false unless
// the caller holds a role of `admitted`.
bool RequireRole(http::ResponseWriter& w, const http::Request& req, Roles admitted);

// The operation behind a guard; `tenant` is the caller's tenant (empty for
// Scope::kCaller routes whose caller has none).
using Operation =
    std::function<Task<void>(http::Request& req, http::ResponseWriter& w, std::string_view tenant)>;
// Runs first; writes its own answer and returns false when the route cannot
// serve (e.g. its component is absent).
using Precheck = std::function<bool(http::ResponseWriter& w)>;

// `op` behind the checks described at the top of this file.
http::Handler Guard(Access access, Operation op, Precheck precheck = nullptr);

}  // namespace ostrane::admin
