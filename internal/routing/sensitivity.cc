#include "internal/routing/sensitivity.h"

namespace ostrane::routing {
namespace {

// "ostrane.routing.sensitivity"
const ContextKey<Sensitivity> kSensitivityKey;

}  // namespace

std::string_view String(Sensitivity s) {
  switch (s) {
    case Sensitivity::kNone:
      return "none";
    case Sensitivity::kLow:
      return "low";
    case Sensitivity::kMedium:
      return "medium";
    case Sensitivity::kHigh:
      return "high";
    case Sensitivity::kCritical:
      return "critical";
  }
  return "unknown";
}

void WithSensitivity(Context& ctx, Sensitivity s) { ctx.Set(kSensitivityKey, s); }

std::optional<Sensitivity> SensitivityFromContext(const Context& ctx) {
  if (const Sensitivity* s = ctx.Get(kSensitivityKey)) {
    return *s;
  }
  return std::nullopt;
}

}  // namespace ostrane::routing
