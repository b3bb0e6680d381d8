// The routing policy endpoints: the caller's tenant's rules in the rule
// store. Every successful write invalidates exactly that tenant in the rule
// cache, after the store has committed; reads never touch the cache.

#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "internal/admin/admin.h"
#include "internal/admin/respond.h"
#include "internal/admin/routes.h"
#include "internal/apierror/errors.h"
#include "internal/cluster/notifier.h"
#include "internal/routing/cache.h"
#include "internal/routing/store.h"
#include "internal/routing/templates.h"
#include "platform/json/decode.h"
#include "platform/log/log.h"

namespace ostrane::admin {

namespace log = platform::log;
namespace json = platform::json;
using routing::RoutingRule;

namespace {

// The body of creation and update.
struct createPolicyRequest {
  std::string Name;
  std::string Description;
  // A missing key and an explicit 0 look the same from here on; createPolicy relies on that for
  // its default.
  int64_t Priority = 0;
  bool IsEnabled = false;
  // Stays empty when the key is missing, which validatePolicy treats as nothing to check.
  std::optional<std::vector<routing::Condition>> Conditions;
  routing::Action Action;
};

// Fields are decoded in this fixed order and the first failure ends it, so the client sees one
// error whatever the order in its body. A missing key is no error here and leaves the member's
// default; required fields are left to validatePolicy. After a failure *out may be partly filled
// and must not be used.
Error DecodePolicyRequest(const boost::json::object& o, createPolicyRequest* out) {
  OSTRANE_RETURN_IF_ERROR(json::GetString(o, "name", &out->Name));
  OSTRANE_RETURN_IF_ERROR(json::GetString(o, "description", &out->Description));
  OSTRANE_RETURN_IF_ERROR(json::GetInt(o, "priority", &out->Priority));
  OSTRANE_RETURN_IF_ERROR(json::GetBool(o, "is_enabled", &out->IsEnabled));
  if (const boost::json::value* v = o.if_contains("conditions")) {
    auto cs = routing::DecodeConditions(*v);
    if (!cs.ok()) {
      return cs.error();
    }
    out->Conditions = std::move(*cs);
  }
  if (const boost::json::value* v = o.if_contains("action")) {
    auto a = routing::DecodeAction(*v);
    if (!a.ok()) {
      return a.error();
    }
    out->Action = std::move(*a);
  }
  return Error();
}

// Reads and decodes the body; on failure writes the 400 and returns false.
bool ReadPolicyRequest(http::ResponseWriter& w, const http::Request& req,
                       createPolicyRequest* out) {
  boost::json::object o;
  // The helper has answered by itself when it fails, so this branch must not write a second
  // response.
  if (!readJSONObject(w, req, &o)) {
    return false;
  }
  if (Error err = DecodePolicyRequest(o, out); !err.ok()) {
    WriteBadRequest(w, "invalid JSON: " + err.message());
    return false;
  }
  return true;
}

void writeRule(http::ResponseWriter& w, int status, const RoutingRule& r) {
  json::Writer jw;
  routing::WriteRule(jw, r);
  writeJSON(w, status, std::move(jw));
}

// Drops the tenant's cached rules here and tells the other replicas to.
Task<void> invalidate(const Handler& h, std::string_view tenant) {
  // Cache and notifier may each be absent. The local entry goes first, before the coroutine can
  // suspend in Publish, so dropping the old rules here does not wait for the message to the
  // others.
  if (h.cache() != nullptr) {
    h.cache()->Invalidate(tenant);
  }
  if (h.notifier() != nullptr) {
    co_await h.notifier()->Publish(cluster::Change::RoutingPolicies(std::string(tenant)));
  }
}

}  // namespace

// Exposed for the handler's tests.
Error validatePolicy(std::string_view name, const routing::Action& action,
                     const std::optional<std::vector<routing::Condition>>& conditions) {
  // Checks run from name to provider to conditions and stop at the first failure: an empty name
  // with an empty action reports only the name.
  if (name.empty()) {
    return Error("name is required");
  }
  if (action.Provider.empty()) {
    return Error("action.provider is required");
  }
  if (conditions) {
    return routing::ValidateConditions(*conditions);
  }
  return Error();
}

Task<void> listPolicies(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant) {
  auto rules = co_await h.store()->ListActive(req.ctx, std::string(tenant));
  if (!rules.ok()) {
    apierror::WriteError(
        w, apierror::NewUpstreamError("failed to list policies: " + rules.error().message()));
    co_return;
  }
  json::Writer jw;
  jw.BeginObject().Key("data");
  // An empty list goes out as null, not [], so clients get {"data":null}.
  if (rules->empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const RoutingRule& r : *rules) {
      routing::WriteRule(jw, r);
    }
    jw.EndArray();
  }
  jw.EndObject();
  writeJSON(w, 200, std::move(jw));
}

Task<void> createPolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant) {
  createPolicyRequest body;
  if (!ReadPolicyRequest(w, req, &body)) {
    co_return;
  }
  // Validation comes before the store call, so a rejected body changes nothing and leaves the
  // cache alone.
  if (Error err = validatePolicy(body.Name, body.Action, body.Conditions); !err.ok()) {
    WriteBadRequest(w, err.message());
    co_return;
  }
  RoutingRule rule;
  // The tenant is taken from the caller's argument; the request struct has no such field, so a
  // body cannot pick another tenant.
  rule.TenantID = std::string(tenant);
  rule.Name = std::move(body.Name);
  rule.Description = std::move(body.Description);
  // 0 becomes 100, whether sent or missing; 5 stays 5, and a negative value is kept.
  rule.Priority = body.Priority == 0 ? 100 : body.Priority;
  rule.IsEnabled = body.IsEnabled;
  rule.Conditions = std::move(body.Conditions);
  rule.Action = std::move(body.Action);
  auto stored = co_await h.store()->Create(req.ctx, std::move(rule));
  if (!stored.ok()) {
    apierror::WriteError(
        w, apierror::NewUpstreamError("failed to create policy: " + stored.error().message()));
    co_return;
  }
  // Must follow the successful store call: dropping the entry earlier would let a concurrent read
  // load the old rules again and keep them cached after the write.
  co_await invalidate(h, tenant);
  h.logger().Info("routing policy created",
                  {log::String("id", stored->ID), log::String("tenant_id", tenant)});
  writeRule(w, 201, *stored);
}

Task<void> getPolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                     std::string_view tenant) {
  // ID and tenant go to the store together, so a rule of another tenant can be answered as not
  // found.
  auto rule = co_await h.store()->Get(req.ctx, std::string(req.Param("id")), std::string(tenant));
  if (!rule.ok()) {
    writeStoreError(w, rule.error());
    co_return;
  }
  writeRule(w, 200, *rule);
}

Task<void> updatePolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant) {
  // Copied once because the rule and, after the store call, the log line both need it.
  std::string id(req.Param("id"));
  createPolicyRequest body;
  if (!ReadPolicyRequest(w, req, &body)) {
    co_return;
  }
  if (Error err = validatePolicy(body.Name, body.Action, body.Conditions); !err.ok()) {
    WriteBadRequest(w, err.message());
    co_return;
  }
  // The whole rule is replaced: no defaults here.
  RoutingRule rule;
  rule.ID = id;
  rule.TenantID = std::string(tenant);
  rule.Name = std::move(body.Name);
  rule.Description = std::move(body.Description);
  // Kept as sent, so leaving out priority in an update stores 0, where creation would store 100.
  rule.Priority = body.Priority;
  rule.IsEnabled = body.IsEnabled;
  rule.Conditions = std::move(body.Conditions);
  rule.Action = std::move(body.Action);
  auto stored = co_await h.store()->Update(req.ctx, std::move(rule));
  if (!stored.ok()) {
    writeStoreError(w, stored.error());
    co_return;
  }
  co_await invalidate(h, tenant);
  h.logger().Info("routing policy updated",
                  {log::String("id", id), log::String("tenant_id", tenant)});
  writeRule(w, 200, *stored);
}

Task<void> deletePolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant) {
  std::string id(req.Param("id"));
  // Delete yields only an Error, no rule, hence the bodiless 204 at the end.
  Error err = co_await h.store()->Delete(req.ctx, id, std::string(tenant));
  if (!err.ok()) {
    writeStoreError(w, err);
    co_return;
  }
  co_await invalidate(h, tenant);
  h.logger().Info("routing policy deleted",
                  {log::String("id", id), log::String("tenant_id", tenant)});
  w.WriteHeader(204);
}

Task<void> seedTemplate(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant) {
  std::string_view name = req.Param("template");
  routing::TemplateBuilder build = routing::FindTemplate(name);
  // The name is resolved before the store is touched. The message is built from Templates itself,
  // so it lists a newly added template without a change here.
  if (build == nullptr) {
    std::string msg = "unknown template \"";
    msg += name;
    msg += "\"; valid templates: ";
    for (size_t i = 0; i < routing::Templates.size(); ++i) {
      if (i > 0) {
        msg += ", ";
      }
      msg += routing::Templates[i].first;
    }
    WriteBadRequest(w, std::move(msg));
    co_return;
  }
  // The builder supplies the whole rule, so neither validatePolicy nor the default of 100 applies;
  // a template has to bring a valid rule and its own priority.
  auto stored = co_await h.store()->Create(req.ctx, build(tenant));
  if (!stored.ok()) {
    apierror::WriteError(
        w, apierror::NewUpstreamError("failed to seed template: " + stored.error().message()));
    co_return;
  }
  co_await invalidate(h, tenant);
  h.logger().Info("routing template seeded",
                  {log::String("template", name), log::String("tenant_id", tenant),
                   log::String("rule_id", stored->ID)});
  writeRule(w, 201, *stored);
}

}  // namespace ostrane::admin
