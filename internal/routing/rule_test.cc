/*
 * Tests how routing conditions are decoded, evaluated and validated, and how rules are written to
 * and read from JSON. The evaluation table sends condition text through DecodeConditions and runs
 * the result against a RoutingContext made by small helpers that vary a single input. The matching
 * and validation tests build Condition values directly, so they do not depend on the decoder. The
 * JSON tests compare exact output text, which fixes key order, escaping and the treatment of empty
 * parts, and then check which input shapes the decoders accept. The tests share helpers but no
 * mutable state, so their order does not matter.
 */
#include "internal/routing/rule.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>

#include "platform/json/writer.h"

namespace ostrane::routing {
namespace {

// A condition as the store or the admin API decodes it.
Condition Decode(std::string_view json) {
  // DecodeConditions takes an array, so the single object is wrapped in brackets:
  // {"field":"user.role"} becomes [{"field":"user.role"}]. This overload of parse throws on
  // malformed JSON, so the text passed in must be well formed.
  auto v = boost::json::parse(std::string("[") + std::string(json) + "]");
  auto cs = DecodeConditions(v);
  EXPECT_TRUE(cs.ok()) << json << ": " << cs.error().message();
  // The checks run from the outside in: the result must be ok, the optional inside it must hold a
  // list, and the list must have an element before [0] is read. Otherwise a default Condition is
  // returned, so a bad table entry is reported by the expectation above and the remaining entries
  // still run.
  return cs.ok() && *cs && !(*cs)->empty() ? (**cs)[0] : Condition();
}

// Builds a complete context. The defaults (no sensitivity, gpt-4o, zero tokens) let a caller spell
// out just the inputs its case depends on.
RoutingContext Ctx(std::string role, std::string dept, Sensitivity s = Sensitivity::kNone,
                   std::string model = "gpt-4o", int64_t tokens = 0) {
  RoutingContext rc;
  rc.TenantID = "t-1";
  rc.UserRole = std::move(role);
  rc.Department = std::move(dept);
  rc.Sensitivity = s;
  rc.Model = std::move(model);
  rc.TokenEstimate = tokens;
  return rc;
}

// These five helpers set one input and hold the others at fixed values: role "user", department
// "rh", no sensitivity, model "gpt-4o" and zero tokens. A changed result in the table therefore
// comes from the named input. Changing a fixed value here affects every case built with that
// helper.
RoutingContext Level(Sensitivity s) { return Ctx("user", "rh", s); }
RoutingContext Tokens(int64_t n) { return Ctx("user", "rh", Sensitivity::kNone, "gpt-4o", n); }
RoutingContext Dept(std::string d) { return Ctx("user", std::move(d)); }
RoutingContext Role(std::string r) { return Ctx(std::move(r), "rh"); }
RoutingContext Model(std::string m) { return Ctx("user", "rh", Sensitivity::kNone, std::move(m)); }

using S = Sensitivity;

// Runs a table of conditions against contexts. False is the expected answer for an unsupported
// field, an unknown operator or a value of an unusable kind, so evaluation has no separate error
// outcome; such mistakes are reported by ValidateConditions instead.
TEST(ConditionTest, Evaluate) {
  // The condition is kept as JSON text so that a failure can print it exactly as written.
  struct Case {
    const char* condition;
    RoutingContext rc;
    bool want;
  };
  // Some results need working out. The number 1000000 has the text form "1e+06", so a department
  // spelled "1000000" is not equal to it, while 100 and 100.0 both give "100". For tokens, 100.9
  // is cut to 100 and -2.7 to -2, so those exact estimates are equal. The limit 1e30 does not fit
  // in 64 bits and must not wrap to a small or negative number, which would make 5000 pass "gte".
  // "finance" contains "nan" at its third letter, and the "$" in the model pattern is what rejects
  // "gpt-4o-mini".
  const Case cases[] = {
      // Text fields: byte-wise and case-sensitive.
      {R"({"field":"user.department","operator":"eq","value":"rh"})", Dept("rh"), true},
      {R"({"field":"user.department","operator":"eq","value":"rh"})", Dept("RH"), false},
      {R"({"field":"user.department","operator":"neq","value":"rh"})", Dept("hr"), true},
      {R"({"field":"user.department","operator":"neq","value":"rh"})", Dept("rh"), false},
      {R"({"field":"request.model","operator":"in","value":["gpt-4o","claude-3"]})",
       Model("claude-3"), true},
      {R"({"field":"request.model","operator":"in","value":["gpt-4o","claude-3"]})",
       Model("claude-3-5"), false},
      {R"({"field":"request.model","operator":"in","value":"gpt-4o"})", Model("gpt-4o"), false},
      {R"({"field":"request.model","operator":"nin","value":["gpt-4o"]})", Model("mistral"), true},
      {R"({"field":"request.model","operator":"nin","value":["gpt-4o"]})", Model("gpt-4o"), false},
      // nin with a value that is not a list always holds.
      {R"({"field":"user.role","operator":"nin","value":"admin"})", Role("admin"), true},
      {R"({"field":"user.role","operator":"nin","value":"admin"})", Role("user"), true},
      // Lists of other values compare by their text form.
      {R"({"field":"user.department","operator":"in","value":[42,true,"x"]})", Dept("42"), true},
      {R"({"field":"user.department","operator":"in","value":[42,true,"x"]})", Dept("true"), true},
      {R"({"field":"user.department","operator":"in","value":[1.5]})", Dept("1.5"), true},
      // Numbers and booleans by their default text form.
      {R"({"field":"user.department","operator":"eq","value":100})", Dept("100"), true},
      {R"({"field":"user.department","operator":"eq","value":100.0})", Dept("100"), true},
      {R"({"field":"user.department","operator":"eq","value":0.5})", Dept("0.5"), true},
      {R"({"field":"user.department","operator":"eq","value":1000000})", Dept("1e+06"), true},
      {R"({"field":"user.department","operator":"eq","value":1000000})", Dept("1000000"), false},
      {R"({"field":"user.department","operator":"eq","value":false})", Dept("false"), true},
      {R"({"field":"user.department","operator":"contains","value":"nan"})", Dept("finance"), true},
      {R"({"field":"user.department","operator":"contains","value":"xyz"})", Dept("finance"),
       false},
      // The empty text is contained in everything.
      {R"({"field":"user.department","operator":"contains","value":""})", Dept(""), true},
      {R"({"field":"user.department","operator":"gte","value":"a"})", Dept("b"), false},
      {R"({"field":"user.department","operator":"lte","value":"z"})", Dept("b"), false},
      // matches: anchored at the start, so a literal is a prefix test.
      {R"({"field":"user.department","operator":"matches","value":"fin"})", Dept("finance"), true},
      {R"({"field":"user.department","operator":"matches","value":"fin"})", Dept("refinance"),
       false},
      {R"({"field":"request.model","operator":"matches","value":"gpt-4(o|-turbo)$"})",
       Model("gpt-4o"), true},
      {R"({"field":"request.model","operator":"matches","value":"gpt-4(o|-turbo)$"})",
       Model("gpt-4o-mini"), false},
      {R"({"field":"request.model","operator":"matches","value":"(unclosed"})", Model("(unclosed"),
       false},
      // use_case is never filled: "eq" with the empty string always holds.
      {R"({"field":"request.use_case","operator":"eq","value":""})", Dept("rh"), true},
      // Sensitivity: ordered levels, names only, case-sensitive.
      {R"({"field":"request.sensitivity","operator":"gte","value":"medium"})", Level(S::kMedium),
       true},
      {R"({"field":"request.sensitivity","operator":"gte","value":"medium"})", Level(S::kHigh),
       true},
      {R"({"field":"request.sensitivity","operator":"gte","value":"medium"})", Level(S::kCritical),
       true},
      {R"({"field":"request.sensitivity","operator":"gte","value":"medium"})", Level(S::kLow),
       false},
      {R"({"field":"request.sensitivity","operator":"gte","value":"medium"})", Level(S::kNone),
       false},
      {R"({"field":"request.sensitivity","operator":"gte","value":"Medium"})", Level(S::kHigh),
       false},
      {R"({"field":"request.sensitivity","operator":"lte","value":"low"})", Level(S::kNone), true},
      {R"({"field":"request.sensitivity","operator":"eq","value":"high"})", Level(S::kHigh), true},
      {R"({"field":"request.sensitivity","operator":"neq","value":"high"})", Level(S::kLow), true},
      // A value that is not a level name never holds, "neq" included.
      {R"({"field":"request.sensitivity","operator":"neq","value":"urgent"})", Level(S::kLow),
       false},
      {R"({"field":"request.sensitivity","operator":"eq","value":3})", Level(S::kHigh), false},
      {R"({"field":"request.sensitivity","operator":"in","value":["high","bogus","critical"]})",
       Level(S::kCritical), true},
      {R"({"field":"request.sensitivity","operator":"in","value":["high","bogus"]})",
       Level(S::kLow), false},
      {R"({"field":"request.sensitivity","operator":"nin","value":"high"})", Level(S::kHigh), true},
      {R"({"field":"request.sensitivity","operator":"contains","value":"high"})", Level(S::kHigh),
       false},
      {R"({"field":"request.sensitivity","operator":"matches","value":"h"})", Level(S::kHigh),
       false},
      // Token estimate: numbers only, floats truncated toward zero.
      {R"({"field":"request.token_estimate","operator":"gte","value":1000})", Tokens(1000), true},
      {R"({"field":"request.token_estimate","operator":"gte","value":1000})", Tokens(1001), true},
      {R"({"field":"request.token_estimate","operator":"gte","value":1000})", Tokens(999), false},
      {R"({"field":"request.token_estimate","operator":"eq","value":100.9})", Tokens(100), true},
      {R"({"field":"request.token_estimate","operator":"eq","value":-2.7})", Tokens(-2), true},
      {R"({"field":"request.token_estimate","operator":"lte","value":10})", Tokens(10), true},
      {R"({"field":"request.token_estimate","operator":"neq","value":10})", Tokens(11), true},
      {R"({"field":"request.token_estimate","operator":"in","value":[1000]})", Tokens(1000), false},
      {R"({"field":"request.token_estimate","operator":"gte","value":"1000"})", Tokens(5000),
       false},
      {R"({"field":"request.token_estimate","operator":"gte","value":true})", Tokens(5000), false},
      {R"({"field":"request.token_estimate","operator":"gte","value":1e30})", Tokens(5000), false},
      // Unsupported fields and operators never hold.
      {R"({"field":"department","operator":"eq","value":"rh"})", Dept("rh"), false},
      {R"({"field":"user.department","operator":"like","value":"rh"})", Dept("rh"), false},
  };
  for (const Case& c : cases) {
    // Going through the decoder matters for the numeric cases: Boost.JSON parses 100 as an integer
    // and 100.0 as a double, and both have to reach Evaluate in the form a stored rule would give
    // them.
    Condition cond = Decode(c.condition);
    // The message prints the inputs that the cases vary, except the role, because the table
    // entries have no names to tell them apart.
    EXPECT_EQ(cond.Evaluate(c.rc), c.want)
        << c.condition << " dept=" << c.rc.Department << " model=" << c.rc.Model
        << " level=" << String(c.rc.Sensitivity) << " tokens=" << c.rc.TokenEstimate;
  }
}

// A condition whose fields are set by hand evaluates the same as a prepared
// one, and Prepare after a change takes the new value.
TEST(ConditionTest, UnpreparedAndReprepared) {
  // Starts from a default Condition, so neither the constructor nor the decoder has had a chance
  // to prepare it.
  Condition c;
  c.Field = "user.department";
  c.Operator = "matches";
  c.Value = "fin";
  // Evaluated before the first Prepare, so the answer has to come from the fields as they stand.
  EXPECT_TRUE(c.Evaluate(Dept("finance")));
  c.Prepare();
  EXPECT_TRUE(c.Evaluate(Dept("finance")));
  c.Value = "rh";
  // Prepare has to replace whatever it derived from "fin". If the old pattern survived, "finance"
  // would still match and "rh" would not, and both checks below would fail.
  c.Prepare();
  EXPECT_FALSE(c.Evaluate(Dept("finance")));
  EXPECT_TRUE(c.Evaluate(Dept("rh")));
}

// Conditions in a list are joined by "and". An empty list has nothing to fail, so it matches every
// context, which is how a catch-all rule can be expressed.
TEST(ConditionTest, MatchesAll) {
  std::vector<Condition> none;
  EXPECT_TRUE(matchesAll(none, Dept("x")));
  // The two conditions read different inputs, so they can be made to fail separately.
  std::vector<Condition> both = {Condition("user.department", "eq", "rh"),
                                 Condition("request.sensitivity", "gte", "medium")};
  EXPECT_TRUE(matchesAll(both, Ctx("user", "rh", S::kHigh)));
  // Here the department holds but low (1) is below medium (2). The next check reverses this: the
  // level is high enough but the department differs. Together they show that neither condition
  // alone is sufficient.
  EXPECT_FALSE(matchesAll(both, Ctx("user", "rh", S::kLow)));
  EXPECT_FALSE(matchesAll(both, Ctx("user", "finance", S::kHigh)));
}

// Compares whole messages, so the wording, the quoting and the index of the reported condition are
// all part of what callers can rely on.
TEST(ValidateConditionsTest, Table) {
  struct Case {
    std::vector<Condition> conditions;
    std::string want;  // "" = valid
  };
  // The index counts from zero, so a bad second condition is reported as condition[1]. Names are
  // case-sensitive: "User.Role" and "EQ" are both unknown. Validation is looser than evaluation,
  // since "contains" on the sensitivity passes here although the Evaluate table expects it not to
  // hold. In the last entry the input has a real quote and newline, while the expected raw string
  // holds the backslash escapes as visible characters.
  const Case cases[] = {
      {{}, ""},
      {{Condition("user.role", "eq", "admin"), Condition("request.token_estimate", "gte", 10)}, ""},
      // Any value goes with any supported pair.
      {{Condition("request.sensitivity", "contains", boost::json::array{1, 2})}, ""},
      {{Condition("user.role", "eq", "x"), Condition("department", "eq", "rh")},
       R"(condition[1]: unknown field "department")"},
      {{Condition("User.Role", "eq", "x")}, R"(condition[0]: unknown field "User.Role")"},
      {{Condition("user.role", "EQ", "x")}, R"(condition[0]: unknown operator "EQ")"},
      // The field is checked before the operator; the first offender is reported.
      {{Condition("bad", "worse", "x"), Condition("user.role", "nope", "x")},
       R"(condition[0]: unknown field "bad")"},
      {{Condition("user.role", "", "x")}, R"(condition[0]: unknown operator "")"},
      {{Condition("user.department", "matches", "fin(ance")},
       R"(condition[0]: invalid pattern "fin(ance": missing ): fin(ance)"},
      {{Condition("user.department", "matches", "^fin.*$")}, ""},
      // A name that would break the message is quoted with escapes.
      {{Condition("a\"b\n", "eq", "x")}, R"(condition[0]: unknown field "a\"b\n")"},
  };
  for (const Case& c : cases) {
    Error err = ValidateConditions(c.conditions);
    // The message is read only when there is an error; success is mapped to the empty string to
    // fit the table.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
  }
}

// Fixes the JSON of a whole rule, then of its conditions and action alone. The outer keys use the
// field names as spelled in the struct, while conditions and actions use lower-case keys. A
// renamed or reordered key fails the comparison.
TEST(RuleJSONTest, FieldNameKeysAndForms) {
  RoutingRule r;
  r.ID = "r-1";
  r.TenantID = "t-1";
  r.Name = "RH <a&b>";
  // Covers both value forms: the number must stay 1000 without quotes, and the array must keep its
  // element order.
  r.Conditions =
      std::vector<Condition>{Condition("request.token_estimate", "gte", 1000),
                             Condition("request.model", "in", boost::json::array{"a", "b"})};
  // The model is empty, so the expected action has no "model" key, in contrast to the empty
  // Description of the rule.
  r.Action = Action{"ollama", "", {"openai"}};
  r.Priority = 10;
  r.IsEnabled = true;
  using namespace std::chrono;
  r.CreatedAt = system_clock::time_point(seconds(1767605400));  // 2026-01-05T09:30:00Z
  // A whole second is written without a fraction and this one with ".123", so the two timestamps
  // cover both forms.
  r.UpdatedAt = r.CreatedAt + milliseconds(123);
  platform::json::Writer w;
  WriteRule(w, r);
  EXPECT_EQ(w.str(),
            R"({"ID":"r-1","TenantID":"t-1","Name":"RH \u003ca\u0026b\u003e","Description":"",)"
            R"("Conditions":[{"field":"request.token_estimate","operator":"gte","value":1000},)"
            R"({"field":"request.model","operator":"in","value":["a","b"]}],)"
            R"("Action":{"provider":"ollama","fallback_providers":["openai"]},"Priority":10,)"
            R"("IsEnabled":true,"CreatedAt":"2026-01-05T09:30:00Z",)"
            R"("UpdatedAt":"2026-01-05T09:30:00.123Z"})");

  // Absent conditions and an empty list are different values and must stay apart in JSON: nullopt
  // becomes null and an empty vector becomes []. In the action, the provider stays while an empty
  // model and an empty fallback list are dropped.
  struct Case {
    std::optional<std::vector<Condition>> conditions;
    Action action;
    std::string want_conditions, want_action;
  };
  const Case cases[] = {
      {std::nullopt, Action{"openai", "", {}}, "null", R"({"provider":"openai"})"},
      {std::vector<Condition>{}, Action{"openai", "gpt-4o", {"a", "b"}}, "[]",
       R"({"provider":"openai","model":"gpt-4o","fallback_providers":["a","b"]})"},
  };
  for (const Case& c : cases) {
    // Two writers are used so that each string holds one complete JSON value.
    platform::json::Writer cw, aw;
    WriteConditions(cw, c.conditions);
    WriteAction(aw, c.action);
    EXPECT_EQ(cw.str(), c.want_conditions);
    EXPECT_EQ(aw.str(), c.want_action);
  }
}

// Checks which shapes the decoders take and which they reject. Unknown keys are ignored, a missing
// condition value is allowed, and a value of the wrong JSON type is an error.
TEST(RuleJSONTest, Decode) {
  struct Case {
    const char* conditions;
    const char* want_error;  // "" = decodes
  };
  // The expected errors are fragments, not whole messages: for the numeric field it is enough that
  // the message mentions "field".
  const Case cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"([{"field":"user.role","operator":"eq","value":"a","extra":1}])", ""},
      {R"([{"field":"user.role","operator":"eq"}])", ""},  // value absent: null
      {R"({"field":"user.role"})", "expected array"},
      {R"([{"field":5,"operator":"eq","value":"a"}])", "field"},
      {R"(["x"])", "expected array of objects"},
  };
  for (const Case& c : cases) {
    auto r = DecodeConditions(boost::json::parse(c.conditions));
    // want_error is a plain character pointer, so its first character is tested; comparing it to
    // "" with == would compare addresses.
    if (*c.want_error == '\0') {
      EXPECT_TRUE(r.ok()) << c.conditions << ": " << r.error().message();
    } else {
      // A fatal check, because the next line reads the error and there is none to read if decoding
      // succeeded.
      ASSERT_FALSE(r.ok()) << c.conditions;
      EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
    }
  }
  // Both inputs decode without error, so ok() cannot tell them apart. The difference is in the
  // optional inside the result: empty for null, and holding an empty list for [].
  EXPECT_FALSE(DecodeConditions(boost::json::parse("null"))->has_value());
  EXPECT_TRUE(DecodeConditions(boost::json::parse("[]"))->has_value());

  // The unknown key "x" must not prevent the three known ones from being read.
  auto a = DecodeAction(boost::json::parse(
      R"({"provider":"ollama","model":"m","fallback_providers":["openai"],"x":1})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Provider, "ollama");
  EXPECT_EQ(a->Model, "m");
  EXPECT_EQ(a->FallbackProviders, std::vector<std::string>{"openai"});
  // Three wrong shapes: a string instead of an object, a number as the provider, and a single
  // string where the fallback list belongs. The last is not promoted to a list of one.
  EXPECT_FALSE(DecodeAction(boost::json::parse(R"("ollama")")).ok());
  EXPECT_FALSE(DecodeAction(boost::json::parse(R"({"provider":1})")).ok());
  EXPECT_FALSE(DecodeAction(boost::json::parse(R"({"fallback_providers":"openai"})")).ok());
}

}  // namespace
}  // namespace ostrane::routing
