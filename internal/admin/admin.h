#pragma once
// The admin API: one sub-router (Routes), mounted by the service at
// /v1/admin inside the /v1 group, so every request has already passed CORS,
// bearer authentication and the rate limit. Every route declares the roles it
// admits (see access.h); the operations work on the caller's own tenant.
//
// Thread-safety: the handler is read-only once its setters have run at
// start-up; the routes serve any number of requests at once. The components
// guard their own state.

#include <memory>
#include <vector>

#include "internal/admin/access.h"
#include "internal/circuitbreaker/breaker.h"

namespace ostrane::platform::http {
class Router;
}
namespace ostrane::platform::log {
class Logger;
}
namespace ostrane::platform::pg {
class Pool;
}
namespace ostrane::routing {
class RuleStore;
class RuleCache;
}  // namespace ostrane::routing
namespace ostrane::auditlog {
class Logger;
}
namespace ostrane::ratelimit {
class Limiter;
class Store;
}  // namespace ostrane::ratelimit
namespace ostrane::flags {
class FlagStore;
}

namespace ostrane::admin {

// The source of the circuit states shown by the provider-status route.
class ProviderRouter {
 public:
  virtual ~ProviderRouter() = default;
  virtual std::vector<circuitbreaker::Status> ProviderStatuses() const = 0;
};

class Handler {
 public:
  // `logger` must outlive the handler. The audit logger may be null.
  Handler(std::shared_ptr<routing::RuleStore> store, std::shared_ptr<routing::RuleCache> cache,
          std::shared_ptr<auditlog::Logger> auditLogger, platform::log::Logger& logger);
  ~Handler();

  // Start-up setters; each returns the same handler. WithDB also builds the
  // rate limit configuration store on that handle.
  Handler& WithDB(std::shared_ptr<platform::pg::Pool> db);
  Handler& WithRouter(std::shared_ptr<const ProviderRouter> router);
  Handler& WithRateLimiter(std::shared_ptr<ratelimit::Limiter> limiter);
  Handler& WithFlagStore(std::shared_ptr<flags::FlagStore> store);

  // The admin routes, relative to the mount point. The handler must outlive
  // the returned router.
  std::unique_ptr<platform::http::Router> Routes() const;

  // Components for the operations; each may be null except the logger (and
  // the rule store and cache in the assembled service).
  routing::RuleStore* store() const { return store_.get(); }
  routing::RuleCache* cache() const { return cache_.get(); }
  auditlog::Logger* auditLogger() const { return auditLogger_.get(); }
  platform::pg::Pool* db() const { return db_.get(); }
  const ProviderRouter* router() const { return router_.get(); }
  ratelimit::Limiter* rateLimiter() const { return rateLimiter_.get(); }
  ratelimit::Store* rlStore() const { return rlStore_.get(); }
  flags::FlagStore* flagStore() const { return flagStore_.get(); }
  platform::log::Logger& logger() const { return logger_; }

 private:
  std::shared_ptr<routing::RuleStore> store_;
  std::shared_ptr<routing::RuleCache> cache_;
  std::shared_ptr<auditlog::Logger> auditLogger_;
  std::shared_ptr<platform::pg::Pool> db_;
  std::shared_ptr<const ProviderRouter> router_;
  std::shared_ptr<ratelimit::Limiter> rateLimiter_;
  std::shared_ptr<ratelimit::Store> rlStore_;
  std::shared_ptr<flags::FlagStore> flagStore_;
  platform::log::Logger& logger_;
};

std::shared_ptr<Handler> New(std::shared_ptr<routing::RuleStore> store,
                             std::shared_ptr<routing::RuleCache> cache,
                             platform::log::Logger& logger);
std::shared_ptr<Handler> NewWithAudit(std::shared_ptr<routing::RuleStore> store,
                                      std::shared_ptr<routing::RuleCache> cache,
                                      std::shared_ptr<auditlog::Logger> auditLogger,
                                      platform::log::Logger& logger);

}  // namespace ostrane::admin
