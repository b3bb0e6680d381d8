/*
 * Helpers for tenant-scoped HTTP handlers: they take the tenant from the request's claims, read
 * integer query parameters and send JSON replies, next to an interface for reading provider
 * breaker states.
 */
#pragma once
// Stand-ins for the admin sub-router's shared helpers until it lands.

#include <optional>
#include <string>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/circuitbreaker/breaker.h"
#include "internal/middleware/context.h"
#include "platform/http/http.h"
#include "platform/json/writer.h"

namespace ostrane::admin {

class ProviderRouter {
 public:
  virtual ~ProviderRouter() = default;
  virtual std::vector<circuitbreaker::Status> ProviderStatuses() const = 0;
};

inline std::optional<std::string> tenantFromCtx(platform::http::ResponseWriter& w,
                                                platform::http::Request& r) {
  const middleware::UserClaims* c = middleware::ClaimsFromContext(r.ctx);
  if (c == nullptr || c->TenantID.empty()) {
    apierror::WriteError(w, apierror::NewAuthError("missing authentication"));
    // An empty result means the error is already written, so the caller must just return.
    return std::nullopt;
  }
  return c->TenantID;
}

inline void writeJSON(platform::http::ResponseWriter& w, int status, platform::json::Writer& value) {
  // Headers have to be set before WriteHeader sends them.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  value.Finish();
  w.Write(value.str());
}

inline int64_t parseIntParam(platform::http::Request& r, std::string_view key, int64_t def) {
  std::string v = r.QueryValue(key);
  if (v.empty()) return def;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return def;
    // Tested before multiplying, so n cannot overflow: at 922337203685477580 a next digit 7 still
    // fits, 8 gives def.
    if (n > (INT64_MAX - (c - '0')) / 10) return def;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace ostrane::admin
