#pragma once
// Tenant routing rules: conditions on the request and its caller, and the
// action of the first rule whose conditions all hold.
//
// A condition keeps its value as decoded JSON (string, number, bool, list).
// Everything evaluation needs from the value (its text form, its list form,
// its integer, its level, the compiled "matches" pattern) is prepared once
// when the condition is built or decoded, so evaluating a request neither
// allocates nor compiles.
//
// Thread-safety: rules and conditions are immutable values once built; any
// number of requests evaluate them at once.

#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/routing/engine.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace ostrane::platform::json {
class Writer;
}

namespace ostrane::routing {

// The six fields and eight operators a condition may name, in this order.
extern const std::array<std::string_view, 6> SupportedFields;
extern const std::array<std::string_view, 8> SupportedOperators;

bool IsValidField(std::string_view field);
bool IsValidOperator(std::string_view op);

class Condition {
 public:
  std::string Field;
  std::string Operator;
  boost::json::value Value;

  Condition();
  // A condition prepared for evaluation.
  Condition(std::string field, std::string op, boost::json::value value);

  // Whether the condition holds for `rc`. Never fails: a value the field's
  // evaluator cannot use makes the condition false.
  bool Evaluate(const RoutingContext& rc) const;

  // Recomputes what evaluation uses from Field, Operator and Value; call it
  // after changing them by hand.
  void Prepare();

  struct prepared;

 private:
  std::shared_ptr<const prepared> prep_;
};

// True when every condition holds (true for an empty list).
bool matchesAll(const std::vector<Condition>& conditions, const RoutingContext& rc);

// Structural check before a rule is stored: each field and operator must be
// supported, and a "matches" value must be a pattern that compiles. Reports
// the first offending condition: "condition[1]: unknown field \"department\"".
Error ValidateConditions(const std::vector<Condition>& conditions);

struct RoutingRule {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string Description;
  // Absent (written as null) is distinct from empty (written as []).
  std::optional<std::vector<Condition>> Conditions;
  routing::Action Action;
  int64_t Priority = 0;
  bool IsEnabled = false;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};
};

// JSON forms. A rule is written with its field names as keys (ID, TenantID,
// …, timestamps in RFC 3339 with a fraction only when non-zero); conditions
// and actions with their lower-case keys (action's model and
// fallback_providers omitted when empty).
void WriteCondition(platform::json::Writer& w, const Condition& c);
void WriteConditions(platform::json::Writer& w, const std::optional<std::vector<Condition>>& cs);
void WriteAction(platform::json::Writer& w, const routing::Action& a);
void WriteRule(platform::json::Writer& w, const RoutingRule& r);

// Decoders of the lower-case forms; null decodes as absent (conditions) or
// the zero action. Errors name the offending field.
Result<std::optional<std::vector<Condition>>> DecodeConditions(const boost::json::value& v);
Result<routing::Action> DecodeAction(const boost::json::value& v);

}  // namespace ostrane::routing
