/*
 * Implements the user operations on top of Handler, which supplies the database pool, with the
 * caller's tenant passed in as an argument. A request passes HaveDatabase, then readBody and field
 * checks where a body is expected, and then makes a single userStore call. The helpers that return
 * false or nullopt have already written the answer, so the operation must return at once.
 * Otherwise the store's result decides between an upstream error, a not-found error and the
 * success answer.
 */
#include <optional>
#include <string>

#include "internal/admin/admin.h"
#include "internal/admin/ops.h"
#include "internal/admin/respond.h"
#include "internal/admin/users.h"
#include "internal/apierror/errors.h"
#include "platform/json/writer.h"

namespace ostrane::admin {

namespace json = platform::json;
using apierror::WriteError;

namespace {

// The database is checked after the tenant and the path ID, as the
// directory's order of checks has it.
bool HaveDatabase(const Handler& h, http::ResponseWriter& w) {
  // Returning false means the answer is written; going on would call the store with a null pool.
  if (h.db() == nullptr) {
    WriteError(w, apierror::NewNotImplementedError("database not configured"));
    return false;
  }
  return true;
}

void WriteUserNotFound(http::ResponseWriter& w) {
  WriteError(w, apierror::NewNotFoundError("user not found"));
}

// Builds the document and hands it over by move, since writeJSON takes the writer as an rvalue and
// finishes it.
void WriteUser(http::ResponseWriter& w, int status, const User& u) {
  json::Writer out;
  WriteUserJSON(out, u);
  writeJSON(w, status, std::move(out));
}

// The body as a createUserRequest, or nullopt after answering 400.
std::optional<createUserRequest> readBody(const http::Request& r, http::ResponseWriter& w) {
  auto req = DecodeCreateUserRequest(r.body);
  if (!req.ok()) {
    // The decoder's text carries no prefix of its own, so "invalid JSON: " is added here, matching
    // readJSONObject.
    WriteBadRequest(w, "invalid JSON: " + req.error().message());
    return std::nullopt;
  }
  return std::move(req).value();
}

}  // namespace

Task<void> listUsers(const Handler& h, http::Request&, http::ResponseWriter& w,
                     std::string_view tenant) {
  if (!HaveDatabase(h, w)) {
    co_return;
  }
  // The temporary store lives until the end of the full expression, and so across the suspension
  // in co_await. The tenant view is copied into a string that the store's coroutine owns.
  auto users = co_await newUserStore(h.db()).list(std::string(tenant));
  if (!users.ok()) {
    WriteError(w, apierror::NewUpstreamError("failed to list users: " + users.error().message()));
    co_return;
  }
  json::Writer out;
  // An object with a "data" array, which is simply empty when the tenant has no users.
  out.BeginObject().Key("data").BeginArray();
  for (const User& u : *users) {
    WriteUserJSON(out, u);
  }
  out.EndArray().EndObject();
  writeJSON(w, 200, std::move(out));
}

Task<void> createUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant) {
  if (!HaveDatabase(h, w)) {
    co_return;
  }
  auto req = readBody(r, w);
  if (!req) {
    co_return;
  }
  // Runs before any store call, so a refused request leaves the table untouched.
  if (req->email.empty() || req->name.empty()) {
    WriteBadRequest(w, "email and name are required");
    co_return;
  }
  User u;
  u.TenantID = std::string(tenant);
  u.Email = std::move(req->email);
  u.Name = std::move(req->name);
  u.Department = std::move(req->department);
  // The role is tested for emptiness before it is moved from. The default "user" applies to
  // creation only; updateUser stores an empty role as it is.
  u.Role = req->role.empty() ? "user" : std::move(req->role);
  u.IsActive = req->is_active.value_or(true);
  auto stored = co_await newUserStore(h.db()).create(std::move(u));
  if (!stored.ok()) {
    WriteError(w, apierror::NewUpstreamError("failed to create user: " + stored.error().message()));
    co_return;
  }
  // Answers with the row the database returned, not with the input, so the new ID and both
  // timestamps are included.
  WriteUser(w, 201, *stored);
}

Task<void> getUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                   std::string_view tenant) {
  // Taken before the database check, and moved into get() because it isn't needed afterwards.
  std::string id(r.Param("id"));
  if (!HaveDatabase(h, w)) {
    co_return;
  }
  auto user = co_await newUserStore(h.db()).get(std::move(id), std::string(tenant));
  if (!user.ok()) {
    WriteError(w, apierror::NewUpstreamError(user.error().message()));
    co_return;
  }
  // Also reached for an ID that belongs to another tenant, so the answer doesn't reveal that such
  // a user exists.
  if (!user->has_value()) {
    WriteUserNotFound(w);
    co_return;
  }
  WriteUser(w, 200, **user);
}

Task<void> updateUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant) {
  std::string id(r.Param("id"));
  if (!HaveDatabase(h, w)) {
    co_return;
  }
  auto req = readBody(r, w);
  if (!req) {
    co_return;
  }
  // A whole replacement: nothing is required, an empty role stays empty, and
  // leaving is_active out reactivates the user.
  User u;
  // ID and tenant select the row to change, and neither is read from the body; the remaining
  // fields are its new contents.
  u.ID = std::move(id);
  u.TenantID = std::string(tenant);
  u.Email = std::move(req->email);
  u.Name = std::move(req->name);
  u.Department = std::move(req->department);
  u.Role = std::move(req->role);
  // Leaving is_active out therefore differs from sending false: {"name":"x"} stores true, while
  // {"name":"x","is_active":false} stores false.
  u.IsActive = req->is_active.value_or(true);
  auto stored = co_await newUserStore(h.db()).update(std::move(u));
  if (!stored.ok()) {
    WriteError(w, apierror::NewUpstreamError(stored.error().message()));
    co_return;
  }
  // The query worked but matched no user of this tenant, so nothing was written.
  if (!stored->has_value()) {
    WriteUserNotFound(w);
    co_return;
  }
  WriteUser(w, 200, **stored);
}

Task<void> deleteUser(const Handler& h, http::Request& r, http::ResponseWriter& w,
                      std::string_view tenant) {
  std::string id(r.Param("id"));
  if (!HaveDatabase(h, w)) {
    co_return;
  }
  Error err = co_await newUserStore(h.db()).remove(std::move(id), std::string(tenant));
  // Must come before the !err.ok() branch: remove() reports a missing user as an error, and that
  // branch would turn it into an upstream failure. Deleting the same user twice thus gives 204 and
  // then not found.
  if (err.Is(ErrNoRows)) {
    WriteUserNotFound(w);
    co_return;
  }
  if (!err.ok()) {
    WriteError(w, apierror::NewUpstreamError(err.message()));
    co_return;
  }
  // Only the status is sent, as a 204 answer carries no body.
  w.WriteHeader(204);
}

}  // namespace ostrane::admin
