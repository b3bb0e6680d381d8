/*
 * Serves the user directory over HTTP as coroutines that receive the connection pool as an
 * argument. They settle the tenant first, then the database, then the body where there is one, and
 * only then call the store; the first check that fails ends the request. Store errors become
 * upstream errors, a missing user becomes a not-found error, and a stored user is sent back as
 * JSON.
 */
#include "internal/admin/endpoints.h"
#include "internal/admin/pending.h"
#include "internal/admin/users.h"
#include "internal/apierror/errors.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"

namespace ostrane::admin::endpoints {

namespace json = platform::json;
using apierror::WriteError;

namespace {

// Answers for a null pool, which stands for a server running without a database.
void writeNoDatabase(ResponseWriter& w) {
  WriteError(w, apierror::NewNotImplementedError("database not configured"));
}

void writeUserNotFound(ResponseWriter& w) {
  WriteError(w, apierror::NewNotFoundError("user not found"));
}

// Shared by create, get and update, so a user looks the same in all three answers; listUsers
// reuses WriteUserJSON for its elements.
void writeUser(ResponseWriter& w, int status, const User& u) {
  json::Writer out;
  WriteUserJSON(out, u);
  writeJSON(w, status, out);
}

// The body as a createUserRequest, or nullopt after answering 400.
std::optional<createUserRequest> readBody(Request& r, ResponseWriter& w) {
  auto req = decodeCreateUserRequest(r.body);
  if (!req.ok()) {
    WriteError(w, apierror::NewBadRequestError("invalid JSON: " + req.error().message()));
    return std::nullopt;
  }
  return std::move(req).value();
}

}  // namespace

Task<void> listUsers(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w) {
  // An empty tenant ends the operation with nothing written here; tenantFromCtx is handed `w` for
  // that case.
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  if (db == nullptr) {
    writeNoDatabase(w);
    co_return;
  }
  // The store adds its own prefix, so the client sees "failed to list users: users list: "
  // followed by the cause.
  auto users = co_await newUserStore(db).list(*tenant);
  if (!users.ok()) {
    WriteError(w, apierror::NewUpstreamError("failed to list users: " + users.error().message()));
    co_return;
  }
  json::Writer out;
  // The users are wrapped in an object under "data", and a tenant without users gets an empty
  // array.
  out.BeginObject().Key("data").BeginArray();
  for (const User& u : *users) {
    WriteUserJSON(out, u);
  }
  out.EndArray().EndObject();
  writeJSON(w, 200, out);
}

Task<void> createUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w) {
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  if (db == nullptr) {
    writeNoDatabase(w);
    co_return;
  }
  // Read after the database check, so without a database even a malformed body gets the "database
  // not configured" answer.
  auto req = readBody(r, w);
  if (!req) {
    co_return;
  }
  // Tests for emptiness, so "" is refused for either field. Only creation has this rule;
  // updateUser accepts empty values.
  if (req->email.empty() || req->name.empty()) {
    WriteError(w, apierror::NewBadRequestError("email and name are required"));
    co_return;
  }
  User u;
  u.TenantID = *tenant;
  u.Email = std::move(req->email);
  u.Name = std::move(req->name);
  u.Department = std::move(req->department);
  // Creation fills in defaults: an empty role becomes "user", and a missing is_active becomes true
  // while an explicit false is kept.
  u.Role = req->role.empty() ? "user" : std::move(req->role);
  u.IsActive = req->is_active.value_or(true);
  auto stored = co_await newUserStore(db).create(std::move(u));
  if (!stored.ok()) {
    WriteError(w,
               apierror::NewUpstreamError("failed to create user: " + stored.error().message()));
    co_return;
  }
  writeUser(w, 201, *stored);
}

Task<void> getUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w) {
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  // An owned copy of the path ID, which can later be moved into the store call.
  std::string id(r.Param("id"));
  if (db == nullptr) {
    writeNoDatabase(w);
    co_return;
  }
  auto user = co_await newUserStore(db).get(std::move(id), *tenant);
  if (!user.ok()) {
    WriteError(w, apierror::NewUpstreamError(user.error().message()));
    co_return;
  }
  // Two layers are unwrapped in turn: ok() tells whether the query worked, has_value() whether a
  // row matched. The double dereference below relies on both checks.
  if (!user->has_value()) {
    writeUserNotFound(w);
    co_return;
  }
  writeUser(w, 200, **user);
}

Task<void> updateUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w) {
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  std::string id(r.Param("id"));
  if (db == nullptr) {
    writeNoDatabase(w);
    co_return;
  }
  auto req = readBody(r, w);
  if (!req) {
    co_return;
  }
  // A whole replacement: nothing is required, an empty role stays empty, and
  // leaving is_active out reactivates the user.
  User u;
  // The ID comes from the path and the tenant from the request context. The body has no field for
  // either, so an update can't move a user to another tenant.
  u.ID = std::move(id);
  u.TenantID = *tenant;
  u.Email = std::move(req->email);
  u.Name = std::move(req->name);
  u.Department = std::move(req->department);
  u.Role = std::move(req->role);
  u.IsActive = req->is_active.value_or(true);
  auto stored = co_await newUserStore(db).update(std::move(u));
  if (!stored.ok()) {
    WriteError(w, apierror::NewUpstreamError(stored.error().message()));
    co_return;
  }
  // No matching row means nothing was changed; an update never creates the user.
  if (!stored->has_value()) {
    writeUserNotFound(w);
    co_return;
  }
  writeUser(w, 200, **stored);
}

Task<void> deleteUser(std::shared_ptr<platform::pg::Pool> db, Request& r, ResponseWriter& w) {
  auto tenant = tenantFromCtx(w, r);
  if (!tenant) {
    co_return;
  }
  std::string id(r.Param("id"));
  if (db == nullptr) {
    writeNoDatabase(w);
    co_return;
  }
  Error err = co_await newUserStore(db).remove(std::move(id), *tenant);
  // Tested before the general error check, because ErrNoRows is an error too and would otherwise
  // be answered as an upstream failure.
  if (err.Is(ErrNoRows)) {
    writeUserNotFound(w);
    co_return;
  }
  if (!err.ok()) {
    WriteError(w, apierror::NewUpstreamError(err.message()));
    co_return;
  }
  // 204 means success without content, so no JSON body follows.
  w.WriteHeader(204);
}

}  // namespace ostrane::admin::endpoints
