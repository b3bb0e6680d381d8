#include "internal/routing/engine.h"

#include <utility>

#include "internal/routing/cache.h"
#include "platform/log/log.h"

namespace ostrane::routing {

namespace log = platform::log;

Engine::Engine() = default;

Engine::Engine(std::shared_ptr<RuleCache> cache, log::Logger& logger)
    : cache_(std::move(cache)), logger_(&logger) {}

Engine::~Engine() = default;

Task<Result<std::optional<Action>>> Engine::Evaluate(Context& ctx, const RoutingContext& rc) {
  Result<Rules> rules = co_await cache_->Get(ctx, rc.TenantID);
  if (!rules.ok()) {
    co_return rules.error();
  }
  for (const RoutingRule& r : **rules) {
    if (r.Conditions && !matchesAll(*r.Conditions, rc)) {
      continue;
    }
    logger_->Debug(
        "routing rule matched",
        {log::String("rule_id", r.ID), log::String("rule_name", r.Name),
         log::String("provider", r.Action.Provider), log::String("tenant_id", rc.TenantID)});
    co_return std::optional<Action>(r.Action);
  }
  co_return std::optional<Action>();
}

void Engine::Start() {
  if (cache_) {
    cache_->Start();
  }
}

void Engine::Stop() {
  // Only the signal: a refresh waiting on the database must not hold up the
  // server's shutdown. The cache waits for it when it is destroyed.
  if (cache_) {
    cache_->RequestStop();
  }
}

std::shared_ptr<Engine> New(std::shared_ptr<RuleCache> cache, log::Logger& logger) {
  return std::make_shared<Engine>(std::move(cache), logger);
}

}  // namespace ostrane::routing
