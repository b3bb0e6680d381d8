#pragma once
// The routing policy engine: given the facts of a request, the action of the
// tenant's first matching rule, if any. It reads the tenant's enabled rules
// (ascending priority) from its rule cache and owns the cache's lifecycle.
//
// Thread-safety: Evaluate serves all requests concurrently; it only reads
// the cached rules (the cache locks). Start and Stop belong to start-up and
// shutdown.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/routing/sensitivity.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::routing {

using platform::http::Task;

class RuleCache;

// The facts a rule can test.
struct RoutingContext {
  std::string TenantID;
  std::string UserRole;
  std::string Department;
  routing::Sensitivity Sensitivity = routing::Sensitivity::kNone;
  std::string Model;
  std::string UseCase;  // never filled by the service
  int64_t TokenEstimate = 0;
};

// What a matching rule decides.
struct Action {
  std::string Provider;
  std::string Model;  // stored and returned; not applied to the request
  std::vector<std::string> FallbackProviders;
};

class Engine {
 public:
  // `logger` must outlive the engine.
  Engine(std::shared_ptr<RuleCache> cache, platform::log::Logger& logger);
  virtual ~Engine();

  // The action of the first rule of rc.TenantID whose conditions all hold;
  // nullopt when none matches; the cache's error when the rules cannot be
  // read.
  virtual Task<Result<std::optional<Action>>> Evaluate(Context& ctx, const RoutingContext& rc);

  // Starts and stops the cache's background refresh.
  void Start();
  void Stop();
  // The cache, for the admin API's invalidations.
  const std::shared_ptr<RuleCache>& Cache() const { return cache_; }

 protected:
  // For test doubles that override Evaluate: no cache.
  Engine();

 private:
  std::shared_ptr<RuleCache> cache_;
  platform::log::Logger* logger_ = nullptr;
};

std::shared_ptr<Engine> New(std::shared_ptr<RuleCache> cache, platform::log::Logger& logger);

}  // namespace ostrane::routing
