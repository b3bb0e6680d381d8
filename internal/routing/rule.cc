/*
 * Turns tenant routing conditions into a form that is cheap to test, tests them against a
 * request's facts, and reads and writes rules as JSON. DecodeConditions or the three-argument
 * constructor stores field, operator and value, then Prepare maps both names to enum kinds and
 * derives each form of the value an operator may need. Evaluate picks the string, sensitivity or
 * integer evaluator by field, and that evaluator switches on the operator. A name or pattern that
 * cannot be used makes a condition false at evaluation; ValidateConditions is the step that
 * reports it as an error.
 */
#include "internal/routing/rule.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/base/quote.h"
#include "platform/json/decode.h"
#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::routing {

namespace json = boost::json;

// The order is binding: fieldOf casts an index in this array straight to fieldKind, so a new field
// needs an enumerator at the same position.
const std::array<std::string_view, 6> SupportedFields = {
    "user.role",     "user.department",  "request.sensitivity",
    "request.model", "request.use_case", "request.token_estimate",
};

// Tied by position to opKind in the same way: "gte" at index 4 becomes kGte.
const std::array<std::string_view, 8> SupportedOperators = {
    "eq", "neq", "in", "nin", "gte", "lte", "contains", "matches",
};

bool IsValidField(std::string_view field) {
  return std::find(SupportedFields.begin(), SupportedFields.end(), field) != SupportedFields.end();
}

bool IsValidOperator(std::string_view op) {
  return std::find(SupportedOperators.begin(), SupportedOperators.end(), op) !=
         SupportedOperators.end();
}

namespace {

// Enumerators follow SupportedFields one for one. kUnknown stays last, past every index the lookup
// can return.
enum class fieldKind { kRole, kDepartment, kSensitivity, kModel, kUseCase, kTokens, kUnknown };
enum class opKind { kEq, kNeq, kIn, kNin, kGte, kLte, kContains, kMatches, kUnknown };

// Finds the name's position and uses it as the enum value: "request.sensitivity" is at index 2,
// hence kSensitivity. Names match exactly, case included.
fieldKind fieldOf(std::string_view f) {
  for (size_t i = 0; i < SupportedFields.size(); ++i) {
    if (SupportedFields[i] == f) {
      return static_cast<fieldKind>(i);
    }
  }
  return fieldKind::kUnknown;
}

opKind OpOf(std::string_view op) {
  for (size_t i = 0; i < SupportedOperators.size(); ++i) {
    if (SupportedOperators[i] == op) {
      return static_cast<opKind>(i);
    }
  }
  return opKind::kUnknown;
}

// A number as a float64's default text form: the shortest digits that read
// back, in exponent form ("1e+06", "1.5e-07") when the decimal exponent is
// below -4 or at least 6, else plain ("100", "0.25").
void appendNumber(std::string& out, double v) {
  // NaN and infinity are handled first because their to_chars output has no exponent for the code
  // below to find.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double. For
  // 1500000 that is "1.5e+06", which splits into the mantissa "1.5" and the exponent 6.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a leading '+' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += mant;
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits: 6 gives "e+06", while 100 stays "e+100".
    if (a < 10) {
      out += '0';
    }
    out += std::to_string(a);
    return;
  }
  // Only exponents from -4 to 5 get here, so the plain form is short and fits the buffer: 100000
  // gives "100000" and 0.0001 gives "0.0001".
  res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, res.ptr - buf);
}

// The caller must have checked that the value is a number. Integers beyond 2^53 may round:
// 9007199254740993 becomes 9007199254740992.
double AsDouble(const json::value& v) {
  if (v.is_int64()) {
    return static_cast<double>(v.get_int64());
  }
  if (v.is_uint64()) {
    return static_cast<double>(v.get_uint64());
  }
  return v.get_double();
}

// The default text form of any decoded value: a string as itself, numbers as
// above, true/false, lists as "[a b]", objects as "map[k:v]" by key, null as
// "<nil>".
void AppendText(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      // Integers take the same route as floats, so 1000000 has the text form "1e+06", not
      // "1000000".
      appendNumber(out, AsDouble(v));
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) {
          out += ' ';
        }
        first = false;
        AppendText(out, e);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      // Pointers are sorted instead of the members, so nothing is copied and the value stays
      // untouched. The text then does not depend on member order: {"b":1,"a":2} gives "map[a:2
      // b:1]".
      std::vector<const json::key_value_pair*> kvs;
      for (const auto& kv : v.get_object()) {
        kvs.push_back(&kv);
      }
      std::sort(kvs.begin(), kvs.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) {
          out += ' ';
        }
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        AppendText(out, kv->value());
      }
      out += ']';
      return;
    }
  }
}

std::string TextOf(const json::value& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// An integer from a JSON number (floats truncated toward zero); nullopt for
// anything else or a float outside the 64-bit range.
std::optional<int64_t> toInt(const json::value& v) {
  if (v.is_int64()) {
    return v.get_int64();
  }
  if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    // Checked before the cast, since a larger value would not keep its magnitude as a signed
    // integer.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    // Truncation gives 2 for 2.9 and 0 for -0.9. The range test is a negated "inside" test so that
    // NaN, which fails every comparison, is rejected too; casting such a value would be undefined.
    double d = std::trunc(v.get_double());
    // 2^63 is the first double past the range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// A list value as text forms (strings as they are, other values by their
// text form); false when the value is not a list.
bool toStringSlice(const json::value& v, std::vector<std::string>* out) {
  if (!v.is_array()) {
    return false;
  }
  // Reached only for a list, so earlier contents of the output survive when the function returns
  // false.
  out->clear();
  out->reserve(v.get_array().size());
  for (const json::value& e : v.get_array()) {
    out->push_back(TextOf(e));
  }
  return true;
}

re2::RE2::Options PatternOptions() {
  re2::RE2::Options o;
  // A pattern that does not compile is seen through ok() and error() by the callers, so RE2 need
  // not log it as well.
  o.set_log_errors(false);
  return o;
}

// Compiles a "matches" pattern. It is anchored at the start of the attribute
// only, so a plain literal is a prefix test ("fin" holds for "finance", not
// for "refinance").
std::shared_ptr<const re2::RE2> compilePattern(std::string_view text) {
  return std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()),
                                          PatternOptions());
}

}  // namespace

// The value in every form the evaluators read. It is filled once by prepare and then held as
// const, so copies of a condition can share it between concurrent requests.
struct Condition::prepared {
  fieldKind field = fieldKind::kUnknown;
  opKind op = opKind::kUnknown;
  std::string text;               // the value's text form
  bool isList = false;            // the value is a list
  std::vector<std::string> list;  // its elements' text forms
  // Empty when the text form names no level; every sensitivity comparison except "in" and "nin" is
  // then false.
  std::optional<Sensitivity> level;
  std::vector<Sensitivity> levels;  // list elements that name a level
  // Empty when toInt rejects the value; all token conditions are then false.
  std::optional<int64_t> integer;
  std::shared_ptr<const re2::RE2> pattern;  // "matches" only; null if it did not compile
};

namespace {

// Derives the forms without checking that they suit the field; the evaluator later reads those it
// needs. It never fails: what cannot be derived is left empty, false or null.
std::shared_ptr<const Condition::prepared> prepare(std::string_view field, std::string_view op,
                                                   const json::value& value) {
  auto p = std::make_shared<Condition::prepared>();
  p->field = fieldOf(field);
  p->op = OpOf(op);
  p->text = TextOf(value);
  p->isList = toStringSlice(value, &p->list);
  // Elements that name no level are dropped. If none is left, "in" is false and "nin" is true for
  // every sensitivity.
  for (const std::string& e : p->list) {
    if (auto l = ParseSensitivity(e)) {
      p->levels.push_back(*l);
    }
  }
  p->level = ParseSensitivity(p->text);
  p->integer = toInt(value);
  // Compiling is costly, so it is done for this operator only. A bad pattern leaves the pointer
  // null, which evalString treats as no match.
  if (p->op == opKind::kMatches) {
    auto re = compilePattern(p->text);
    if (re->ok()) {
      p->pattern = std::move(re);
    }
  }
  return p;
}

// Compares with the value's text form, so the number 5 equals the attribute "5". "gte" and "lte"
// have no meaning for strings and end in the default, false.
bool evalString(const Condition::prepared& p, std::string_view attr) {
  switch (p.op) {
    case opKind::kEq:
      return attr == p.text;
    case opKind::kNeq:
      return attr != p.text;
    case opKind::kIn:
    case opKind::kNin: {
      // A value that is not a list contains nothing: "in" is false and "nin" is true.
      bool in = p.isList && std::find(p.list.begin(), p.list.end(), attr) != p.list.end();
      return p.op == opKind::kIn ? in : !in;
    }
    case opKind::kContains:
      return attr.find(p.text) != std::string_view::npos;
    case opKind::kMatches:
      // The attribute may continue after the match. No capture groups are requested, hence the
      // null and 0.
      return p.pattern != nullptr &&
             p.pattern->Match(re2::StringPiece(attr.data(), attr.size()), 0, attr.size(),
                              re2::RE2::ANCHOR_START, nullptr, 0);
    default:
      return false;
  }
}

// Unlike in evalString, "neq" needs a usable value: without a level it is false, not true.
// "contains" and "matches" are always false here.
bool evalSensitivity(const Condition::prepared& p, Sensitivity level) {
  switch (p.op) {
    case opKind::kIn:
    case opKind::kNin: {
      bool in = p.isList && std::find(p.levels.begin(), p.levels.end(), level) != p.levels.end();
      return p.op == opKind::kIn ? in : !in;
    }
    case opKind::kEq:
      return p.level && level == *p.level;
    case opKind::kNeq:
      return p.level && level != *p.level;
    case opKind::kGte:
      return p.level && level >= *p.level;
    case opKind::kLte:
      return p.level && level <= *p.level;
    default:
      return false;
  }
}

// The bound is already truncated, so "lte" with 1000.9 tests n <= 1000. Operators outside the four
// below are false, "nin" included.
bool evalInt(const Condition::prepared& p, int64_t n) {
  if (!p.integer) {
    return false;
  }
  switch (p.op) {
    case opKind::kEq:
      return n == *p.integer;
    case opKind::kNeq:
      return n != *p.integer;
    case opKind::kGte:
      return n >= *p.integer;
    case opKind::kLte:
      return n <= *p.integer;
    default:
      return false;
  }
}

// An unknown field yields false, and since all conditions must hold, it keeps the whole rule from
// matching.
bool evaluate(const Condition::prepared& p, const RoutingContext& rc) {
  switch (p.field) {
    case fieldKind::kRole:
      return evalString(p, rc.UserRole);
    case fieldKind::kDepartment:
      return evalString(p, rc.Department);
    case fieldKind::kModel:
      return evalString(p, rc.Model);
    case fieldKind::kUseCase:
      return evalString(p, rc.UseCase);
    case fieldKind::kSensitivity:
      return evalSensitivity(p, rc.Sensitivity);
    case fieldKind::kTokens:
      return evalInt(p, rc.TokenEstimate);
    case fieldKind::kUnknown:
      break;
  }
  return false;
}

}  // namespace

// Leaves prep_ null, so Evaluate derives the forms anew on each call until Prepare is called.
Condition::Condition() = default;

Condition::Condition(std::string field, std::string op, json::value value)
    : Field(std::move(field)), Operator(std::move(op)), Value(std::move(value)) {
  Prepare();
}

// Installs a new object instead of editing the shared one, so copies made earlier keep the forms
// that belong to their own values.
void Condition::Prepare() { prep_ = prepare(Field, Operator, Value); }

bool Condition::Evaluate(const RoutingContext& rc) const {
  if (prep_ == nullptr) {
    // Built field by field without Prepare(): correct, only slower.
    return evaluate(*prepare(Field, Operator, Value), rc);
  }
  return evaluate(*prep_, rc);
}

// Stops at the first condition that fails. An empty list gives the same outcome as absent
// conditions, for which Engine::Evaluate skips this call.
bool matchesAll(const std::vector<Condition>& conditions, const RoutingContext& rc) {
  for (const Condition& c : conditions) {
    if (!c.Evaluate(rc)) {
      return false;
    }
  }
  return true;
}

// Checks field, operator and pattern in that order and stops at the first error. Whether the
// operator suits the field is not checked: "user.role" with "gte" passes, yet evaluates to false.
Error ValidateConditions(const std::vector<Condition>& conditions) {
  for (size_t i = 0; i < conditions.size(); ++i) {
    const Condition& c = conditions[i];
    std::string at = "condition[" + std::to_string(i) + "]: ";
    if (!IsValidField(c.Field)) {
      return Error(at + "unknown field " + QuotedText(c.Field));
    }
    if (!IsValidOperator(c.Operator)) {
      return Error(at + "unknown operator " + QuotedText(c.Operator));
    }
    if (c.Operator == "matches") {
      // Uses the same text form and compile options as prepare, so a pattern accepted here also
      // compiles for evaluation.
      std::string text = TextOf(c.Value);
      auto re = compilePattern(text);
      if (!re->ok()) {
        return Error(at + "invalid pattern " + QuotedText(text) + ": " + re->error());
      }
    }
  }
  return Error();
}

// JSON forms.

void WriteCondition(platform::json::Writer& w, const Condition& c) {
  w.BeginObject().Field("field", c.Field).Field("operator", c.Operator).Key("value");
  // Writes the decoded value, not its text form, so a number or list keeps its JSON type.
  platform::json::WriteValue(w, c.Value);
  w.EndObject();
}

void WriteConditions(platform::json::Writer& w, const std::optional<std::vector<Condition>>& cs) {
  if (!cs) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const Condition& c : *cs) {
    WriteCondition(w, c);
  }
  w.EndArray();
}

// The provider is written even when empty; only the other two keys are left out.
void WriteAction(platform::json::Writer& w, const routing::Action& a) {
  w.BeginObject().Field("provider", a.Provider);
  if (!a.Model.empty()) {
    w.Field("model", a.Model);
  }
  if (!a.FallbackProviders.empty()) {
    w.Key("fallback_providers").BeginArray();
    for (const std::string& p : a.FallbackProviders) {
      w.String(p);
    }
    w.EndArray();
  }
  w.EndObject();
}

namespace {

// A timestamp never set (a rule not yet stored) is written as the zero
// date-time, as for any unset time.
void WriteTime(platform::json::Writer& w, std::chrono::system_clock::time_point t) {
  // Unset means equal to the default time_point, the value RoutingRule starts with. The clock's
  // own epoch is therefore written as unset too.
  if (t == std::chrono::system_clock::time_point{}) {
    w.String("0001-01-01T00:00:00Z");
    return;
  }
  w.String(platform::json::FormatRFC3339(t));
}

}  // namespace

// Each Key call must be followed at once by the helper that writes its value, so these statements
// cannot be reordered freely.
void WriteRule(platform::json::Writer& w, const RoutingRule& r) {
  w.BeginObject()
      .Field("ID", r.ID)
      .Field("TenantID", r.TenantID)
      .Field("Name", r.Name)
      .Field("Description", r.Description)
      .Key("Conditions");
  WriteConditions(w, r.Conditions);
  w.Key("Action");
  WriteAction(w, r.Action);
  w.FieldInt("Priority", r.Priority).FieldBool("IsEnabled", r.IsEnabled).Key("CreatedAt");
  WriteTime(w, r.CreatedAt);
  w.Key("UpdatedAt");
  WriteTime(w, r.UpdatedAt);
  w.EndObject();
}

// One bad element fails the whole decode; no partial list is returned. Names and patterns are not
// checked here, that is left to ValidateConditions.
Result<std::optional<std::vector<Condition>>> DecodeConditions(const json::value& v) {
  if (v.is_null()) {
    return std::optional<std::vector<Condition>>();
  }
  if (!v.is_array()) {
    return platform::json::TypeError("conditions", "array", v);
  }
  std::vector<Condition> out;
  out.reserve(v.get_array().size());
  for (const json::value& e : v.get_array()) {
    // A null element passes as a condition with empty names: it evaluates to false, and
    // ValidateConditions reports its field as unknown.
    Condition c;
    if (e.is_object()) {
      const json::object& o = e.get_object();
      OSTRANE_RETURN_IF_ERROR(platform::json::GetString(o, "field", &c.Field));
      OSTRANE_RETURN_IF_ERROR(platform::json::GetString(o, "operator", &c.Operator));
      // Without a "value" key the value stays null, whose text form is "<nil>".
      if (const json::value* val = o.if_contains("value")) {
        c.Value = *val;
      }
    } else if (!e.is_null()) {
      return platform::json::TypeError("conditions", "array of objects", e);
    }
    // Must come after the three members are set, as it reads them all.
    c.Prepare();
    out.push_back(std::move(c));
  }
  // An empty array gives an empty list that is present, which WriteConditions writes back as []
  // and not as null.
  return std::optional<std::vector<Condition>>(std::move(out));
}

// Keys other than the three read below are ignored, and the first one that fails to decode ends
// the call with its error.
Result<routing::Action> DecodeAction(const json::value& v) {
  routing::Action a;
  if (v.is_null()) {
    return a;
  }
  if (!v.is_object()) {
    return platform::json::TypeError("action", "object", v);
  }
  const json::object& o = v.get_object();
  OSTRANE_RETURN_IF_ERROR(platform::json::GetString(o, "provider", &a.Provider));
  OSTRANE_RETURN_IF_ERROR(platform::json::GetString(o, "model", &a.Model));
  OSTRANE_RETURN_IF_ERROR(
      platform::json::GetStrings(o, "fallback_providers", &a.FallbackProviders));
  return a;
}

}  // namespace ostrane::routing
