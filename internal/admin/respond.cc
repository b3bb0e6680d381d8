/*
 * Turns the outcomes of admin operations into HTTP answers and reads their inputs. Finished values
 * leave through writeJSON, failures through apierror::WriteError with the error kind chosen here.
 * The two readers treat bad input differently: parseIntParam quietly falls back to its default,
 * whereas readJSONObject has already answered when it returns false, so its caller must simply
 * return.
 */
#include "internal/admin/respond.h"

#include <boost/json/object.hpp>
#include <charconv>
#include <string>
#include <utility>

#include "internal/apierror/errors.h"
#include "internal/routing/store.h"
#include "platform/json/decode.h"

namespace ostrane::admin {

void writeJSON(http::ResponseWriter& w, int status, platform::json::Writer&& value) {
  // Finished here, before str() is taken, so callers hand over an unfinished writer and must not
  // finish it themselves.
  value.Finish();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Once the status is recorded a failing body write has no one to tell.
  w.Write(value.str());
}

void writeStoreError(http::ResponseWriter& w, const Error& err) {
  // Is() also matches the sentinel beneath a wrapping prefix such as "routing_rules get: ", and
  // the fixed text then replaces that prefix in the answer.
  if (err.Is(routing::ErrNotFound)) {
    apierror::WriteError(w, apierror::NewNotFoundError("policy not found"));
    return;
  }
  apierror::WriteError(w, apierror::NewUpstreamError(err.message()));
}

int64_t parseIntParam(const http::Request& req, std::string_view key, int64_t def) {
  std::string v = req.QueryValue(key);
  if (v.empty()) {
    return def;
  }
  int64_t n = 0;
  const char* end = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  // from_chars stops at the first character it can't use, so for "10abc" it reads 10 and ptr !=
  // end rejects it; ec covers input without digits and values beyond int64_t.
  if (ec != std::errc() || ptr != end || n < 0) {
    return def;
  }
  return n;
}

bool readJSONObject(http::ResponseWriter& w, const http::Request& req, boost::json::object* out) {
  auto obj = platform::json::ParseBody(req.body);
  if (!obj.ok()) {
    WriteBadRequest(w, "invalid JSON: " + obj.error().message());
    return false;
  }
  *out = std::move(*obj);
  return true;
}

void WriteBadRequest(http::ResponseWriter& w, std::string message) {
  apierror::WriteError(w, apierror::NewBadRequestError(std::move(message)));
}

}  // namespace ostrane::admin
