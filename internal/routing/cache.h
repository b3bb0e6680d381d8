#pragma once
// RuleCache: each tenant's enabled rules in memory, so that a routed request
// costs a map lookup under a read lock instead of a query. An entry is
// served while younger than the time-to-live; an older or missing entry is
// loaded on demand with the caller's context. A background task reloads
// every cached tenant once per time-to-live; Invalidate drops one tenant so
// that its next request reloads.
//
// Thread-safety: Get, Invalidate and the refresh task run concurrently. The
// read-write lock guards only the map and is never held across a store
// query; concurrent misses for one tenant each query the store, and the
// last to finish leaves its entry.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/routing/rule.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::routing {

class RuleStore;

// One tenant's rules, shared with the requests that read them.
using Rules = std::shared_ptr<const std::vector<RoutingRule>>;

class RuleCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A ttl of zero or less becomes 30 s. A null clock is the steady clock.
  // `logger` must outlive the cache.
  RuleCache(std::shared_ptr<RuleStore> store, std::chrono::nanoseconds ttl,
            platform::log::Logger& logger, Clock clock = nullptr);
  ~RuleCache();  // stops the refresh task if it runs
  RuleCache(const RuleCache&) = delete;
  RuleCache& operator=(const RuleCache&) = delete;

  // The tenant's enabled rules in priority order (the cached list itself).
  Task<Result<Rules>> Get(Context& ctx, std::string_view tenantID);
  // Drops the tenant's entry.
  void Invalidate(std::string_view tenantID);
  // Drops every entry (changes may have been missed).
  void InvalidateAll();

  // Starts the background refresh (one thread, first run one ttl from now).
  void Start();
  // Ends the refresh; Get keeps loading on demand. Idempotent.
  void Stop();
  // Signals the refresh to end and returns at once; a refresh under way
  // finishes its current query (Stop and the destructor wait for it).
  void RequestStop();

  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  friend struct RuleCachePeer;  // tests

  struct cacheEntry {
    Rules rules;
    std::chrono::steady_clock::time_point loadedAt;
  };
  struct stringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Task<Result<Rules>> load(Context& ctx, std::string tenantID);
  void refreshLoop();
  void refreshAll();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, cacheEntry, stringHash, std::equal_to<>> entries_;
  const std::shared_ptr<RuleStore> store_;
  const std::chrono::nanoseconds ttl_;
  platform::log::Logger& logger_;
  const Clock clock_;

  // The stop signal of the refresh task.
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread refresher_;
};

}  // namespace ostrane::routing
