#pragma once
// The built-in policy templates: ready-made rules a tenant can seed through
// the admin API. Personal-data-heavy departments go to the on-premises model
// served by Ollama with OpenAI as fallback, engineering goes to Anthropic,
// everything else to OpenAI.
//
// Thread-safety: a fixed table built once, read-only afterwards.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/routing/rule.h"

namespace ostrane::routing {

// A complete rule for the tenant: enabled, no ID, timestamps unset.
using TemplateBuilder = RoutingRule (*)(std::string_view tenantID);

// Name to builder, in the order the names are listed to callers: hr,
// finance, engineering, catchall.
extern const std::vector<std::pair<std::string_view, TemplateBuilder>> Templates;

// The builder of `name`, or nullptr.
TemplateBuilder FindTemplate(std::string_view name);

}  // namespace ostrane::routing
