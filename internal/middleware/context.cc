/*
 * Stores the request ID and the caller's claims in a Context under two typed keys. The setters
 * move their argument in; the getters return a view or pointer to the stored value, not a copy.
 */
#include "internal/middleware/context.h"

namespace ostrane::middleware {
namespace {
const ContextKey<std::string> kRequestIDKey;  // "ostrane.request_id"
const ContextKey<UserClaims> kClaimsKey;      // "ostrane.claims"
}  // namespace

std::string_view RequestIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Get(kRequestIDKey);
  return id ? std::string_view(*id) : std::string_view();
}

void withRequestID(Context& ctx, std::string id) { ctx.Set(kRequestIDKey, std::move(id)); }

void WithClaims(Context& ctx, UserClaims claims) { ctx.Set(kClaimsKey, std::move(claims)); }

const UserClaims* ClaimsFromContext(const Context& ctx) { return ctx.Get(kClaimsKey); }

}  // namespace ostrane::middleware
