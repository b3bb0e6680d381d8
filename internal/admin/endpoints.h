#pragma once
// The user-directory and operational endpoints of the admin API as plain
// coroutine functions of the components they use, so the handler's route
// table binds them and tests call them without a router. A null component
// answers 501. Each function writes its whole answer.
//
// Order of checks. Users: tenant (401), database (501), body (400),
// validation (400). Logs, costs, flags: component (501), tenant (401), then
// the request. Rate limits: component (501), tenant (401), the path's tenant
// must be the caller's (403), then the body. Provider status: component only.

#include <memory>

#include "platform/http/http.h"

namespace ostrane::auditlog {
class Logger;
}
namespace ostrane::flags {
class FlagStore;
}
namespace ostrane::platform::log {
class Logger;
}
namespace ostrane::platform::pg {
class Pool;
}
namespace ostrane::ratelimit {
class Limiter;
class Store;
}  // namespace ostrane::ratelimit

namespace ostrane::admin {

class ProviderRouter;

namespace endpoints {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

// /users and /users/{id}.
Task<void> listUsers(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w);
Task<void> createUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w);
Task<void> getUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w);
Task<void> updateUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w);
Task<void> deleteUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w);

// /logs and /costs of the caller's tenant.
Task<void> getLogs(auditlog::Logger* audit, Request& r, ResponseWriter& w);
Task<void> getCosts(auditlog::Logger* audit, Request& r, ResponseWriter& w);

// /providers/status: every breaker's state as a bare array.
Task<void> getProviderStatus(const ProviderRouter* router, Request& r, ResponseWriter& w);

// /rate-limits: the store is written first, the limiter only after the
// store succeeded. Both must be present for any of these to work.
struct RateLimits {
  ratelimit::Limiter* limiter = nullptr;
  ratelimit::Store* store = nullptr;
  platform::log::Logger* logger = nullptr;  // REQUIRES: non-null
};
Task<void> listRateLimits(RateLimits rl, Request& r, ResponseWriter& w);
Task<void> getRateLimit(RateLimits rl, Request& r, ResponseWriter& w);
Task<void> upsertRateLimit(RateLimits rl, Request& r, ResponseWriter& w);
Task<void> deleteRateLimit(RateLimits rl, Request& r, ResponseWriter& w);

// /flags of the caller's tenant only; global flags are read, never written.
Task<void> listFlags(flags::FlagStore* store, Request& r, ResponseWriter& w);
Task<void> upsertFlag(flags::FlagStore* store, Request& r, ResponseWriter& w);
Task<void> deleteFlag(flags::FlagStore* store, Request& r, ResponseWriter& w);

}  // namespace endpoints
}  // namespace ostrane::admin
