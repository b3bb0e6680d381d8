/*
 * Brings a limiter's overrides into line with the stored ones, for a single tenant or for the
 * whole set. Both coroutines ask the store first and return on a failure before they touch the
 * limiter, then compare the answer with ListConfigs and write only the differences.
 */
#include "internal/ratelimit/sync.h"

#include <optional>
#include <unordered_map>

#include "platform/log/log.h"

namespace ostrane::ratelimit {

namespace {

std::optional<RateLimitConfig> OverrideOf(const Limiter& limiter, std::string_view tenantID) {
  for (auto& cfg : limiter.ListConfigs()) {
    if (cfg.TenantID == tenantID) {
      return cfg;
    }
  }
  return std::nullopt;
}

// Out of the coroutines: log field lists are initializer lists.
Error LogApplyFailure(platform::log::Logger& logger, std::string_view tenantID, Error err) {
  logger.Warn("failed to apply rate limit override change",
              {platform::log::String("tenant_id", tenantID), platform::log::Err(err)});
  return err;
}

Error LogReloadFailure(platform::log::Logger& logger, Error err) {
  logger.Warn("failed to reload rate limit overrides", {platform::log::Err(err)});
  return err;
}

}  // namespace

Task<Error> ApplyStoredOverride(Store& store, Limiter& limiter, std::string tenantID,
                                platform::log::Logger& logger) {
  Context ctx;
  auto stored = co_await store.Get(ctx, tenantID);
  // Read after the co_await, so the comparison sees the override in force now, not one from before
  // the store was asked.
  const auto current = OverrideOf(limiter, tenantID);
  if (!stored.ok()) {
    // A missing row is an answer, not a failure: it means that the override has to go.
    if (!stored.error().Is(ErrNotFound)) {
      co_return LogApplyFailure(logger, tenantID, stored.error());
    }
    if (current) {
      limiter.DeleteConfig(tenantID);
    }
    co_return Error();
  }
  if (!current || !(*current == *stored)) {
    limiter.SetConfig(std::move(stored).value());
  }
  co_return Error();
}

Task<Error> ReloadOverrides(Store& store, Limiter& limiter, platform::log::Logger& logger) {
  Context ctx;
  auto stored = co_await store.List(ctx);
  if (!stored.ok()) {
    co_return LogReloadFailure(logger, stored.error());
  }
  std::unordered_map<std::string, RateLimitConfig> in_force;
  for (auto& cfg : limiter.ListConfigs()) {
    // The key is copied before cfg is moved from, so it can't depend on the order in which the map
    // builds its pair.
    std::string key = cfg.TenantID;
    in_force.emplace(std::move(key), std::move(cfg));
  }
  for (auto& cfg : *stored) {
    auto it = in_force.find(cfg.TenantID);
    const bool same = it != in_force.end() && it->second == cfg;
    if (it != in_force.end()) {
      // Matched tenants leave the map, changed or not; what remains after the loop has no stored
      // row and is deleted below.
      in_force.erase(it);
    }
    if (!same) {
      limiter.SetConfig(cfg);
    }
  }
  for (const auto& [tenant, cfg] : in_force) {
    limiter.DeleteConfig(tenant);
  }
  co_return Error();
}

}  // namespace ostrane::ratelimit
