/*
 * Checks the built-in templates from two sides: the exact contents of the rules, and which
 * requests their conditions accept. The first test walks an expected table in step with Templates,
 * builds each rule through FindTemplate and compares its conditions and action as JSON text. The
 * second evaluates the conditions against small routing contexts. A change to a template's text,
 * values or position therefore needs the same change in the expected table.
 */
#include "internal/routing/templates.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace ostrane::routing {
namespace {

TEST(TemplatesTest, Table) {
  // Conditions and action are compared as text, so key order counts, and so does leaving out an
  // empty list: catchall has no fallbacks and its action is just {"provider":"openai"}.
  struct Case {
    const char* name;
    const char* rule_name;
    const char* description;
    int64_t priority;
    const char* conditions;
    const char* action;
  };
  const Case cases[] = {
      {"hr", "RH — données sensibles",
       "Requêtes RH avec sensibilité moyenne ou supérieure routées vers le modèle on-prem", 10,
       R"([{"field":"request.sensitivity","operator":"gte","value":"medium"},)"
       R"({"field":"user.department","operator":"eq","value":"rh"}])",
       R"({"provider":"ollama","fallback_providers":["openai"]})"},
      {"finance", "Finance — données hautement sensibles",
       "Requêtes Finance avec haute sensibilité routées vers le modèle on-prem", 20,
       R"([{"field":"request.sensitivity","operator":"gte","value":"high"},)"
       R"({"field":"user.department","operator":"eq","value":"finance"}])",
       R"({"provider":"ollama","fallback_providers":["openai"]})"},
      {"engineering", "Engineering — modèle avancé",
       "Requêtes Engineering routées vers Anthropic pour les tâches de code complexes", 30,
       R"([{"field":"user.department","operator":"eq","value":"engineering"}])",
       R"({"provider":"anthropic","fallback_providers":["openai"]})"},
      {"catchall", "Catch-all — OpenAI",
       "Règle par défaut : toutes les requêtes non routées vont vers OpenAI", 9999, "[]",
       R"({"provider":"openai"})"},
  };
  // Fatal on a mismatch, because the loop indexes Templates by the position of the case.
  ASSERT_EQ(Templates.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Templates[i].first, c.name);  // listing order
    TemplateBuilder build = FindTemplate(c.name);
    // Stops the test before a null pointer could be called.
    ASSERT_NE(build, nullptr) << c.name;
    RoutingRule r = build("t-42");
    EXPECT_EQ(r.TenantID, "t-42");
    EXPECT_EQ(r.ID, "");
    EXPECT_EQ(r.Name, c.rule_name);
    EXPECT_EQ(r.Description, c.description);
    EXPECT_EQ(r.Priority, c.priority);
    EXPECT_TRUE(r.IsEnabled);
    EXPECT_EQ(r.CreatedAt, std::chrono::system_clock::time_point{});
    // One writer for each text, so that the two can be compared separately.
    platform::json::Writer cw, aw;
    WriteConditions(cw, r.Conditions);
    WriteAction(aw, r.Action);
    EXPECT_EQ(cw.str(), c.conditions) << c.name;
    EXPECT_EQ(aw.str(), c.action) << c.name;
    EXPECT_TRUE(ValidateConditions(*r.Conditions).ok());
  }
  // An unknown name and a known name in another case both give nullptr.
  EXPECT_EQ(FindTemplate("legal"), nullptr);
  EXPECT_EQ(FindTemplate("HR"), nullptr);
}

// What the templates route: "hr" needs department "rh" and medium or more;
// "finance" needs high; "catchall" takes everything.
TEST(TemplatesTest, Matching) {
  // The finance rows lie on both sides of its "gte high" condition: medium fails, critical passes.
  // The hr rows for departments "hr" and "RH" fail even at high sensitivity, since the value must
  // equal "rh" exactly.
  struct Case {
    const char* tmpl;
    const char* dept;
    Sensitivity level;
    bool want;
  };
  const Case cases[] = {
      {"hr", "rh", Sensitivity::kHigh, true},
      {"hr", "rh", Sensitivity::kNone, false},
      {"hr", "hr", Sensitivity::kHigh, false},
      {"hr", "RH", Sensitivity::kHigh, false},
      {"finance", "finance", Sensitivity::kMedium, false},
      {"finance", "finance", Sensitivity::kCritical, true},
      {"engineering", "engineering", Sensitivity::kNone, true},
      {"catchall", "", Sensitivity::kNone, true},
  };
  for (const Case& c : cases) {
    // The lookup is called unchecked, so a row's tmpl must name an existing template.
    RoutingRule r = FindTemplate(c.tmpl)("t");
    RoutingContext rc;
    rc.Department = c.dept;
    rc.Sensitivity = c.level;
    EXPECT_EQ(matchesAll(*r.Conditions, rc), c.want) << c.tmpl << " " << c.dept;
  }
}

}  // namespace
}  // namespace ostrane::routing
