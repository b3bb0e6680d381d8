/*
 * Decides in process memory whether a request may proceed. Allow resolves the tenant's limits,
 * builds missing buckets on demand, then charges the tenant bucket and the user bucket nested
 * inside it. SetConfig and DeleteConfig only erase the tenant's entry, so the next limited request
 * rebuilds it from whatever limits then apply. Overrides and buckets share mu_, and results leave
 * the lock as copies.
 */
#include "internal/ratelimit/limiter.h"

#include <mutex>

#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace ostrane::ratelimit {

namespace log = platform::log;

void WriteConfigJSON(platform::json::Writer& w, const RateLimitConfig& c) {
  w.BeginObject()
      .Field("TenantID", c.TenantID)
      .FieldInt("RequestsPerMin", c.RequestsPerMin)
      .FieldInt("BurstSize", c.BurstSize)
      .FieldInt("UserRPM", c.UserRPM)
      .FieldInt("UserBurst", c.UserBurst)
      .FieldBool("IsEnabled", c.IsEnabled)
      .EndObject();
}

void AppendConfigJSON(std::string& out, const RateLimitConfig& c) {
  platform::json::Writer w;
  WriteConfigJSON(w, c);
  out.append(w.str());
}

Limiter::Limiter(RateLimitConfig defaults, log::Logger& logger, Clock clock)
    : defaults_(std::move(defaults)), logger_(logger), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the default is filled in here and Allow can call
  // clock_ unchecked.
  if (!clock_) {
    clock_ = [] { return TokenBucket::Clock::now(); };
  }
}

std::unique_ptr<Limiter> New(RateLimitConfig defaults, log::Logger& logger) {
  return std::make_unique<Limiter>(std::move(defaults), logger);
}

// Requires mu_ held for as long as the reference is used: it may point into configs_, where
// SetConfig can overwrite the entry and DeleteConfig destroy it.
const RateLimitConfig& Limiter::effectiveLocked(std::string_view tenantID) const {
  auto it = configs_.find(tenantID);
  return it != configs_.end() ? it->second : defaults_;
}

bool Limiter::Allow(std::string_view tenantID, std::string_view userID) {
  enum class Outcome { kAllowed, kTenantRefused, kUserRefused } outcome;
  {
    // The config is read under the same exclusive lock that guards the
    // buckets, so a concurrent SetConfig can never leave buckets built from
    // the limits it just replaced.
    std::lock_guard<platform::Mutex> lock(mu_);
    const RateLimitConfig& cfg = effectiveLocked(tenantID);
    // Returns before any bucket is created, so an unlimited tenant adds nothing to tenants_.
    if (!cfg.IsEnabled) {
      return true;
    }
    const auto now = clock_();
    auto t = tenants_.find(tenantID);
    if (t == tenants_.end()) {
      t = tenants_
              .emplace(std::string(tenantID),
                       TenantBuckets{
                           TokenBucket::FromLimits(cfg.RequestsPerMin, cfg.BurstSize, now), {}})
              .first;
    }
    // The tenant goes first, so a refusal here neither creates nor charges a user bucket.
    if (!t->second.bucket.Take(now)) {
      outcome = Outcome::kTenantRefused;
    } else {
      auto& users = t->second.users;
      auto u = users.find(userID);
      if (u == users.end()) {
        u = users
                .emplace(std::string(userID),
                         TokenBucket::FromLimits(cfg.UserRPM, cfg.UserBurst, now))
                .first;
      }
      // With BurstSize 3 and UserBurst 1, two immediate calls by one user give allowed, then
      // refused, and leave the tenant 1 token, not 2.
      outcome = u->second.Take(now) ? Outcome::kAllowed : Outcome::kUserRefused;
    }
  }
  // Logging waits until the lock's scope has ended, so a slow log sink does not stall other
  // callers.
  switch (outcome) {
    case Outcome::kAllowed:
      return true;
    case Outcome::kTenantRefused:
      logger_.Debug("rate limit: tenant bucket exceeded", {log::String("tenant_id", tenantID)});
      return false;
    case Outcome::kUserRefused:
      logger_.Debug("rate limit: user bucket exceeded",
                    {log::String("tenant_id", tenantID), log::String("user_id", userID)});
      return false;
  }
  return false;
}

void Limiter::SetConfig(RateLimitConfig cfg) {
  std::lock_guard<platform::Mutex> lock(mu_);
  if (auto t = tenants_.find(cfg.TenantID); t != tenants_.end()) {
    tenants_.erase(t);
  }
  // The key is copied first because cfg, which holds the original string, is moved from in the
  // same call.
  std::string key = cfg.TenantID;
  configs_.insert_or_assign(std::move(key), std::move(cfg));
}

void Limiter::DeleteConfig(std::string_view tenantID) {
  std::lock_guard<platform::Mutex> lock(mu_);
  // Finding by string_view and erasing by iterator avoids building a std::string key.
  if (auto c = configs_.find(tenantID); c != configs_.end()) {
    configs_.erase(c);
  }
  if (auto t = tenants_.find(tenantID); t != tenants_.end()) {
    tenants_.erase(t);
  }
}

std::vector<RateLimitConfig> Limiter::ListConfigs() const {
  std::lock_guard<platform::Mutex> lock(mu_);
  std::vector<RateLimitConfig> out;
  out.reserve(configs_.size());
  for (const auto& [tenant, cfg] : configs_) {
    out.push_back(cfg);
  }
  return out;
}

size_t Limiter::BucketCount() const {
  std::lock_guard<platform::Mutex> lock(mu_);
  size_t n = tenants_.size();
  for (const auto& [tenant, buckets] : tenants_) {
    // Two tenants with 3 and 0 users count as 2 + 3 = 5.
    n += buckets.users.size();
  }
  return n;
}

RateLimitConfig Limiter::configFor(std::string_view tenantID) const {
  std::lock_guard<platform::Mutex> lock(mu_);
  // Copied under the lock, so setting TenantID below never alters the stored defaults.
  RateLimitConfig cfg = effectiveLocked(tenantID);
  cfg.TenantID = std::string(tenantID);
  return cfg;
}

}  // namespace ostrane::ratelimit
