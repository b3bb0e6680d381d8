/*
 * Answers the admin API's requests for audit logs, costs, provider status, rate limits and feature
 * flags, in JSON. A handler checks its component first (501), then the caller's tenant where it
 * needs one, then the path and body; a failed check has already written its answer, so the handler
 * just returns. Only then does it await the store or logger, whose failures go out as upstream
 * errors. Rate limits live both in the store and in the limiter's memory, and a write reaches the
 * limiter only once the store has accepted it.
 */
#include <algorithm>

#include "internal/admin/endpoints.h"
#include "internal/admin/pending.h"
#include "internal/admin/timeparam.h"
#include "internal/apierror/errors.h"
#include "internal/auditlog/auditlog.h"
#include "internal/circuitbreaker/breaker.h"
#include "internal/flags/flags.h"
#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/store.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace ostrane::admin::endpoints {

namespace json = platform::json;
namespace log = platform::log;
using apierror::WriteError;

namespace {

// The cause's message is appended as is, so the prefix must bring its own colon and space: "failed
// to query logs: " plus "connection refused".
void writeUpstream(ResponseWriter& w, std::string_view prefix, const Error& err) {
  WriteError(w, apierror::NewUpstreamError(std::string(prefix) + err.message()));
}

// Covers a body that does not parse and a field of the wrong type alike: an empty body gives
// "invalid JSON: EOF".
void writeInvalidJSON(ResponseWriter& w, const Error& err) {
  WriteError(w, apierror::NewBadRequestError("invalid JSON: " + err.message()));
}

// An unparsable bound leaves that end of the range open.
void readTimeRange(Request& r, auditlog::TimePoint* start, auditlog::TimePoint* end) {
  // The two ends are parsed independently and a bad one is not reported. The target then keeps the
  // value the query struct started with, so "start=yesterday" still runs the query without a lower
  // bound.
  if (auto t = parseRFC3339(r.QueryValue("start"))) {
    *start = *t;
  }
  if (auto t = parseRFC3339(r.QueryValue("end"))) {
    *end = *t;
  }
}

// ---- rate limits

bool rateLimitsEnabled(const RateLimits& rl, ResponseWriter& w) {
  // Both are required even where a handler uses one of them: listing reads just the limiter, yet a
  // limiter without a store still answers 501.
  if (rl.limiter == nullptr || rl.store == nullptr) {
    WriteError(w, apierror::NewNotImplementedError("rate limiting not enabled"));
    return false;
  }
  return true;
}

// The path's tenant when it is the caller's own; otherwise answers 401 (no
// caller tenant) or 403. An administrator manages only their own tenant's
// limits: another tenant's could otherwise be set to zero or lifted.
std::optional<std::string> ownTenantFromPath(Request& r, ResponseWriter& w) {
  // On nullopt the answer has already been written here, so callers must return without writing
  // another.
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    return std::nullopt;
  }
  // The comparison is exact, so "T1" is refused for a caller of "t1". It runs before the body is
  // read, so a malformed body for another tenant gets 403 and not 400.
  if (r.Param("tenant_id") != *tenant) {
    WriteError(w, apierror::NewForbiddenError("cannot manage another tenant's rate limits"));
    return std::nullopt;
  }
  return tenant;
}

void writeConfig(ResponseWriter& w, const ratelimit::RateLimitConfig& c) {
  json::Writer out;
  ratelimit::WriteConfigJSON(out, c);
  writeJSON(w, 200, out);
}

// Missing keys read as 0 or false; values are kept as decoded.
Result<ratelimit::RateLimitConfig> decodeRateLimitRequest(std::string_view body) {
  auto obj = json::ParseObject(body);
  if (!obj.ok()) {
    return obj.error();
  }
  ratelimit::RateLimitConfig c;
  // The first field of the wrong type ends decoding and names itself in the error. A body of
  // {"requests_per_min": 60} gives 60, 0, 0, 0, false: a PUT replaces the whole config and does
  // not merge. TenantID is not read from the body; the caller sets it.
  OSTRANE_RETURN_IF_ERROR(json::GetInt(*obj, "requests_per_min", &c.RequestsPerMin));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(*obj, "burst_size", &c.BurstSize));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(*obj, "user_rpm", &c.UserRPM));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(*obj, "user_burst", &c.UserBurst));
  OSTRANE_RETURN_IF_ERROR(json::GetBool(*obj, "is_enabled", &c.IsEnabled));
  return c;
}

// ---- flags

bool flagStoreEnabled(const flags::FlagStore* store, ResponseWriter& w) {
  if (store == nullptr) {
    WriteError(w, apierror::NewNotImplementedError("feature flag store not enabled"));
    return false;
  }
  return true;
}

// The path's flag name, or nullopt after answering 400.
std::optional<std::string> flagName(Request& r, ResponseWriter& w) {
  std::string name(r.Param("name"));
  if (name.empty()) {
    WriteError(w, apierror::NewBadRequestError("flag name is required"));
    return std::nullopt;
  }
  return name;
}

}  // namespace

Task<void> getLogs(auditlog::Logger* audit, Request& r, ResponseWriter& w) {
  if (audit == nullptr) {
    WriteError(w, apierror::NewNotImplementedError("audit logging not enabled"));
    co_return;
  }
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  auditlog::AuditQuery q;
  // The tenant is moved into the query and must not be used after this line.
  q.TenantID = std::move(*tenant);
  q.Provider = r.QueryValue("provider");
  q.MinSensitivity = r.QueryValue("min_sensitivity");
  // A value that is no integer falls back to the default: "limit=ten" gives 50. A large one such
  // as 500 is passed on unchanged.
  q.Limit = parseIntParam(r, "limit", 50);
  q.Offset = parseIntParam(r, "offset", 0);
  readTimeRange(r, &q.StartTime, &q.EndTime);
  auto result = co_await audit->Query(r.ctx, std::move(q));
  if (!result.ok()) {
    writeUpstream(w, "failed to query logs: ", result.error());
    co_return;
  }
  json::Writer out;
  auditlog::WriteAuditResultJSON(out, *result);
  writeJSON(w, 200, out);
}

Task<void> getCosts(auditlog::Logger* audit, Request& r, ResponseWriter& w) {
  if (audit == nullptr) {
    WriteError(w, apierror::NewNotImplementedError("audit logging not enabled"));
    co_return;
  }
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  auditlog::CostQuery q;
  q.TenantID = std::move(*tenant);
  q.GroupBy = r.QueryValue("group_by");
  readTimeRange(r, &q.StartTime, &q.EndTime);
  auto result = co_await audit->QueryCosts(r.ctx, std::move(q));
  if (!result.ok()) {
    writeUpstream(w, "failed to query costs: ", result.error());
    co_return;
  }
  json::Writer out;
  auditlog::WriteCostResultJSON(out, *result);
  writeJSON(w, 200, out);
}

// The request is unnamed because nothing in it matters: the status is the same for all tenants, so
// no tenant is looked up.
Task<void> getProviderStatus(const ProviderRouter* router, Request&, ResponseWriter& w) {
  if (router == nullptr) {
    WriteError(w, apierror::NewNotImplementedError("provider router not configured"));
    co_return;
  }
  auto statuses = router->ProviderStatuses();
  // Sorting by provider name makes the answer independent of the order in which the router lists
  // its breakers.
  std::sort(statuses.begin(), statuses.end(),
            [](const auto& a, const auto& b) { return a.Provider < b.Provider; });
  json::Writer out;
  out.BeginArray();
  for (const auto& s : statuses) {
    circuitbreaker::WriteStatusJSON(out, s);
  }
  out.EndArray();
  writeJSON(w, 200, out);
}

Task<void> listRateLimits(RateLimits rl, Request& r, ResponseWriter& w) {
  if (!rateLimitsEnabled(rl, w)) {
    co_return;
  }
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  // Only the caller's own override, as in force in memory: zero or one.
  json::Writer out;
  out.BeginObject().Key("data").BeginArray();
  for (const auto& c : rl.limiter->ListConfigs()) {
    // The limiter holds overrides of all tenants, so this test keeps the others out. A tenant
    // without an override gets an empty array, whereas getRateLimit would show the limits in
    // force.
    if (c.TenantID == *tenant) {
      ratelimit::WriteConfigJSON(out, c);
    }
  }
  out.EndArray().EndObject();
  writeJSON(w, 200, out);
}

Task<void> getRateLimit(RateLimits rl, Request& r, ResponseWriter& w) {
  if (!rateLimitsEnabled(rl, w)) {
    co_return;
  }
  auto tenant = ownTenantFromPath(r, w);
  if (!tenant) {
    co_return;
  }
  auto stored = co_await rl.store->Get(r.ctx, *tenant);
  if (stored.ok()) {
    writeConfig(w, *stored);
    co_return;
  }
  // Only a missing row may fall through to the limiter. Any other error must stop here, or a
  // broken store would look like a tenant without an override.
  if (!stored.error().Is(ratelimit::ErrNotFound)) {
    writeUpstream(w, "failed to get rate limit: ", stored.error());
    co_return;
  }
  // No stored row: what the limiter applies to this tenant.
  writeConfig(w, rl.limiter->configFor(*tenant));
}

Task<void> upsertRateLimit(RateLimits rl, Request& r, ResponseWriter& w) {
  if (!rateLimitsEnabled(rl, w)) {
    co_return;
  }
  auto tenant = ownTenantFromPath(r, w);
  if (!tenant) {
    co_return;
  }
  auto cfg = decodeRateLimitRequest(r.body);
  if (!cfg.ok()) {
    writeInvalidJSON(w, cfg.error());
    co_return;
  }
  // Set from the checked path, and copied, since the tenant is still needed for the log line
  // below.
  cfg->TenantID = *tenant;
  auto stored = co_await rl.store->Upsert(r.ctx, std::move(cfg).value());
  if (!stored.ok()) {
    // The limiter keeps what it had: memory never runs ahead of the table.
    writeUpstream(w, "failed to upsert rate limit: ", stored.error());
    co_return;
  }
  // The limiter gets the row the store returned, as cfg was moved away; memory, log line and
  // answer thus show the same values.
  rl.limiter->SetConfig(*stored);
  rl.logger->Info("rate limit config updated",
                  {log::String("tenant_id", *tenant), log::Int("rpm", stored->RequestsPerMin)});
  writeConfig(w, *stored);
}

Task<void> deleteRateLimit(RateLimits rl, Request& r, ResponseWriter& w) {
  if (!rateLimitsEnabled(rl, w)) {
    co_return;
  }
  auto tenant = ownTenantFromPath(r, w);
  if (!tenant) {
    co_return;
  }
  Error err = co_await rl.store->Delete(r.ctx, *tenant);
  // Tested before the general failure below, because a missing row is also a non-ok error and
  // would otherwise become an upstream error. The limiter is left alone in both cases.
  if (err.Is(ratelimit::ErrNotFound)) {
    WriteError(w, apierror::NewNotFoundError("rate limit config not found"));
    co_return;
  }
  if (!err.ok()) {
    writeUpstream(w, "failed to delete rate limit: ", err);
    co_return;
  }
  // With the override gone, the limiter applies its defaults to this tenant again.
  rl.limiter->DeleteConfig(*tenant);
  rl.logger->Info("rate limit config deleted", {log::String("tenant_id", *tenant)});
  w.WriteHeader(204);
}

Task<void> listFlags(flags::FlagStore* store, Request& r, ResponseWriter& w) {
  if (!flagStoreEnabled(store, w)) {
    co_return;
  }
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  auto list = co_await store->List(r.ctx, std::move(*tenant));
  if (!list.ok()) {
    writeUpstream(w, "failed to list flags: ", list.error());
    co_return;
  }
  json::Writer out;
  out.BeginObject().Key("data").BeginArray();
  for (const auto& f : *list) {
    flags::WriteFlagJSON(out, f);
  }
  out.EndArray().EndObject();
  writeJSON(w, 200, out);
}

Task<void> upsertFlag(flags::FlagStore* store, Request& r, ResponseWriter& w) {
  if (!flagStoreEnabled(store, w)) {
    co_return;
  }
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  auto name = flagName(r, w);
  if (!name) {
    co_return;
  }
  auto obj = json::ParseObject(r.body);
  // Stays false when the key is missing, so a body of {} switches the flag off.
  bool enabled = false;
  // Folds a parse failure and a wrongly typed field into one error, so both take the same 400
  // path.
  Error err = obj.ok() ? json::GetBool(*obj, "enabled", &enabled) : obj.error();
  if (!err.ok()) {
    writeInvalidJSON(w, err);
    co_return;
  }
  auto stored = co_await store->Set(r.ctx, std::move(*tenant), std::move(*name), enabled);
  if (!stored.ok()) {
    writeUpstream(w, "failed to set flag: ", stored.error());
    co_return;
  }
  json::Writer out;
  flags::WriteFlagJSON(out, *stored);
  writeJSON(w, 200, out);
}

Task<void> deleteFlag(flags::FlagStore* store, Request& r, ResponseWriter& w) {
  if (!flagStoreEnabled(store, w)) {
    co_return;
  }
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  auto name = flagName(r, w);
  if (!name) {
    co_return;
  }
  Error err = co_await store->Delete(r.ctx, std::move(*tenant), std::move(*name));
  // A global flag of that name also ends here when the tenant has none of its own, since the
  // delete is limited to the tenant's flags.
  if (err.Is(flags::ErrNotFound)) {
    WriteError(w, apierror::NewNotFoundError("feature flag not found"));
    co_return;
  }
  if (!err.ok()) {
    writeUpstream(w, "failed to delete flag: ", err);
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace ostrane::admin::endpoints
