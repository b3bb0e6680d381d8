/*
 * Reads and writes routing rules as rows of text columns, with conditions and action held as JSON.
 * Each operation checks the context, binds its values in placeholder order, awaits the pool's
 * query and turns the outcome into rules or an error. Statements that return a rule share one
 * column list, which scanRule decodes by position, and the single-rule operations pass through
 * OneRule, where an empty result becomes ErrNotFound. Error prefixes tell the listing, deletion
 * and single-row paths apart.
 */
#include "internal/routing/store.h"

#include <boost/json.hpp>
#include <utility>

#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"

namespace ostrane::routing {

namespace pg = platform::pg;

// Callers recognise this error with Is, not by its text.
const Error ErrNotFound = Error::Sentinel("routing rule not found");

namespace {

// The order here is a contract with scanRule, which reads columns by index: conditions is 4,
// action 5, priority 6. A column added or moved must be changed there too, including its count and
// names. COALESCE lets a rule without a description pass the NULL check.
#define OSTRANE_RULE_COLUMNS                                                     \
  "id, tenant_id, name, COALESCE(description,''), conditions, action, priority," \
  " is_enabled, created_at, updated_at"

constexpr const char* kListActiveSQL =
    "SELECT " OSTRANE_RULE_COLUMNS
    " FROM routing_rules WHERE tenant_id = $1 AND is_enabled = TRUE ORDER BY priority ASC";

// Matching on the tenant as well makes another tenant's rule look the same as one that does not
// exist.
constexpr const char* kGetSQL =
    "SELECT " OSTRANE_RULE_COLUMNS " FROM routing_rules WHERE id = $1 AND tenant_id = $2";

// The ID and timestamps are not supplied; the database fills them and RETURNING brings them back.
constexpr const char* kCreateSQL =
    "INSERT INTO routing_rules"
    " (tenant_id, name, description, conditions, action, priority, is_enabled)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " OSTRANE_RULE_COLUMNS;

// $1 and $2 pick the row and the new values start at $3, so the parameters in Update begin with ID
// and tenant, unlike those in Create.
constexpr const char* kUpdateSQL =
    "UPDATE routing_rules SET name = $3, description = $4, conditions = $5, action = $6,"
    " priority = $7, is_enabled = $8 WHERE id = $1 AND tenant_id = $2"
    " RETURNING " OSTRANE_RULE_COLUMNS;

#undef OSTRANE_RULE_COLUMNS

constexpr const char* kDeleteSQL = "DELETE FROM routing_rules WHERE id = $1 AND tenant_id = $2";

constexpr std::string_view kScanPrefix = "scanning routing_rule row: ";

using Row = std::vector<std::optional<std::string>>;

// Decodes one row of the ten columns into *out; *out is left empty on failure.
Error scanRule(const Row& row, RoutingRule* out) {
  *out = RoutingRule();
  // Must come first, since the code below indexes up to column 9 and kNames has ten entries.
  if (row.size() != 10) {
    return Error(std::string(kScanPrefix) + "expected 10 columns, got " +
                 std::to_string(row.size()));
  }
  static constexpr const char* kNames[] = {"id",         "tenant_id", "name",     "description",
                                           "conditions", "action",    "priority", "is_enabled",
                                           "created_at", "updated_at"};
  for (size_t i = 0; i < row.size(); ++i) {
    // After this loop the columns can be dereferenced freely. Absent conditions are not a SQL
    // NULL: they are stored as the JSON value null and pass.
    if (!row[i]) {
      return Error(std::string(kScanPrefix) + "column " + kNames[i] + " is NULL");
    }
  }
  auto priority = pg::ParseInt(*row[6]);
  if (!priority.ok()) {
    return Error::Wrap(kScanPrefix, priority.error());
  }
  auto created = pg::ParseTimestamp(*row[8]);
  if (!created.ok()) {
    return Error::Wrap(kScanPrefix, created.error());
  }
  auto updated = pg::ParseTimestamp(*row[9]);
  if (!updated.ok()) {
    return Error::Wrap(kScanPrefix, updated.error());
  }

  // Filled separately and moved to *out at the very end, so a failure partway leaves no
  // half-decoded rule behind.
  RoutingRule r;
  {
    auto v = platform::json::Parse(*row[4]);
    if (!v.ok()) {
      return Error::Wrap("parsing conditions JSON: ", v.error());
    }
    // Parse rejects bad syntax and DecodeConditions rejects the wrong shape; both carry the same
    // prefix, which names the column at fault.
    auto cs = DecodeConditions(*v);
    if (!cs.ok()) {
      return Error::Wrap("parsing conditions JSON: ", cs.error());
    }
    r.Conditions = std::move(*cs);
  }
  {
    auto v = platform::json::Parse(*row[5]);
    if (!v.ok()) {
      return Error::Wrap("parsing action JSON: ", v.error());
    }
    auto a = DecodeAction(*v);
    if (!a.ok()) {
      return Error::Wrap("parsing action JSON: ", a.error());
    }
    r.Action = std::move(*a);
  }
  r.ID = *row[0];
  r.TenantID = *row[1];
  r.Name = *row[2];
  r.Description = *row[3];
  r.Priority = *priority;
  r.IsEnabled = pg::ParseBool(*row[7]);
  r.CreatedAt = *created;
  r.UpdatedAt = *updated;
  *out = std::move(r);
  return Error();
}

// Absent conditions are written as null and an empty list as [], so the difference survives
// storage.
std::string EncodeConditions(const RoutingRule& r) {
  platform::json::Writer w;
  WriteConditions(w, r.Conditions);
  return w.Take();
}

std::string EncodeAction(const RoutingRule& r) {
  platform::json::Writer w;
  WriteAction(w, r.Action);
  return w.Take();
}

// The single row of a RETURNING or by-ID query.
Result<RoutingRule> OneRule(const Result<pg::Rows>& rows) {
  // A failed query is reported before the row count is looked at, so a database error is not
  // mistaken for a missing rule.
  if (!rows.ok()) {
    return Error::Wrap(kScanPrefix, rows.error());
  }
  if (rows->empty()) {
    return ErrNotFound;
  }
  RoutingRule r;
  if (Error err = scanRule(rows->rows[0], &r); !err.ok()) {
    return err;
  }
  return r;
}

}  // namespace

PgStore::PgStore(std::shared_ptr<pg::Pool> db, platform::log::Logger& logger)
    : db_(std::move(db)), logger_(logger) {}

std::shared_ptr<PgStore> NewPgStore(std::shared_ptr<pg::Pool> db, platform::log::Logger& logger) {
  return std::make_shared<PgStore>(std::move(db), logger);
}

Task<Result<std::vector<RoutingRule>>> PgStore::ListActive(Context& ctx, std::string tenantID) {
  // If the context already reports an error, the method returns before sending a query.
  if (const char* e = ctx.Err()) {
    co_return Error::Wrap("routing_rules list: ", Error(std::string(e)));
  }
  std::vector<pg::Param> params{std::move(tenantID)};
  auto rows = co_await db_->Query(kListActiveSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("routing_rules list: ", rows.error());
  }
  std::vector<RoutingRule> out;
  out.reserve(rows->rows.size());
  for (const Row& row : rows->rows) {
    RoutingRule r;
    // One undecodable row fails the whole listing; the rules already read are dropped instead of
    // being returned as a partial list.
    if (Error err = scanRule(row, &r); !err.ok()) {
      co_return err;
    }
    out.push_back(std::move(r));
  }
  co_return out;
}

Task<Result<RoutingRule>> PgStore::Get(Context& ctx, std::string id, std::string tenantID) {
  if (const char* e = ctx.Err()) {
    co_return Error::Wrap(kScanPrefix, Error(std::string(e)));
  }
  std::vector<pg::Param> params{std::move(id), std::move(tenantID)};
  auto rows = co_await db_->Query(kGetSQL, std::move(params));
  co_return OneRule(rows);
}

Task<Result<RoutingRule>> PgStore::Create(Context& ctx, RoutingRule rule) {
  std::string conditions = EncodeConditions(rule);
  std::string action = EncodeAction(rule);
  if (const char* e = ctx.Err()) {
    co_return Error::Wrap(kScanPrefix, Error(std::string(e)));
  }
  // The order must follow $1 to $7 in kCreateSQL. Priority and the enabled flag are sent as text,
  // and any ID or timestamp set on the rule is ignored.
  std::vector<pg::Param> params{std::move(rule.TenantID),
                                std::move(rule.Name),
                                std::move(rule.Description),
                                std::move(conditions),
                                std::move(action),
                                std::to_string(rule.Priority),
                                std::string(rule.IsEnabled ? "true" : "false")};
  auto rows = co_await db_->Query(kCreateSQL, std::move(params));
  auto stored = OneRule(rows);
  // OneRule reports an empty result as ErrNotFound, which would mislead here because nothing was
  // looked up, so it is replaced by a plain error.
  if (!stored.ok() && stored.error().Is(ErrNotFound)) {
    // An INSERT ... RETURNING always yields its row.
    co_return Error(std::string(kScanPrefix) + "no row returned");
  }
  co_return stored;
}

Task<Result<RoutingRule>> PgStore::Update(Context& ctx, RoutingRule rule) {
  std::string conditions = EncodeConditions(rule);
  std::string action = EncodeAction(rule);
  if (const char* e = ctx.Err()) {
    co_return Error::Wrap(kScanPrefix, Error(std::string(e)));
  }
  // Follows $1 to $8 in kUpdateSQL. The tenant comes from the rule itself, so it selects the row
  // and is never changed.
  std::vector<pg::Param> params{std::move(rule.ID),
                                std::move(rule.TenantID),
                                std::move(rule.Name),
                                std::move(rule.Description),
                                std::move(conditions),
                                std::move(action),
                                std::to_string(rule.Priority),
                                std::string(rule.IsEnabled ? "true" : "false")};
  auto rows = co_await db_->Query(kUpdateSQL, std::move(params));
  // An UPDATE that matches no row returns none, which OneRule turns into ErrNotFound.
  co_return OneRule(rows);
}

Task<Error> PgStore::Delete(Context& ctx, std::string id, std::string tenantID) {
  if (const char* e = ctx.Err()) {
    co_return Error::Wrap("routing_rules delete: ", Error(std::string(e)));
  }
  std::vector<pg::Param> params{std::move(id), std::move(tenantID)};
  auto rows = co_await db_->Query(kDeleteSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("routing_rules delete: ", rows.error());
  }
  // Deleting nothing is a success in SQL, so the affected count is what reveals a missing rule.
  if (rows->affected == 0) {
    co_return ErrNotFound;
  }
  co_return Error();
}

}  // namespace ostrane::routing
