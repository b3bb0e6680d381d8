/*
 * Turns a bearer token into caller claims in front of a handler. Auth captures the verifier and
 * the next handler in one shared state, and each request runs Authenticate on it: extract the
 * token, verify it, store the claims in the request context, then call the next handler. A failure
 * at either of the first two steps writes an error and ends the request there.
 */
#include "internal/middleware/auth.h"

#include <utility>

#include "internal/apierror/errors.h"

namespace ostrane::middleware {
namespace {

namespace http = platform::http;

struct AuthState {
  std::shared_ptr<TokenVerifier> verifier;
  http::Handler next;
};

// A free coroutine rather than a capturing lambda: its parameters live in the
// coroutine frame, so nothing dangles if the wrapping std::function goes away.
Task<void> Authenticate(std::shared_ptr<const AuthState> state, http::Request& req,
                        http::ResponseWriter& w) {
  std::string_view token = extractBearerToken(req);
  if (token.empty()) {
    apierror::WriteError(w, apierror::NewAuthError("missing Authorization header"));
    co_return;
  }
  // Verification may suspend, so the token is copied out of the request headers into a string the
  // verifier's coroutine owns.
  Result<UserClaims> claims = co_await state->verifier->Verify(req.ctx, std::string(token));
  if (!claims.ok()) {
    apierror::WriteError(w, apierror::NewAuthError("invalid or expired token"));
    co_return;
  }
  // Must precede the next handler, which finds the claims in the context.
  WithClaims(req.ctx, std::move(claims).value());
  co_await state->next(req, w);
}

}  // namespace

Task<Result<UserClaims>> MockVerifier::Verify(Context& /*ctx*/, std::string /*token*/) {
  if (!Err.ok()) {
    co_return Err;
  }
  co_return Claims;
}

UserClaims DevelopmentClaims() {
  UserClaims c;
  c.UserID = "dev-user";
  c.TenantID = "00000000-0000-0000-0000-000000000001";
  c.Email = "dev@ostrane.local";
  c.Roles = {"admin"};
  c.Department = "";
  return c;
}

std::string_view extractBearerToken(const http::Request& req) {
  std::string_view value = req.headers.Get("Authorization");
  size_t space = value.find(' ');
  if (space == std::string_view::npos) {
    return {};
  }
  if (!http::EqualsIgnoreCase(value.substr(0, space), "bearer")) {
    return {};
  }
  // For "bearer abc" the space is at 6 and this returns "abc". For "Bearer " it starts exactly at
  // the end, which substr allows, and yields an empty view.
  return value.substr(space + 1);
}

http::Middleware Auth(std::shared_ptr<TokenVerifier> verifier) {
  return [verifier = std::move(verifier)](http::Handler next) -> http::Handler {
    auto state = std::make_shared<const AuthState>(AuthState{verifier, std::move(next)});
    return [state](http::Request& req, http::ResponseWriter& w) {
      return Authenticate(state, req, w);
    };
  };
}

}  // namespace ostrane::middleware
