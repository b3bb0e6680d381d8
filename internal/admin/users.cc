/*
 * Reads and writes directory users in PostgreSQL and converts them to and from JSON. The store
 * methods build positional parameters, run one statement and pass returned rows through ScanUser,
 * directly for lists and through ScanOne for single rows. The column macro, the indices in
 * ScanUser and the parameter order of each statement have to change together. The tenant is a
 * parameter of every statement, so a store call stays within one tenant.
 */
#include "internal/admin/users.h"

#include "platform/json/decode.h"
#include "platform/json/time.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"

namespace ostrane::admin {

namespace json = platform::json;
namespace pg = platform::pg;

// remove() returns this without a prefix. get() and update() report a missing user as nullopt
// instead, because they have a value to return.
const Error ErrNoRows = Error::Sentinel("no rows in result set");

namespace {

// The order here is the order ScanUser reads by index. COALESCE turns a NULL department into an
// empty string, which ScanUser needs because it refuses NULL in any column.
#define OSTRANE_USER_COLUMNS \
  "id, tenant_id, email, name, COALESCE(department,''), role, is_active, created_at, updated_at"

constexpr const char* kListSQL =
    "SELECT " OSTRANE_USER_COLUMNS " FROM users WHERE tenant_id = $1 ORDER BY created_at DESC";

// With the tenant in the condition, another tenant's ID yields no row, exactly like an unknown ID.
constexpr const char* kGetSQL =
    "SELECT " OSTRANE_USER_COLUMNS " FROM users WHERE id = $1 AND tenant_id = $2";

// id, created_at and updated_at are not supplied here; RETURNING brings back the stored values
// without a second query.
constexpr const char* kCreateSQL =
    "INSERT INTO users (tenant_id, email, name, department, role, is_active)"
    " VALUES ($1, $2, $3, $4, $5, $6)"
    " RETURNING " OSTRANE_USER_COLUMNS;

// created_at is left alone and updated_at comes from the database clock. When no row matches,
// RETURNING yields none, which update() reports as nullopt.
constexpr const char* kUpdateSQL =
    "UPDATE users SET email=$1, name=$2, department=$3, role=$4, is_active=$5, updated_at=NOW()"
    " WHERE id=$6 AND tenant_id=$7"
    " RETURNING " OSTRANE_USER_COLUMNS;

#undef OSTRANE_USER_COLUMNS

// Nothing is returned by this statement, so remove() has to judge by the affected-row count.
constexpr const char* kDeleteSQL = "DELETE FROM users WHERE id = $1 AND tenant_id = $2";

// Sends the flag as text; PostgreSQL reads "true" and "false" as boolean input.
pg::Param Bool(bool b) { return pg::Text(b ? "true" : "false"); }

Result<User> ScanUser(const std::vector<std::optional<std::string>>& row) {
  static constexpr const char* kNames[] = {"id",        "tenant_id",  "email",
                                           "name",      "department", "role",
                                           "is_active", "created_at", "updated_at"};
  // Guards the fixed indices below and the lookup in kNames, which has nine entries in the same
  // order.
  if (row.size() != 9) {
    return Error("expected 9 columns, got " + std::to_string(row.size()));
  }
  for (size_t i = 0; i < row.size(); ++i) {
    // Once this loop has passed, every optional holds a value and can be dereferenced below. The
    // name in the error tells which column was NULL.
    if (!row[i]) {
      return Error(std::string("column ") + kNames[i] + " is NULL");
    }
  }
  User u;
  u.ID = *row[0];
  u.TenantID = *row[1];
  u.Email = *row[2];
  u.Name = *row[3];
  u.Department = *row[4];
  u.Role = *row[5];
  u.IsActive = pg::ParseBool(*row[6]);
  // A timestamp that can't be parsed fails the whole row rather than leaving a default time in the
  // record.
  auto created = pg::ParseTimestamp(*row[7]);
  if (!created.ok()) {
    return Error::Wrap("column created_at: ", created.error());
  }
  auto updated = pg::ParseTimestamp(*row[8]);
  if (!updated.ok()) {
    return Error::Wrap("column updated_at: ", updated.error());
  }
  u.CreatedAt = *created;
  u.UpdatedAt = *updated;
  return u;
}

// The single row of a statement that matches at most one, or nullopt.
Result<std::optional<User>> ScanOne(const Result<pg::Rows>& rows, std::string_view prefix) {
  if (!rows.ok()) {
    return Error::Wrap(prefix, rows.error());
  }
  // Finding no row is a success holding an empty optional, which keeps "no such user" apart from a
  // failed query.
  if (rows->empty()) {
    return std::optional<User>();
  }
  auto u = ScanUser(rows->rows[0]);
  if (!u.ok()) {
    return Error::Wrap(prefix, u.error());
  }
  return std::optional<User>(std::move(u).value());
}

}  // namespace

void WriteUserJSON(json::Writer& w, const User& u) {
  w.BeginObject()
      .Field("id", u.ID)
      .Field("tenant_id", u.TenantID)
      .Field("email", u.Email)
      .Field("name", u.Name)
      .Field("department", u.Department)
      .Field("role", u.Role)
      .FieldBool("is_active", u.IsActive)
      .Field("created_at", json::FormatRFC3339(u.CreatedAt))
      .Field("updated_at", json::FormatRFC3339(u.UpdatedAt))
      .EndObject();
}

Result<createUserRequest> DecodeCreateUserRequest(std::string_view body) {
  auto obj = json::ParseBody(body);
  if (!obj.ok()) {
    return obj.error();
  }
  createUserRequest r;
  // The macro returns at the first getter that fails, so a body with several bad fields reports
  // only the earliest in this order.
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "email", &r.email));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "name", &r.name));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "department", &r.department));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "role", &r.role));
  OSTRANE_RETURN_IF_ERROR(json::GetBool(*obj, "is_active", &r.is_active));
  return r;
}

userStore::userStore(pg::Pool* db) : db_(db) {}

userStore newUserStore(pg::Pool* db) { return userStore(db); }

Task<Result<std::vector<User>>> userStore::list(std::string tenantID) {
  std::vector<pg::Param> params{std::move(tenantID)};
  auto rows = co_await db_->Query(kListSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("users list: ", rows.error());
  }
  std::vector<User> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    // One unreadable row fails the whole list; a partial list is never returned.
    auto u = ScanUser(row);
    if (!u.ok()) {
      co_return Error::Wrap("users scan: ", u.error());
    }
    out.push_back(std::move(u).value());
  }
  co_return out;
}

Task<Result<std::optional<User>>> userStore::get(std::string id, std::string tenantID) {
  std::vector<pg::Param> params{std::move(id), std::move(tenantID)};
  co_return ScanOne(co_await db_->Query(kGetSQL, std::move(params)), "users get: ");
}

Task<Result<User>> userStore::create(User u) {
  // Order follows $1 to $6 of kCreateSQL, with the tenant first.
  std::vector<pg::Param> params{std::move(u.TenantID),   std::move(u.Email), std::move(u.Name),
                                std::move(u.Department), std::move(u.Role),  Bool(u.IsActive)};
  auto stored = ScanOne(co_await db_->Query(kCreateSQL, std::move(params)), "users create: ");
  if (!stored.ok()) {
    co_return stored.error();
  }
  // An insert that succeeds should return its row, and the result type has no way to say "none",
  // so an empty result becomes an error.
  if (!stored->has_value()) {
    co_return Error("users create: no row returned");
  }
  co_return std::move(**stored);
}

Task<Result<std::optional<User>>> userStore::update(User u) {
  // Order follows kUpdateSQL, not kCreateSQL: the new values come first, then the ID as $6 and the
  // tenant as $7.
  std::vector<pg::Param> params{std::move(u.Email),   std::move(u.Name), std::move(u.Department),
                                std::move(u.Role),    Bool(u.IsActive),  std::move(u.ID),
                                std::move(u.TenantID)};
  co_return ScanOne(co_await db_->Query(kUpdateSQL, std::move(params)), "users update: ");
}

Task<Error> userStore::remove(std::string id, std::string tenantID) {
  std::vector<pg::Param> params{std::move(id), std::move(tenantID)};
  auto rows = co_await db_->Query(kDeleteSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("users delete: ", rows.error());
  }
  // Zero affected rows means that no row had both this ID and this tenant.
  if (rows->affected == 0) {
    co_return ErrNoRows;
  }
  co_return Error();
}

}  // namespace ostrane::admin
