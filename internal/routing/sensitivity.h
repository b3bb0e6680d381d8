#pragma once
// Sensitivity of a prompt, as scored from the personal data found in it, and
// its place in the request context ("ostrane.routing.sensitivity").

#include <optional>
#include <span>
#include <string_view>

#include "platform/base/context.h"

namespace ostrane::routing {

// Ordered: a higher value is more sensitive.
enum class Sensitivity : int { kNone = 0, kLow = 1, kMedium = 2, kHigh = 3, kCritical = 4 };

// "none", "low", "medium", "high", "critical"; "unknown" for any other value.
std::string_view String(Sensitivity s);

// The level named exactly (case-sensitive) by one of the five names above.
std::optional<Sensitivity> ParseSensitivity(std::string_view name);

// The level of one detected personal-data type; low for a type not in the
// fixed table.
Sensitivity EntitySensitivity(std::string_view entity_type);

// The highest level over the detected entity types; none for an empty list.
Sensitivity ScoreFromEntities(std::span<const std::string_view> entity_types);

// Stores the level in the request context.
void WithSensitivity(Context& ctx, Sensitivity s);
// The level stored by WithSensitivity, if any.
std::optional<Sensitivity> SensitivityFromContext(const Context& ctx);

}  // namespace ostrane::routing
