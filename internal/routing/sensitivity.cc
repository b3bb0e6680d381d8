/*
 * Turns detected entity types into one ordered sensitivity level, converts levels to and from
 * names, and carries a level in the request context. Parsing searches the output of String, so the
 * names are spelled in one place. Scoring relies on the numeric order of the enum.
 */
#include "internal/routing/sensitivity.h"

#include <algorithm>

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

std::optional<Sensitivity> ParseSensitivity(std::string_view name) {
  // Needs levels without gaps from 0 to kCritical; a level added above kCritical must also move
  // this bound.
  for (int i = 0; i <= static_cast<int>(Sensitivity::kCritical); ++i) {
    if (String(static_cast<Sensitivity>(i)) == name) {
      return static_cast<Sensitivity>(i);
    }
  }
  return std::nullopt;
}

Sensitivity EntitySensitivity(std::string_view entity_type) {
  struct Row {
    std::string_view type;
    Sensitivity level;
  };
  static constexpr Row kTable[] = {
      {"IBAN", Sensitivity::kCritical},        {"FR_SSN", Sensitivity::kCritical},
      {"CREDIT_CARD", Sensitivity::kCritical}, {"PERSON", Sensitivity::kHigh},
      {"LOCATION", Sensitivity::kHigh},        {"ORGANIZATION", Sensitivity::kHigh},
      {"EMAIL", Sensitivity::kMedium},         {"PHONE_FR", Sensitivity::kMedium},
      {"PHONE_INTL", Sensitivity::kMedium},
  };
  for (const Row& row : kTable) {
    if (row.type == entity_type) {
      return row.level;
    }
  }
  // The lookup is exact, so "person" also ends here and scores low.
  return Sensitivity::kLow;
}

Sensitivity ScoreFromEntities(std::span<const std::string_view> entity_types) {
  // Starting at none covers the empty list; PERSON (3) with EMAIL (2) gives high.
  Sensitivity best = Sensitivity::kNone;
  for (std::string_view t : entity_types) {
    best = std::max(best, EntitySensitivity(t));
  }
  return best;
}

void WithSensitivity(Context& ctx, Sensitivity s) { ctx.Set(kSensitivityKey, s); }

std::optional<Sensitivity> SensitivityFromContext(const Context& ctx) {
  // A null pointer means nothing was stored, which differs from a stored kNone.
  if (const Sensitivity* s = ctx.Get(kSensitivityKey)) {
    return *s;
  }
  return std::nullopt;
}

}  // namespace ostrane::routing
