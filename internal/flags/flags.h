#pragma once
// Feature flags: named booleans per tenant or global (empty tenant). A
// tenant's own flag wins over the global one; a flag that exists nowhere
// reads as off.
//
// Thread-safety: implementations are safe for concurrent use.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/task.h"

namespace ostrane::platform::json {
class Writer;
}

namespace ostrane::flags {

inline constexpr std::string_view kPIIEnabled = "pii_enabled";
inline constexpr std::string_view kZeroRetention = "zero_retention";
inline constexpr std::string_view kBillingEnabled = "billing_enabled";
inline constexpr std::string_view kRoutingEnabled = "routing_enabled";

struct FeatureFlag {
  std::string ID;
  std::string TenantID;
  std::string Name;
  bool IsEnabled = false;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};

// "feature flag not found"
extern const Error ErrNotFound;

class FlagStore {
 public:
  virtual ~FlagStore() = default;
  // Deletes exactly the tenant's flag (the global one for an empty tenant).
  virtual Task<Error> Delete(Context& ctx, std::string tenantID, std::string name) = 0;
  // Exactly the tenant's flag; ErrNotFound when absent.
  virtual Task<Result<FeatureFlag>> Get(Context& ctx, std::string tenantID, std::string name) = 0;
  // The tenant's flag, else the global one, else false.
  virtual Task<Result<bool>> IsEnabled(Context& ctx, std::string tenantID, std::string name) = 0;
  // The tenant's flags and every global flag.
  virtual Task<Result<std::vector<FeatureFlag>>> List(Context& ctx, std::string tenantID) = 0;
  // Creates or updates; returns the stored flag.
  virtual Task<Result<FeatureFlag>> Set(Context& ctx, std::string tenantID, std::string name,
                                        bool enabled) = 0;
};

// JSON of one flag with field-name keys (ID, TenantID, Name, IsEnabled,
// CreatedAt, UpdatedAt), times as RFC 3339.
void AppendFlagJSON(std::string& out, const FeatureFlag& f);
// The same object as the next value of `w` (e.g. inside a list).
void WriteFlagJSON(platform::json::Writer& w, const FeatureFlag& f);

}  // namespace ostrane::flags
