#pragma once
// Package-internal: the admin route table and the operations behind it.
// Routes() registers the rows in table order, each behind the guard of
// access.h with the roles and scope the row declares. To add an endpoint:
// declare its operation below, define it in the .cc of its area, and add its
// row to routeTable() in handler.cc.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/admin/access.h"
#include "internal/routing/rule.h"

namespace ostrane::admin {

class Handler;

// `tenant` is the caller's tenant (already checked for Scope::kTenant rows).
using Op = Task<void> (*)(const Handler& h, http::Request& req, http::ResponseWriter& w,
                          std::string_view tenant);
// Optional, runs before the tenant and role checks: writes its own answer
// (e.g. 501 for an absent component) and returns false to stop.
using Check = bool (*)(const Handler& h, http::ResponseWriter& w);

struct Route {
  std::string_view method;
  std::string_view pattern;  // relative to /v1/admin
  Access access;
  Op op;
  Check check = nullptr;
};

// Routing policies (policies.cc).
Task<void> listPolicies(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant);
Task<void> createPolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant);
Task<void> getPolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                     std::string_view tenant);
Task<void> updatePolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant);
Task<void> deletePolicy(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant);
Task<void> seedTemplate(const Handler& h, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant);
// Name, then action.provider, then the conditions' own check.
Error validatePolicy(std::string_view name, const routing::Action& action,
                     const std::optional<std::vector<routing::Condition>>& conditions);

}  // namespace ostrane::admin
