#pragma once
// The rule store: routing rules in the PostgreSQL table routing_rules, one
// row per rule, every statement scoped by tenant and every value bound as a
// parameter. The queries run on the pool's worker threads, never on the
// awaiting coroutine's I/O thread.
//
// Thread-safety: stateless beyond the shared pool; safe for concurrent use.

#include <memory>
#include <string>
#include <vector>

#include "internal/routing/rule.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::pg {
class Pool;
}
namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::routing {

// "routing rule not found": Get, Update and Delete when no row of the tenant
// has the ID.
extern const Error ErrNotFound;

class RuleStore {
 public:
  virtual ~RuleStore() = default;
  // Inserts the rule for its TenantID; returns it with the database's ID and
  // timestamps.
  virtual Task<Result<RoutingRule>> Create(Context& ctx, RoutingRule rule) = 0;
  virtual Task<Error> Delete(Context& ctx, std::string id, std::string tenantID) = 0;
  // Enabled or not.
  virtual Task<Result<RoutingRule>> Get(Context& ctx, std::string id, std::string tenantID) = 0;
  // The tenant's enabled rules by ascending priority.
  virtual Task<Result<std::vector<RoutingRule>>> ListActive(Context& ctx, std::string tenantID) = 0;
  // Replaces name, description, conditions, action, priority and enabled
  // flag of the rule with that ID and TenantID.
  virtual Task<Result<RoutingRule>> Update(Context& ctx, RoutingRule rule) = 0;
};

class PgStore final : public RuleStore {
 public:
  // `logger` must outlive the store.
  PgStore(std::shared_ptr<platform::pg::Pool> db, platform::log::Logger& logger);

  Task<Result<RoutingRule>> Create(Context& ctx, RoutingRule rule) override;
  Task<Error> Delete(Context& ctx, std::string id, std::string tenantID) override;
  Task<Result<RoutingRule>> Get(Context& ctx, std::string id, std::string tenantID) override;
  Task<Result<std::vector<RoutingRule>>> ListActive(Context& ctx, std::string tenantID) override;
  Task<Result<RoutingRule>> Update(Context& ctx, RoutingRule rule) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
  platform::log::Logger& logger_;
};

std::shared_ptr<PgStore> NewPgStore(std::shared_ptr<platform::pg::Pool> db,
                                    platform::log::Logger& logger);

}  // namespace ostrane::routing
