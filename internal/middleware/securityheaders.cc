/*
 * Puts a fixed table of security headers on a response, either through a middleware or as raw
 * header lines, with Strict-Transport-Security added in production. Both outputs read the same
 * table and constants, so they carry the same fields. SecurityHeaders compares the environment
 * once, while the chain is built; each request then runs ServeSecurityHeaders, which fills the
 * header set before it awaits the next handler.
 */
#include "internal/middleware/securityheaders.h"

#include <iterator>
#include <string_view>
#include <utility>

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
    {"Content-Security-Policy",
     "default-src 'none'; base-uri 'self'; connect-src 'self'; frame-ancestors 'none'"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
};
// Spare slots in the reservation: with the seven table entries that makes 12, or 13 when HSTS is
// on.
constexpr size_t kAnswerFields = 5;
constexpr std::string_view kHSTSName = "Strict-Transport-Security";
constexpr std::string_view kHSTSValue = "max-age=31536000; includeSubDomains";

Task<void> ServeSecurityHeaders(const Handler& next, bool hsts, Request& req, ResponseWriter& w) {
  Headers& h = w.header();
  // First in the chain, the header set is normally empty: append without
  // searching for earlier values.
  if (h.empty()) {
    // Room for these and the few the answer adds (request ID, content type
    // and the like): the list is built once instead of growing twice.
    h.Reserve(std::size(kHeaders) + (hsts ? 1 : 0) + kAnswerFields);
    for (const auto& [name, value] : kHeaders) {
      h.AddStatic(name, value);
    }
    if (hsts) {
      h.AddStatic(kHSTSName, kHSTSValue);
    }
  } else {
    // Set replaces, so a value left by an earlier stage does not end up beside ours as a duplicate
    // field.
    for (const auto& [name, value] : kHeaders) {
      h.Set(name, value);
    }
    if (hsts) {
      h.Set(kHSTSName, kHSTSValue);
    }
  }
  co_await next(req, w);
}

}  // namespace

std::string SecurityHeaderLines(std::string_view env) {
  std::string out;
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : kHeaders) {
    line(name, value);
  }
  if (env == "production") {
    line(kHSTSName, kHSTSValue);
  }
  return out;
}

platform::http::Middleware SecurityHeaders(std::string env) {
  const bool hsts = env == "production";
  return [hsts](Handler next) -> Handler {
    // The coroutine takes `next` by reference, so this closure has to outlive the task it returns.
    return [next = std::move(next), hsts](Request& req, ResponseWriter& w) {
      return ServeSecurityHeaders(next, hsts, req, w);
    };
  };
}

}  // namespace ostrane::middleware
