/*
 * Turns a fixed table of admin routes into an HTTP router and holds the stores and services the
 * route operations work with. The constructor takes the core dependencies, the With setters add
 * optional ones, and Routes() binds each table row to this handler and passes it through Guard.
 * The bound closures keep a plain pointer to the handler and read its members when they run, so
 * the handler must outlive the router.
 */
#include <utility>
#include <vector>

#include "internal/admin/admin.h"
#include "internal/admin/ops.h"
#include "internal/admin/routes.h"
#include "internal/cluster/notifier.h"
#include "internal/ratelimit/store.h"
#include "platform/http/router.h"

namespace ostrane::admin {

// The admin route table, registered in this order. Each row names the roles
// it admits: writes need "admin"; read-only rows may also admit "auditor".
static const std::vector<Route>& routeTable() {
  // Built on the first call and kept for the life of the program. A row's last entry, where
  // present, is the check for a dependency its operation dereferences without testing, so an
  // operation that needs an optional dependency must be listed with the matching check.
  static const std::vector<Route> table = {
      {"GET", "/policies", {kAdminOnly, Scope::kTenant}, listPolicies},
      {"POST", "/policies", {kAdminOnly, Scope::kTenant}, createPolicy},
      {"GET", "/policies/{id}", {kAdminOnly, Scope::kTenant}, getPolicy},
      {"PUT", "/policies/{id}", {kAdminOnly, Scope::kTenant}, updatePolicy},
      {"DELETE", "/policies/{id}", {kAdminOnly, Scope::kTenant}, deletePolicy},
      {"POST", "/policies/seed/{template}", {kAdminOnly, Scope::kTenant}, seedTemplate},
      {"GET", "/logs", {kAdminOrAuditor, Scope::kTenant}, getLogs, NeedAuditLogger},
      {"GET", "/costs", {kAdminOrAuditor, Scope::kTenant}, getCosts, NeedAuditLogger},
      {"GET", "/users", {kAdminOnly, Scope::kTenant}, listUsers},
      {"POST", "/users", {kAdminOnly, Scope::kTenant}, createUser},
      {"GET", "/users/{id}", {kAdminOnly, Scope::kTenant}, getUser},
      {"PUT", "/users/{id}", {kAdminOnly, Scope::kTenant}, updateUser},
      {"DELETE", "/users/{id}", {kAdminOnly, Scope::kTenant}, deleteUser},
      {"GET",
       "/providers/status",
       {kAdminOrAuditor, Scope::kCaller},
       getProviderStatus,
       NeedProviderRouter},
      {"GET", "/rate-limits", {kAdminOnly, Scope::kTenant}, listRateLimits, NeedRateLimits},
      {"GET",
       "/rate-limits/{tenant_id}",
       {kAdminOnly, Scope::kTenant},
       getRateLimit,
       NeedRateLimits},
      {"PUT",
       "/rate-limits/{tenant_id}",
       {kAdminOnly, Scope::kTenant},
       upsertRateLimit,
       NeedRateLimits},
      {"DELETE",
       "/rate-limits/{tenant_id}",
       {kAdminOnly, Scope::kTenant},
       deleteRateLimit,
       NeedRateLimits},
      {"GET", "/flags", {kAdminOnly, Scope::kTenant}, listFlags, NeedFlagStore},
      {"PUT", "/flags/{name}", {kAdminOnly, Scope::kTenant}, upsertFlag, NeedFlagStore},
      {"DELETE", "/flags/{name}", {kAdminOnly, Scope::kTenant}, deleteFlag, NeedFlagStore},
  };
  return table;
}

// auditLogger may be null, as New() passes it; NeedAuditLogger then turns away the log and cost
// routes.
Handler::Handler(std::shared_ptr<routing::RuleStore> store,
                 std::shared_ptr<routing::RuleCache> cache,
                 std::shared_ptr<auditlog::Logger> auditLogger, platform::log::Logger& logger)
    : store_(std::move(store)),
      cache_(std::move(cache)),
      auditLogger_(std::move(auditLogger)),
      logger_(logger) {}

Handler::~Handler() = default;

Handler& Handler::WithDB(std::shared_ptr<platform::pg::Pool> db) {
  db_ = std::move(db);
  // Uses db_ because db was emptied by the move above. A null pool also drops the rate limit
  // store, so the two members stay in step.
  rlStore_ = db_ ? std::make_shared<ratelimit::Store>(db_, logger_) : nullptr;
  return *this;
}

Handler& Handler::WithRouter(std::shared_ptr<const ProviderRouter> router) {
  router_ = std::move(router);
  return *this;
}

// Not enough alone: NeedRateLimits also wants the store that WithDB creates.
Handler& Handler::WithRateLimiter(std::shared_ptr<ratelimit::Limiter> limiter) {
  rateLimiter_ = std::move(limiter);
  return *this;
}

Handler& Handler::WithFlagStore(std::shared_ptr<flags::FlagStore> store) {
  flagStore_ = std::move(store);
  return *this;
}

// Optional without a precheck: the rate limit writes test for null and skip publishing.
Handler& Handler::WithNotifier(std::shared_ptr<cluster::ChangeNotifier> notifier) {
  notifier_ = std::move(notifier);
  return *this;
}

std::unique_ptr<platform::http::Router> Handler::Routes() const {
  auto r = std::make_unique<platform::http::Router>();
  for (const Route& route : routeTable()) {
    Op op = route.op;
    // The tenant view is handed on without a copy, so its text must stay alive until the returned
    // task finishes.
    Operation bound = [this, op](http::Request& req, http::ResponseWriter& w,
                                 std::string_view tenant) { return op(*this, req, w, tenant); };
    // Stays empty for a row without a check, for example GET /users, and is passed to Guard that
    // way.
    Precheck precheck;
    if (route.check != nullptr) {
      Check check = route.check;
      precheck = [this, check](http::ResponseWriter& w) { return check(*this, w); };
    }
    r->Handle(route.method, route.pattern,
              Guard(route.access, std::move(bound), std::move(precheck)));
  }
  return r;
}

std::shared_ptr<Handler> New(std::shared_ptr<routing::RuleStore> store,
                             std::shared_ptr<routing::RuleCache> cache,
                             platform::log::Logger& logger) {
  // The caller must hold this pointer for as long as it uses a router from Routes(), since the
  // router's closures do not share ownership.
  return std::make_shared<Handler>(std::move(store), std::move(cache), nullptr, logger);
}

std::shared_ptr<Handler> NewWithAudit(std::shared_ptr<routing::RuleStore> store,
                                      std::shared_ptr<routing::RuleCache> cache,
                                      std::shared_ptr<auditlog::Logger> auditLogger,
                                      platform::log::Logger& logger) {
  return std::make_shared<Handler>(std::move(store), std::move(cache), std::move(auditLogger),
                                   logger);
}

}  // namespace ostrane::admin
