#pragma once
// Per-request values carried in the request context, under keys private to
// this package: the request ID ("ostrane.request_id") and the caller's
// claims ("ostrane.claims").

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"

namespace ostrane::middleware {

// The authenticated caller.
struct UserClaims {
  std::string UserID;
  std::string TenantID;
  std::string Email;
  std::vector<std::string> Roles;
  std::string Department;
};

// Empty when the context holds none.
std::string_view RequestIDFromContext(const Context& ctx);
void withRequestID(Context& ctx, std::string id);

void WithClaims(Context& ctx, UserClaims claims);
// nullptr when the context holds no claims.
const UserClaims* ClaimsFromContext(const Context& ctx);

}  // namespace ostrane::middleware
