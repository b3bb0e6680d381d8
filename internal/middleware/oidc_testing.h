#pragma once
// Test helper: runs one verification to completion on a long-lived
// io_context, as in the server (the verifier's pooled connections to the
// identity provider belong to it, so it must outlive the verifier).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "internal/middleware/oidc.h"

namespace ostrane::middleware::oidc_testing {

inline platform::http::Task<void> VerifyInto(std::shared_ptr<OIDCVerifier> v, std::string token,
                                             std::optional<Result<UserClaims>>* out) {
  Context ctx;
  *out = co_await v->Verify(ctx, std::move(token));
}

inline Result<UserClaims> VerifyOn(boost::asio::io_context& ioc,
                                   const std::shared_ptr<OIDCVerifier>& v, std::string token) {
  std::optional<Result<UserClaims>> out;
  boost::asio::co_spawn(ioc, VerifyInto(v, std::move(token), &out), boost::asio::detached);
  ioc.restart();
  ioc.run();
  return std::move(*out);
}

}  // namespace ostrane::middleware::oidc_testing
