#pragma once
// Package-internal: the user-directory and operational operations of the
// admin route table (handler.cc), and the component checks their rows run
// before the guard's tenant and role checks.
//
// Users: the guard's tenant and role checks come first, then the operation
// checks the database (501), the body (400) and its fields (400). Logs,
// costs, provider status, rate limits and flags: the row's component check
// (501) runs before the tenant. Rate limits act only on the caller's own
// tenant (403 otherwise).

#include <string_view>

#include "internal/admin/routes.h"

namespace ostrane::admin {

// /users and /users/{id}.
Task<void> listUsers(const Handler& h, http::Request& r, http::ResponseWriter& w,
                     std::string_view tenant);
Task<void> createUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant);
Task<void> getUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                   std::string_view tenant);
Task<void> updateUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant);
Task<void> deleteUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant);

// 501 "audit logging not enabled" without an audit logger.
bool NeedAuditLogger(const Handler& h, http::ResponseWriter& w);
Task<void> getLogs(const Handler& h, http::Request& r, http::ResponseWriter& w,
                   std::string_view tenant);
Task<void> getCosts(const Handler& h, http::Request& r, http::ResponseWriter& w,
                    std::string_view tenant);

// 501 "provider router not configured" without a provider router.
bool NeedProviderRouter(const Handler& h, http::ResponseWriter& w);
Task<void> getProviderStatus(const Handler& h, http::Request& r, http::ResponseWriter& w,
                             std::string_view tenant);

// 501 "rate limiting not enabled" unless both limiter and store exist. The
// store is written first and the limiter only after the store succeeded.
bool NeedRateLimits(const Handler& h, http::ResponseWriter& w);
Task<void> listRateLimits(const Handler& h, http::Request& r, http::ResponseWriter& w,
                          std::string_view tenant);
Task<void> getRateLimit(const Handler& h, http::Request& r, http::ResponseWriter& w,
                        std::string_view tenant);
Task<void> upsertRateLimit(const Handler& h, http::Request& r, http::ResponseWriter& w,
                           std::string_view tenant);
Task<void> deleteRateLimit(const Handler& h, http::Request& r, http::ResponseWriter& w,
                           std::string_view tenant);

// 501 "feature flag store not enabled" without a flag store. Flags are
// written for the caller's tenant only; global flags are read, never written.
bool NeedFlagStore(const Handler& h, http::ResponseWriter& w);
Task<void> listFlags(const Handler& h, http::Request& r, http::ResponseWriter& w,
                     std::string_view tenant);
Task<void> upsertFlag(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant);
Task<void> deleteFlag(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant);

}  // namespace ostrane::admin
