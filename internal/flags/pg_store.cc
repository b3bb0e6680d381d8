/*
 * Runs each flag operation as a single SQL statement on the shared pool, so the precedence and
 * upsert rules live in the SQL. Operations bind their parameters, await the query, wrap a failure
 * with a fixed prefix and turn rows into flags through one scanner. A global flag has a NULL
 * tenant_id in the table and an empty TenantID in the struct.
 */
#include "internal/flags/pg_store.h"

#include "platform/pg/pg.h"

namespace ostrane::flags {

namespace pg = platform::pg;

namespace {

// At most two rows are meant to match, the tenant's and the global one. NULLS LAST puts the
// tenant's first and LIMIT 1 keeps it, so the global value counts only when the tenant has none.
constexpr const char* kIsEnabledSQL =
    "SELECT is_enabled FROM feature_flags"
    " WHERE name = $1 AND (tenant_id = $2 OR tenant_id IS NULL)"
    " ORDER BY tenant_id NULLS LAST LIMIT 1";

// ScanFlag reads these columns by position, so their number and order must match it. COALESCE
// turns the NULL tenant of a global flag into an empty string.
#define OSTRANE_FLAG_COLUMNS \
  "id, COALESCE(tenant_id::text,''), name, is_enabled, created_at, updated_at"

// The second arm picks the global row for an empty tenant. A tenant's own lookup never falls back
// to it.
constexpr const char* kGetSQL =
    "SELECT " OSTRANE_FLAG_COLUMNS
    " FROM feature_flags"
    " WHERE name = $1 AND (tenant_id = $2 OR ($2 = '' AND tenant_id IS NULL))";

// ON CONFLICT needs a unique index on (tenant_id, name), and a NULL tenant conflicts only if that
// index treats nulls as equal. An update leaves id and created_at alone.
constexpr const char* kSetSQL =
    "INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ($1, $2, $3)"
    " ON CONFLICT (tenant_id, name) DO UPDATE"
    " SET is_enabled = EXCLUDED.is_enabled, updated_at = NOW()"
    " RETURNING " OSTRANE_FLAG_COLUMNS;

constexpr const char* kListSQL = "SELECT " OSTRANE_FLAG_COLUMNS
                                 " FROM feature_flags"
                                 " WHERE tenant_id = $1 OR tenant_id IS NULL"
                                 " ORDER BY name";

#undef OSTRANE_FLAG_COLUMNS

// "tenant_id = NULL" is never true in SQL, so the global row needs the IS NULL arm, reached by
// binding NULL for an empty tenant.
constexpr const char* kDeleteSQL =
    "DELETE FROM feature_flags"
    " WHERE name = $1 AND (tenant_id = $2 OR ($2 IS NULL AND tenant_id IS NULL))";

constexpr std::string_view kScanPrefix = "scanning feature_flag row: ";

Result<FeatureFlag> ScanFlag(const std::vector<std::optional<std::string>>& row) {
  // Checked first because the code below indexes the row and kNames up to 5.
  if (row.size() != 6) {
    return Error("expected 6 columns, got " + std::to_string(row.size()));
  }
  static constexpr const char* kNames[] = {"id",         "tenant_id",  "name",
                                           "is_enabled", "created_at", "updated_at"};
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i]) {
      return Error(std::string("column ") + kNames[i] + " is NULL");
    }
  }
  FeatureFlag f;
  f.ID = *row[0];
  f.TenantID = *row[1];
  f.Name = *row[2];
  f.IsEnabled = pg::ParseBool(*row[3]);
  auto created = pg::ParseTimestamp(*row[4]);
  if (!created.ok()) {
    return created.error();
  }
  auto updated = pg::ParseTimestamp(*row[5]);
  if (!updated.ok()) {
    return updated.error();
  }
  f.CreatedAt = *created;
  f.UpdatedAt = *updated;
  return f;
}

}  // namespace

PgFlagStore::PgFlagStore(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<PgFlagStore> NewPgFlagStore(std::shared_ptr<pg::Pool> pool) {
  return std::make_shared<PgFlagStore>(std::move(pool));
}

Task<Result<bool>> PgFlagStore::IsEnabled(Context&, std::string tenantID, std::string name) {
  // Order matters: name is $1 and the tenant $2, the reverse of the method's arguments.
  std::vector<pg::Param> params{std::move(name), std::move(tenantID)};
  auto rows = co_await pool_->Query(kIsEnabledSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("feature_flags is_enabled: ", rows.error());
  }
  // Neither a tenant row nor a global one: the flag is off.
  if (rows->empty() || !rows->rows[0].at(0)) {
    co_return false;
  }
  co_return pg::ParseBool(*rows->rows[0][0]);
}

Task<Result<FeatureFlag>> PgFlagStore::Get(Context&, std::string tenantID, std::string name) {
  std::vector<pg::Param> params{std::move(name), std::move(tenantID)};
  auto rows = co_await pool_->Query(kGetSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap(kScanPrefix, rows.error());
  }
  if (rows->empty()) {
    co_return ErrNotFound;
  }
  auto flag = ScanFlag(rows->rows[0]);
  if (!flag.ok()) {
    co_return Error::Wrap(kScanPrefix, flag.error());
  }
  co_return flag;
}

Task<Result<FeatureFlag>> PgFlagStore::Set(Context&, std::string tenantID, std::string name,
                                           bool enabled) {
  // An empty tenant is stored as NULL, which is what marks a flag as global for the other
  // statements.
  std::vector<pg::Param> params{pg::NullIfEmpty(tenantID), std::move(name),
                                pg::Text(enabled ? "true" : "false")};
  auto rows = co_await pool_->Query(kSetSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap(kScanPrefix, rows.error());
  }
  if (rows->empty()) {
    co_return Error::Wrap(kScanPrefix, Error("no row returned"));
  }
  auto flag = ScanFlag(rows->rows[0]);
  if (!flag.ok()) {
    co_return Error::Wrap(kScanPrefix, flag.error());
  }
  co_return flag;
}

Task<Result<std::vector<FeatureFlag>>> PgFlagStore::List(Context&, std::string tenantID) {
  std::vector<pg::Param> params{std::move(tenantID)};
  auto rows = co_await pool_->Query(kListSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("feature_flags list: ", rows.error());
  }
  std::vector<FeatureFlag> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto flag = ScanFlag(row);
    if (!flag.ok()) {
      // One unreadable row fails the whole list, so callers never get a partial one.
      co_return Error::Wrap(kScanPrefix, flag.error());
    }
    out.push_back(std::move(flag).value());
  }
  co_return out;
}

Task<Error> PgFlagStore::Delete(Context&, std::string tenantID, std::string name) {
  std::vector<pg::Param> params{std::move(name), pg::NullIfEmpty(tenantID)};
  auto rows = co_await pool_->Query(kDeleteSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("feature_flags delete: ", rows.error());
  }
  // The statement returns no rows, so the affected count tells whether the flag existed.
  if (rows->affected == 0) {
    co_return ErrNotFound;
  }
  co_return Error();
}

}  // namespace ostrane::flags
