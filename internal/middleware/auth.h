#pragma once
// Bearer authentication for the /v1 routes: the verifier abstraction, the
// development identity and the Auth middleware that puts the caller's claims
// into the request context.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/middleware/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::middleware {

using platform::http::Task;

// Checks a raw bearer token and returns the caller it identifies.
//
// Thread-safety: implementations are shared by all request tasks and must be
// safe for concurrent calls.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;

  // Returns the caller's claims, or an error when the token is not
  // acceptable. The error text is for diagnostics only and is never shown
  // to the client. The token is taken by value so it lives as long as the
  // coroutine.
  virtual Task<Result<UserClaims>> Verify(Context& ctx, std::string token) = 0;
};

// Returns fixed claims (or a fixed error) whatever the token: the
// development identity when no identity provider is reachable, and a test
// double. Callers treat the claims as read-only.
class MockVerifier : public TokenVerifier {
 public:
  MockVerifier() = default;
  explicit MockVerifier(UserClaims claims, Error err = Error())
      : Claims(std::move(claims)), Err(std::move(err)) {}

  Task<Result<UserClaims>> Verify(Context& ctx, std::string token) override;

  UserClaims Claims;
  Error Err;  // returned instead of Claims when set
};

// The identity every request gets in development mode without an identity
// provider: "dev-user" of the first tenant, role "admin".
UserClaims DevelopmentClaims();

// The token of an "Authorization: Bearer <token>" header: the header is split
// at its first space, the scheme compared without regard to case, and the
// rest returned exactly as it stands (inner spaces included). Empty when
// there is no such header, another scheme, or nothing after the space. The
// view points into the request's headers.
std::string_view extractBearerToken(const platform::http::Request& req);

// Middleware that answers 401 "missing Authorization header" without a
// bearer token and 401 "invalid or expired token" when `verifier` refuses
// it; otherwise stores the claims in the request context and calls the next
// handler. Neither the token nor the verifier's error is ever logged or
// returned.
platform::http::Middleware Auth(std::shared_ptr<TokenVerifier> verifier);

}  // namespace ostrane::middleware
