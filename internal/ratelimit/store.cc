/*
 * Reads and writes the per-tenant limit rows in PostgreSQL and, at start-up, copies them into the
 * in-process limiter. The statements that return rows share one column list, and ScanConfig reads
 * such a row by position, so listing, getting and upserting agree on its shape. Failures come back
 * as errors with a prefix naming the step that failed; a missing row is ErrNotFound without a
 * prefix, so callers can tell the two apart.
 */
#include "internal/ratelimit/store.h"

#include "platform/log/log.h"
#include "platform/pg/pg.h"

namespace ostrane::ratelimit {

namespace pg = platform::pg;
namespace log = platform::log;

const Error ErrNotFound = Error::Sentinel("rate limit config not found");

namespace {

// A macro because adjacent string literals join at compile time. The order is a contract with
// ScanConfig: a column added or moved here must also change kNames, the size check and the indexes
// there.
#define OSTRANE_RL_COLUMNS \
  "tenant_id, requests_per_min, burst_size, user_rpm, user_burst, is_enabled"

constexpr const char* kListSQL =
    "SELECT " OSTRANE_RL_COLUMNS " FROM rate_limit_configs ORDER BY tenant_id";

constexpr const char* kGetSQL =
    "SELECT " OSTRANE_RL_COLUMNS " FROM rate_limit_configs WHERE tenant_id = $1";

constexpr const char* kUpsertSQL =
    "INSERT INTO rate_limit_configs"
    " (tenant_id, requests_per_min, burst_size, user_rpm, user_burst, is_enabled, updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, NOW())"
    " ON CONFLICT (tenant_id) DO UPDATE SET"
    " requests_per_min = EXCLUDED.requests_per_min,"
    " burst_size = EXCLUDED.burst_size,"
    " user_rpm = EXCLUDED.user_rpm,"
    " user_burst = EXCLUDED.user_burst,"
    " is_enabled = EXCLUDED.is_enabled,"
    " updated_at = NOW()"
    " RETURNING " OSTRANE_RL_COLUMNS;

#undef OSTRANE_RL_COLUMNS

constexpr const char* kDeleteSQL = "DELETE FROM rate_limit_configs WHERE tenant_id = $1";

// Checks the width and every NULL first, so the dereferences below cannot hit an empty optional.
// The error names the first bad column, as in "column user_rpm is NULL".
Result<RateLimitConfig> ScanConfig(const std::vector<std::optional<std::string>>& row) {
  static constexpr const char* kNames[] = {"tenant_id", "requests_per_min", "burst_size",
                                           "user_rpm",  "user_burst",       "is_enabled"};
  if (row.size() != 6) {
    return Error("expected 6 columns, got " + std::to_string(row.size()));
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i]) {
      return Error(std::string("column ") + kNames[i] + " is NULL");
    }
  }
  RateLimitConfig c;
  c.TenantID = *row[0];
  // Same order as columns 1 to 4, hence the i + 1 below: ints[2] is UserRPM and reads row[3],
  // user_rpm.
  int64_t* ints[] = {&c.RequestsPerMin, &c.BurstSize, &c.UserRPM, &c.UserBurst};
  for (size_t i = 0; i < 4; ++i) {
    auto v = pg::ParseInt(*row[i + 1]);
    if (!v.ok()) {
      return Error(std::string("column ") + kNames[i + 1] + ": " + v.error().message());
    }
    *ints[i] = *v;
  }
  c.IsEnabled = pg::ParseBool(*row[5]);
  return c;
}

// One unreadable row fails the whole list; no partial result is returned. The prefix tells a
// failed query ("list") from a bad row ("scan").
Result<std::vector<RateLimitConfig>> ScanList(Result<pg::Rows> rows) {
  if (!rows.ok()) {
    return Error::Wrap("ratelimit: list: ", rows.error());
  }
  std::vector<RateLimitConfig> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto cfg = ScanConfig(row);
    if (!cfg.ok()) {
      return Error::Wrap("ratelimit: scan: ", cfg.error());
    }
    out.push_back(std::move(cfg).value());
  }
  return out;
}

}  // namespace

Store::Store(std::shared_ptr<pg::Pool> pool, log::Logger& logger)
    : pool_(std::move(pool)), logger_(logger) {}

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> pool, log::Logger& logger) {
  return std::make_unique<Store>(std::move(pool), logger);
}

Task<Result<std::vector<RateLimitConfig>>> Store::List(Context&) {
  co_return ScanList(co_await pool_->Query(kListSQL, std::vector<pg::Param>()));
}

Result<std::vector<RateLimitConfig>> Store::ListBlocking() {
  return ScanList(pool_->Exec(kListSQL, {}));
}

Task<Result<RateLimitConfig>> Store::Get(Context&, std::string tenantID) {
  std::vector<pg::Param> params{std::move(tenantID)};
  auto rows = co_await pool_->Query(kGetSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("ratelimit: get: ", rows.error());
  }
  // No match is still a successful query, so it has to be told apart here.
  if (rows->empty()) {
    co_return ErrNotFound;
  }
  auto cfg = ScanConfig(rows->rows[0]);
  if (!cfg.ok()) {
    co_return Error::Wrap("ratelimit: get: ", cfg.error());
  }
  co_return cfg;
}

Task<Result<RateLimitConfig>> Store::Upsert(Context&, RateLimitConfig cfg) {
  // Positional: the order must match $1 to $6 in kUpsertSQL.
  std::vector<pg::Param> params{
      std::move(cfg.TenantID),       std::to_string(cfg.RequestsPerMin),
      std::to_string(cfg.BurstSize), std::to_string(cfg.UserRPM),
      std::to_string(cfg.UserBurst), pg::Text(cfg.IsEnabled ? "true" : "false")};
  auto rows = co_await pool_->Query(kUpsertSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("ratelimit: upsert: ", rows.error());
  }
  if (rows->empty()) {
    co_return Error::Wrap("ratelimit: upsert: ", Error("no row returned"));
  }
  // The result is built from what RETURNING sends back, not from the argument, whose tenant ID has
  // been moved away.
  auto stored = ScanConfig(rows->rows[0]);
  if (!stored.ok()) {
    co_return Error::Wrap("ratelimit: upsert: ", stored.error());
  }
  co_return stored;
}

Task<Error> Store::Delete(Context&, std::string tenantID) {
  std::vector<pg::Param> params{std::move(tenantID)};
  auto rows = co_await pool_->Query(kDeleteSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("ratelimit: delete: ", rows.error());
  }
  // Deleting an absent row succeeds in SQL; only the affected count shows that nothing was there.
  if (rows->affected == 0) {
    co_return ErrNotFound;
  }
  co_return Error();
}

void LoadOverrides(Store& store, Limiter& limiter, log::Logger& logger) {
  auto configs = store.ListBlocking();
  if (!configs.ok()) {
    logger.Warn("failed to load rate limit overrides", {log::Err(configs.error())});
    return;
  }
  // Reached only when every row was readable, so a bad row leaves the limiter untouched instead of
  // half loaded.
  for (const auto& cfg : *configs) {
    limiter.SetConfig(cfg);
  }
  logger.Info("rate limit overrides loaded",
              {log::Int("count", static_cast<int64_t>(configs->size()))});
}

}  // namespace ostrane::ratelimit
