#pragma once
// The routing policy engine as the provider router sees it: given the facts
// of a request, the action of the tenant's first matching rule, if any.
//
// Thread-safety: implementations serve all requests concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/routing/sensitivity.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::routing {

using platform::http::Task;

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
  virtual ~Engine() = default;
  // The action of the first enabled rule of rc.TenantID whose conditions all
  // hold; nullopt when none matches; an error when the rules cannot be read.
  virtual Task<Result<std::optional<Action>>> Evaluate(Context& ctx, const RoutingContext& rc) = 0;
};

}  // namespace ostrane::routing
