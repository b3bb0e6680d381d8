/*
 * Turns fixed texts, conditions and provider names into routing rules for a given tenant. The
 * builders pass their constants to one shared helper, which fills a RoutingRule and returns it by
 * value, so a caller owns its copy. FindTemplate scans the table in order and hands back a plain
 * function pointer; no rule exists until that pointer is called with a tenant.
 */
#include "internal/routing/templates.h"

namespace ostrane::routing {

namespace {

// The tenant's text is copied, so the view has to live only as long as the call.
RoutingRule rule(std::string_view tenantID, const char* name, const char* description,
                 int64_t priority, std::vector<Condition> conditions, const char* provider,
                 std::vector<std::string> fallbacks) {
  RoutingRule r;
  r.TenantID = std::string(tenantID);
  r.Name = name;
  r.Description = description;
  r.Conditions = std::move(conditions);
  r.Action.Provider = provider;
  r.Action.FallbackProviders = std::move(fallbacks);
  r.Priority = priority;
  r.IsEnabled = true;
  return r;
}

// The template is looked up as "hr" but compares the department with "rh", so a request from
// department "hr" does not match.
RoutingRule hr(std::string_view tenantID) {
  return rule(
      tenantID, "RH — données sensibles",
      "Requêtes RH avec sensibilité moyenne ou supérieure routées vers le modèle on-prem", 10,
      {Condition("request.sensitivity", "gte", "medium"), Condition("user.department", "eq", "rh")},
      "ollama", {"openai"});
}

RoutingRule finance(std::string_view tenantID) {
  return rule(tenantID, "Finance — données hautement sensibles",
              "Requêtes Finance avec haute sensibilité routées vers le modèle on-prem", 20,
              {Condition("request.sensitivity", "gte", "high"),
               Condition("user.department", "eq", "finance")},
              "ollama", {"openai"});
}

RoutingRule engineering(std::string_view tenantID) {
  return rule(tenantID, "Engineering — modèle avancé",
              "Requêtes Engineering routées vers Anthropic pour les tâches de code complexes", 30,
              {Condition("user.department", "eq", "engineering")}, "anthropic", {"openai"});
}

// Conditions becomes an empty list, not an unset one, so readers can still dereference it. With no
// condition to fail, every request matches.
RoutingRule catchall(std::string_view tenantID) {
  return rule(tenantID, "Catch-all — OpenAI",
              "Règle par défaut : toutes les requêtes non routées vont vers OpenAI", 9999, {},
              "openai", {});
}

}  // namespace

// The keys view string literals, so they stay valid for the whole run.
const std::vector<std::pair<std::string_view, TemplateBuilder>> Templates = {
    {"hr", hr},
    {"finance", finance},
    {"engineering", engineering},
    {"catchall", catchall},
};

// Names compare exactly, case included: "hr" is found, "HR" gives nullptr. Check the result before
// calling it.
TemplateBuilder FindTemplate(std::string_view name) {
  for (const auto& [n, build] : Templates) {
    if (n == name) {
      return build;
    }
  }
  return nullptr;
}

}  // namespace ostrane::routing
