#pragma once
// Keeps a replica's overrides in step with the shared store after another
// replica changed them. Both touch only tenants whose override differs
// from the one in force, so applying the same state twice resets nothing.

#include <string>

#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/store.h"

namespace ostrane::ratelimit {

// The tenant's stored override in force (SetConfig), or none when its row
// is gone (DeleteConfig). A store failure changes nothing, is logged at
// warn "failed to apply rate limit override change" {tenant_id, error} and
// returned.
Task<Error> ApplyStoredOverride(Store& store, Limiter& limiter, std::string tenantID,
                                platform::log::Logger& logger);

// Every stored override in force and every other one removed. A store
// failure changes nothing, is logged at warn "failed to reload rate limit
// overrides" {error} and returned.
Task<Error> ReloadOverrides(Store& store, Limiter& limiter, platform::log::Logger& logger);

}  // namespace ostrane::ratelimit
