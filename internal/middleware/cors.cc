/*
 * CORS builds shared, read-only settings once, and ServeCORS applies them to each request: it sets
 * the origin headers first, then either answers a preflight or calls the next handler. Because the
 * headers are set before that call, they can also appear on answers that next writes, such as an
 * authentication error.
 */
#include "internal/middleware/cors.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Headers;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kDefaultAllowHeaders = "Authorization, Content-Type, X-Request-Id";
constexpr std::string_view kMaxAge = "86400";

struct CORSState {
  std::vector<std::string> origins;
  bool wildcard = false;
};

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

Task<void> ServeCORS(const CORSState& st, const Handler& next, Request& req, ResponseWriter& w) {
  std::string_view origin = req.headers.Get("Origin");
  if (!origin.empty()) {
    Headers& h = w.header();
    if (std::find(st.origins.begin(), st.origins.end(), origin) != st.origins.end()) {
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      // The answer depends on Origin, so a cache must keep the variants apart. Add keeps a Vary
      // value that is already set.
      h.Add("Vary", "Origin");
    } else if (st.wildcard) {
      h.Set("Access-Control-Allow-Origin", "*");
      h.Add("Vary", "Origin");
    }

    std::string_view method = req.headers.Get("Access-Control-Request-Method");
    if (req.method == "OPTIONS" && !method.empty()) {
      // Preflight: answered here whether or not the origin was admitted; the
      // browser rejects it when Allow-Origin is missing.
      h.Set("Access-Control-Allow-Methods", kAllowMethods);
      std::string_view asked = req.headers.Get("Access-Control-Request-Headers");
      if (asked.empty()) {
        h.Set("Access-Control-Allow-Headers", kDefaultAllowHeaders);
      } else {
        h.Set("Access-Control-Allow-Headers", ToUpperASCII(asked));
      }
      h.Set("Access-Control-Max-Age", kMaxAge);
      w.WriteHeader(204);
      co_return;
    }
  }
  co_await next(req, w);
}

}  // namespace

platform::http::Middleware CORS(std::vector<std::string> origins) {
  if (origins.empty()) {
    // Returns next itself, so no wrapper runs per request.
    return [](Handler next) { return next; };
  }
  auto st = std::make_shared<CORSState>();
  // Must read the list before the next line moves it away.
  st->wildcard = std::find(origins.begin(), origins.end(), "*") != origins.end();
  st->origins = std::move(origins);
  // Each handler made from this holds a reference, so the settings outlive the middleware object.
  return [st = std::shared_ptr<const CORSState>(std::move(st))](Handler next) -> Handler {
    return [st, next = std::move(next)](Request& req, ResponseWriter& w) {
      return ServeCORS(*st, next, req, w);
    };
  };
}

}  // namespace ostrane::middleware
