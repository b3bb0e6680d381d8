#pragma once
// Changes that every replica of the service must apply: an administrator
// changed a tenant's rate-limit override or the routing policies on one
// replica, which wrote the shared database and applied the change itself;
// the notifier tells the others.
//
// The endpoints that make such changes call Publish after their write has
// succeeded. Receiving replicas run the handlers below; a replica whose
// notification channel was interrupted runs `resync`, since it may have
// missed announcements.

#include <functional>
#include <string>

#include "platform/http/http.h"

namespace ostrane::cluster {

struct Change {
  enum class Kind { kRateLimit, kRoutingPolicies };
  Kind kind;
  std::string tenant_id;  // whose override or policies changed

  static Change RateLimit(std::string tenant_id) {
    return {Kind::kRateLimit, std::move(tenant_id)};
  }
  static Change RoutingPolicies(std::string tenant_id) {
    return {Kind::kRoutingPolicies, std::move(tenant_id)};
  }
};

// What a replica does with changes announced by another one. Handlers run
// one at a time on the notifier's own thread, never on an I/O thread.
struct ChangeHandlers {
  // Re-read the tenant's override from the store and apply it.
  std::function<platform::http::Task<void>(std::string tenant_id)> rate_limit;
  // Drop the tenant's cached routing rules.
  std::function<void(std::string tenant_id)> routing_policies;
  // Drop every remembered feature-flag answer. Announced by the database
  // itself for every change to the flags table, this replica's own too.
  std::function<void()> flags;
  // After (re)connecting: reload whatever could have been missed.
  std::function<platform::http::Task<void>()> resync;
};

// Thread-safety: Publish may be called from any coroutine.
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Announces a change already written to the shared store. Never fails the
  // caller: a failed announcement is logged, and the other replicas pick
  // the change up at their next resync.
  virtual platform::http::Task<void> Publish(Change change) = 0;
};

// A single replica: nobody to tell.
class NoopNotifier : public ChangeNotifier {
 public:
  platform::http::Task<void> Publish(Change) override { co_return; }
};

}  // namespace ostrane::cluster
