/*
 * Carries out the admin operations for audit logs, costs, provider status, rate limits and feature
 * flags, and writes their JSON or error responses. The Need functions must succeed before the
 * matching operations run, because those use the handler's optional pointers without testing them.
 * Tenant data is selected by the tenant argument, not by a value from the query or body. Rate
 * limit writes go to the table first, then to the limiter in memory, then to the notifier, so a
 * failed write changes nothing in memory.
 */
#include "internal/admin/ops.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <string>

#include "internal/admin/admin.h"
#include "internal/admin/respond.h"
#include "internal/admin/timeparam.h"
#include "internal/apierror/errors.h"
#include "internal/auditlog/auditlog.h"
#include "internal/circuitbreaker/breaker.h"
#include "internal/cluster/notifier.h"
#include "internal/flags/flags.h"
#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/store.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace ostrane::admin {

namespace json = platform::json;
namespace log = platform::log;
using apierror::WriteError;

namespace {

// The prefix must bring its own separator, since the two texts are simply joined: "failed to set
// flag: " and "timeout" give "failed to set flag: timeout".
void WriteUpstream(http::ResponseWriter& w, std::string_view prefix, const Error& err) {
  WriteError(w, apierror::NewUpstreamError(std::string(prefix) + err.message()));
}

// The result is false in every case, so a check can be written as "pointer is set ||
// NotEnabled(...)". The short circuit means the error is written only when the pointer is missing.
bool NotEnabled(http::ResponseWriter& w, std::string message) {
  WriteError(w, apierror::NewNotImplementedError(std::move(message)));
  return false;
}

// An unparsable bound leaves that end of the range open.
void ReadTimeRange(const http::Request& r, auditlog::TimePoint* start, auditlog::TimePoint* end) {
  // The two ends are read independently and written only on success. With a bad start and a valid
  // end, *start keeps the caller's value and *end is set.
  if (auto t = ParseRFC3339(r.QueryValue("start"))) {
    *start = *t;
  }
  if (auto t = ParseRFC3339(r.QueryValue("end"))) {
    *end = *t;
  }
}

// True when the path names the caller's own tenant; otherwise answers 403.
// An administrator manages only their own tenant's limits: another tenant's
// could otherwise be set to zero or lifted.
bool OwnTenantInPath(const http::Request& r, http::ResponseWriter& w, std::string_view tenant) {
  // On false the response is already written, so the caller must return without writing another.
  if (r.Param("tenant_id") != tenant) {
    WriteError(w, apierror::NewForbiddenError("cannot manage another tenant's rate limits"));
    return false;
  }
  return true;
}

void WriteConfig(http::ResponseWriter& w, const ratelimit::RateLimitConfig& c) {
  json::Writer out;
  ratelimit::WriteConfigJSON(out, c);
  writeJSON(w, 200, std::move(out));
}

// Missing keys read as 0 or false; values are kept as decoded.
Error DecodeRateLimitRequest(const boost::json::object& obj, ratelimit::RateLimitConfig* c) {
  // Each macro returns at the first error, leaving the later fields unread and c partly filled, so
  // the caller must drop c on failure. If burst_size fails, RequestsPerMin is already set but
  // UserRPM has not been read.
  OSTRANE_RETURN_IF_ERROR(json::GetInt(obj, "requests_per_min", &c->RequestsPerMin));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(obj, "burst_size", &c->BurstSize));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(obj, "user_rpm", &c->UserRPM));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(obj, "user_burst", &c->UserBurst));
  return json::GetBool(obj, "is_enabled", &c->IsEnabled);
}

// The path's flag name, or nullopt after answering 400.
std::optional<std::string> FlagName(const http::Request& r, http::ResponseWriter& w) {
  // An owned copy, so the name does not depend on the request's storage and the caller can move it
  // into the store call.
  std::string name(r.Param("name"));
  if (name.empty()) {
    WriteBadRequest(w, "flag name is required");
    return std::nullopt;
  }
  return name;
}

}  // namespace

// ---- audit log and costs

bool NeedAuditLogger(const Handler& h, http::ResponseWriter& w) {
  return h.auditLogger() != nullptr || NotEnabled(w, "audit logging not enabled");
}

Task<void> getLogs(const Handler& h, http::Request& r, http::ResponseWriter& w,
                   std::string_view tenant) {
  auditlog::AuditQuery q;
  // The tenant comes from the argument; a tenant named in the query string is not read.
  q.TenantID = std::string(tenant);
  q.Provider = r.QueryValue("provider");
  q.MinSensitivity = r.QueryValue("min_sensitivity");
  // 50 and 0 are the fallbacks handed to the parser, giving the first 50 entries when the request
  // names neither.
  q.Limit = parseIntParam(r, "limit", 50);
  q.Offset = parseIntParam(r, "offset", 0);
  ReadTimeRange(r, &q.StartTime, &q.EndTime);
  auto result = co_await h.auditLogger()->Query(r.ctx, std::move(q));
  // *result may be read only after this test, so the error path has to leave here.
  if (!result.ok()) {
    WriteUpstream(w, "failed to query logs: ", result.error());
    co_return;
  }
  json::Writer out;
  auditlog::WriteAuditResultJSON(out, *result);
  writeJSON(w, 200, std::move(out));
}

Task<void> getCosts(const Handler& h, http::Request& r, http::ResponseWriter& w,
                    std::string_view tenant) {
  // Follows the same path as getLogs, but groups by the group_by parameter and has no paging.
  auditlog::CostQuery q;
  q.TenantID = std::string(tenant);
  q.GroupBy = r.QueryValue("group_by");
  ReadTimeRange(r, &q.StartTime, &q.EndTime);
  auto result = co_await h.auditLogger()->QueryCosts(r.ctx, std::move(q));
  if (!result.ok()) {
    WriteUpstream(w, "failed to query costs: ", result.error());
    co_return;
  }
  json::Writer out;
  auditlog::WriteCostResultJSON(out, *result);
  writeJSON(w, 200, std::move(out));
}

// ---- provider status

bool NeedProviderRouter(const Handler& h, http::ResponseWriter& w) {
  return h.router() != nullptr || NotEnabled(w, "provider router not configured");
}

Task<void> getProviderStatus(const Handler& h, http::Request&, http::ResponseWriter& w,
                             std::string_view) {
  // Provider status is not tied to a tenant, so that argument is unnamed and unused. Sorting by
  // provider name keeps the output order independent of the order in which the router reports.
  auto statuses = h.router()->ProviderStatuses();
  std::sort(statuses.begin(), statuses.end(),
            [](const auto& a, const auto& b) { return a.Provider < b.Provider; });
  json::Writer out;
  // The response is a bare array, unlike the flag and rate limit lists, which wrap theirs in a
  // "data" object.
  out.BeginArray();
  for (const auto& s : statuses) {
    circuitbreaker::WriteStatusJSON(out, s);
  }
  out.EndArray();
  writeJSON(w, 200, std::move(out));
  // Nothing is awaited here, so this statement is what makes the function a coroutine that can
  // return a Task.
  co_return;
}

// ---- rate limits

bool NeedRateLimits(const Handler& h, http::ResponseWriter& w) {
  // Both parts are required for every rate limit route. With a limiter but no database even the
  // list is refused, although it reads only the limiter.
  return (h.rateLimiter() != nullptr && h.rlStore() != nullptr) ||
         NotEnabled(w, "rate limiting not enabled");
}

Task<void> listRateLimits(const Handler& h, http::Request&, http::ResponseWriter& w,
                          std::string_view tenant) {
  // Only the caller's own override as in force in memory: zero or one.
  json::Writer out;
  out.BeginObject().Key("data").BeginArray();
  for (const auto& c : h.rateLimiter()->ListConfigs()) {
    // ListConfigs() takes no tenant, so this test is what keeps other tenants' limits out of the
    // response. Without a match the result is {"data":[]}.
    if (c.TenantID == tenant) {
      ratelimit::WriteConfigJSON(out, c);
    }
  }
  out.EndArray().EndObject();
  writeJSON(w, 200, std::move(out));
  co_return;
}

Task<void> getRateLimit(const Handler& h, http::Request& r, http::ResponseWriter& w,
                        std::string_view tenant) {
  if (!OwnTenantInPath(r, w, tenant)) {
    co_return;
  }
  auto stored = co_await h.rlStore()->Get(r.ctx, std::string(tenant));
  if (stored.ok()) {
    WriteConfig(w, *stored);
    co_return;
  }
  // Only a missing row may fall through to the limiter's value. Any other error is reported, so
  // that a failed read is not shown as a tenant without an override.
  if (!stored.error().Is(ratelimit::ErrNotFound)) {
    WriteUpstream(w, "failed to get rate limit: ", stored.error());
    co_return;
  }
  // No stored row: what the limiter applies to this tenant.
  WriteConfig(w, h.rateLimiter()->configFor(tenant));
}

Task<void> upsertRateLimit(const Handler& h, http::Request& r, http::ResponseWriter& w,
                           std::string_view tenant) {
  if (!OwnTenantInPath(r, w, tenant)) {
    co_return;
  }
  boost::json::object body;
  if (!readJSONObject(w, r, &body)) {
    co_return;
  }
  ratelimit::RateLimitConfig cfg;
  if (Error err = DecodeRateLimitRequest(body, &cfg); !err.ok()) {
    WriteBadRequest(w, "invalid JSON: " + err.message());
    co_return;
  }
  // Set after decoding and from the argument; the decoder reads no tenant from the body, so this
  // is the only source of the row's owner.
  cfg.TenantID = std::string(tenant);
  auto stored = co_await h.rlStore()->Upsert(r.ctx, std::move(cfg));
  if (!stored.ok()) {
    // The limiter keeps what it had: memory never runs ahead of the table.
    WriteUpstream(w, "failed to upsert rate limit: ", stored.error());
    co_return;
  }
  // Applies the row the store returned, not the request, which was moved away above. The same
  // value goes into the response, so table, memory and client agree.
  h.rateLimiter()->SetConfig(*stored);
  if (h.notifier() != nullptr) {
    // Published after the table and the local limiter have changed. The message is built from the
    // tenant id alone and carries no limits.
    co_await h.notifier()->Publish(cluster::Change::RateLimit(std::string(tenant)));
  }
  h.logger().Info("rate limit config updated",
                  {log::String("tenant_id", tenant), log::Int("rpm", stored->RequestsPerMin)});
  WriteConfig(w, *stored);
}

Task<void> deleteRateLimit(const Handler& h, http::Request& r, http::ResponseWriter& w,
                           std::string_view tenant) {
  if (!OwnTenantInPath(r, w, tenant)) {
    co_return;
  }
  Error err = co_await h.rlStore()->Delete(r.ctx, std::string(tenant));
  // Tested before the general error below, which would also match a missing row and report it as
  // an upstream failure.
  if (err.Is(ratelimit::ErrNotFound)) {
    WriteError(w, apierror::NewNotFoundError("rate limit config not found"));
    co_return;
  }
  if (!err.ok()) {
    WriteUpstream(w, "failed to delete rate limit: ", err);
    co_return;
  }
  // Reached only once the row is gone. A later getRateLimit finds no row and answers with what
  // configFor() gives.
  h.rateLimiter()->DeleteConfig(tenant);
  if (h.notifier() != nullptr) {
    co_await h.notifier()->Publish(cluster::Change::RateLimit(std::string(tenant)));
  }
  h.logger().Info("rate limit config deleted", {log::String("tenant_id", tenant)});
  // 204 means a response without a body, so only the status is written.
  w.WriteHeader(204);
}

// ---- flags

bool NeedFlagStore(const Handler& h, http::ResponseWriter& w) {
  return h.flagStore() != nullptr || NotEnabled(w, "feature flag store not enabled");
}

Task<void> listFlags(const Handler& h, http::Request& r, http::ResponseWriter& w,
                     std::string_view tenant) {
  // The store is asked for this tenant's flags, so no filter is needed as in listRateLimits.
  auto list = co_await h.flagStore()->List(r.ctx, std::string(tenant));
  if (!list.ok()) {
    WriteUpstream(w, "failed to list flags: ", list.error());
    co_return;
  }
  json::Writer out;
  out.BeginObject().Key("data").BeginArray();
  for (const auto& f : *list) {
    flags::WriteFlagJSON(out, f);
  }
  out.EndArray().EndObject();
  writeJSON(w, 200, std::move(out));
}

Task<void> upsertFlag(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant) {
  // The name is checked before the body is read, so a request with both wrong gets the error about
  // the name.
  auto name = FlagName(r, w);
  if (!name) {
    co_return;
  }
  boost::json::object body;
  if (!readJSONObject(w, r, &body)) {
    co_return;
  }
  // Starts as false, so a body without "enabled" stores the flag as switched off.
  bool enabled = false;
  if (Error err = json::GetBool(body, "enabled", &enabled); !err.ok()) {
    WriteBadRequest(w, "invalid JSON: " + err.message());
    co_return;
  }
  // The name is moved into the call and must not be used afterwards; the response is built from
  // the stored flag.
  auto stored = co_await h.flagStore()->Set(r.ctx, std::string(tenant), std::move(*name), enabled);
  if (!stored.ok()) {
    WriteUpstream(w, "failed to set flag: ", stored.error());
    co_return;
  }
  json::Writer out;
  flags::WriteFlagJSON(out, *stored);
  writeJSON(w, 200, std::move(out));
}

Task<void> deleteFlag(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant) {
  auto name = FlagName(r, w);
  if (!name) {
    co_return;
  }
  Error err = co_await h.flagStore()->Delete(r.ctx, std::string(tenant), std::move(*name));
  // As in deleteRateLimit, the missing case must come before the general test to be answered as
  // not found.
  if (err.Is(flags::ErrNotFound)) {
    WriteError(w, apierror::NewNotFoundError("feature flag not found"));
    co_return;
  }
  if (!err.ok()) {
    WriteUpstream(w, "failed to delete flag: ", err);
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace ostrane::admin
