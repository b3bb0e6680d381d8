/*
 * Keeps processing registry entries in PostgreSQL, with the lists and the answers written as JSON.
 * Each statement is bound to a tenant id, so an entry of another tenant looks the same as one that
 * doesn't exist. Writes go through AppendWriteParams and reads through scanEntry, and both rely on
 * the column order fixed in the SQL text. Get, Create and Update share SingleRow, which turns an
 * empty result into ErrNotFound, while Delete only marks a row inactive.
 */
#include <boost/json.hpp>

#include "internal/compliance/store.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"

namespace ostrane::compliance {

namespace pg = platform::pg;
namespace json = platform::json;

const Error ErrNotFound = Error::Sentinel("compliance entry not found");

namespace {

// scanEntry reads these by position, 0 for id up to 15 for updated_at, so a change here must be
// matched by its indexes, its count of 16 and its exception for column 12. COALESCE gives back as
// '' what NullIfEmpty stored as NULL.
#define OSTRANE_ENTRY_COLUMNS                                                                    \
  "id, tenant_id, use_case_name, legal_basis, purpose, data_categories, recipients, processors," \
  " retention_period, COALESCE(security_measures,''), COALESCE(controller_name,''),"             \
  " COALESCE(risk_level,''), ai_act_answers, is_active, created_at, updated_at"

constexpr const char* kListSQL =
    "SELECT " OSTRANE_ENTRY_COLUMNS
    " FROM processing_registry WHERE tenant_id = $1 AND is_active = TRUE"
    " ORDER BY created_at DESC";

// Has no is_active condition, unlike the list, so an entry retired by Delete can still be read by
// its id.
constexpr const char* kGetSQL =
    "SELECT " OSTRANE_ENTRY_COLUMNS " FROM processing_registry WHERE id = $1 AND tenant_id = $2";

// The id, the active flag and the timestamps aren't supplied, so the database fills them in and
// RETURNING hands them back to the caller.
constexpr const char* kCreateSQL =
    "INSERT INTO processing_registry (tenant_id, use_case_name, legal_basis, purpose,"
    " data_categories, recipients, processors, retention_period, security_measures,"
    " controller_name, risk_level, ai_act_answers)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)"
    " RETURNING " OSTRANE_ENTRY_COLUMNS;

// The tenant is part of the match and not of the SET list, so an update can't move an entry to
// another tenant.
constexpr const char* kUpdateSQL =
    "UPDATE processing_registry SET use_case_name=$3, legal_basis=$4, purpose=$5,"
    " data_categories=$6, recipients=$7, processors=$8, retention_period=$9,"
    " security_measures=$10, controller_name=$11, risk_level=$12, ai_act_answers=$13,"
    " updated_at=NOW()"
    " WHERE id=$1 AND tenant_id=$2"
    " RETURNING " OSTRANE_ENTRY_COLUMNS;

#undef OSTRANE_ENTRY_COLUMNS

// The row is kept and merely drops out of kListSQL.
constexpr const char* kDeleteSQL =
    "UPDATE processing_registry SET is_active=FALSE, updated_at=NOW() WHERE id=$1 AND tenant_id=$2";

constexpr std::string_view kScanPrefix = "scanning processing_registry row: ";

// A malformed ID is no row of this tenant, not a database failure.
bool IsInvalidText(const Error& err) { return pg::SQLState(err) == "22P02"; }

// An empty list becomes [], not NULL, which scanEntry would reject for these columns.
std::string MarshalStrings(const std::vector<std::string>& list) {
  json::Writer w;
  w.BeginArray();
  for (const auto& s : list) {
    w.String(s);
  }
  w.EndArray();
  return w.Take();
}

// No answers are sent as a default Param instead of {}. On the way back, scanEntry leaves the map
// empty for NULL, empty text and JSON null alike.
pg::Param MarshalAnswers(const std::map<std::string, bool>& answers) {
  if (answers.empty()) {
    return pg::Param();
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : answers) {
    w.FieldBool(k, v);
  }
  w.EndObject();
  return w.Take();
}

Error ParseList(std::string_view text, std::string_view name, std::vector<std::string>* out) {
  auto v = json::Parse(text);
  // Broken JSON and JSON of the wrong shape end in the same error, which names the column, as in
  // "parsing recipients JSON: ...".
  Error err = v.ok() ? json::DecodeStrings(*v, name, out) : v.error();
  if (!err.ok()) {
    return Error::Wrap("parsing " + std::string(name) + " JSON: ", err);
  }
  return Error();
}

Result<ProcessingEntry> scanEntry(const std::vector<std::optional<std::string>>& row) {
  // Checked first, because everything below indexes the row without further bounds checks.
  if (row.size() != 16) {
    return Error::Wrap(kScanPrefix,
                       Error("expected 16 columns, got " + std::to_string(row.size())));
  }
  // Every column but the answers is NOT NULL or COALESCEd.
  for (size_t i = 0; i < row.size(); ++i) {
    // Index 12 is ai_act_answers, the one column allowed to be NULL. The message counts from 1, so
    // a missing retention_period at index 8 is reported as column 9.
    if (i != 12 && !row[i]) {
      return Error::Wrap(kScanPrefix, Error("column " + std::to_string(i + 1) + " is NULL"));
    }
  }
  ProcessingEntry e;
  e.ID = *row[0];
  e.TenantID = *row[1];
  e.UseCaseName = *row[2];
  e.LegalBasis = *row[3];
  e.Purpose = *row[4];
  OSTRANE_RETURN_IF_ERROR(ParseList(*row[5], "data_categories", &e.DataCategories));
  OSTRANE_RETURN_IF_ERROR(ParseList(*row[6], "recipients", &e.Recipients));
  OSTRANE_RETURN_IF_ERROR(ParseList(*row[7], "processors", &e.Processors));
  e.RetentionPeriod = *row[8];
  e.SecurityMeasures = *row[9];
  e.ControllerName = *row[10];
  e.RiskLevel = *row[11];
  if (row[12] && !row[12]->empty() && *row[12] != "null") {
    auto v = json::Parse(*row[12]);
    Error err = v.ok() ? Error() : v.error();
    if (err.ok() && !v->is_object()) {
      err = json::TypeError("ai_act_answers", "object", *v);
    }
    if (err.ok()) {
      // One value that isn't a boolean stops the loop and fails the whole entry; the answers
      // already read are discarded with it.
      for (const auto& kv : v->as_object()) {
        bool b = false;
        err = json::DecodeBool(kv.value(), kv.key(), &b);
        if (!err.ok()) {
          break;
        }
        e.AiActAnswers[std::string(kv.key())] = b;
      }
    }
    // Shared exit for three failures: text that doesn't parse, a value that isn't an object, and
    // an answer that isn't a boolean.
    if (!err.ok()) {
      return Error::Wrap("parsing ai_act_answers JSON: ", err);
    }
  }
  e.IsActive = pg::ParseBool(*row[13]);
  auto created = pg::ParseTimestamp(*row[14]);
  if (!created.ok()) {
    return Error::Wrap(kScanPrefix, created.error());
  }
  auto updated = pg::ParseTimestamp(*row[15]);
  if (!updated.ok()) {
    return Error::Wrap(kScanPrefix, updated.error());
  }
  e.CreatedAt = *created;
  e.UpdatedAt = *updated;
  return e;
}

// Parameters 1.. of the insert, or 3.. of the update after id and tenant.
void AppendWriteParams(const ProcessingEntry& e, std::vector<pg::Param>* params) {
  // These eleven values must keep the order of the columns in both kCreateSQL and kUpdateSQL,
  // since placeholders are matched by position alone.
  params->push_back(e.UseCaseName);
  params->push_back(e.LegalBasis);
  params->push_back(e.Purpose);
  params->push_back(MarshalStrings(e.DataCategories));
  params->push_back(MarshalStrings(e.Recipients));
  params->push_back(MarshalStrings(e.Processors));
  params->push_back(e.RetentionPeriod);
  params->push_back(pg::NullIfEmpty(e.SecurityMeasures));
  params->push_back(pg::NullIfEmpty(e.ControllerName));
  params->push_back(pg::NullIfEmpty(e.RiskLevel));
  params->push_back(MarshalAnswers(e.AiActAnswers));
}

// The single row a statement returned, decoded; ErrNotFound when none.
Result<ProcessingEntry> SingleRow(Result<pg::Rows> rows) {
  if (!rows.ok()) {
    // An id that can't be parsed gives the same answer as an unknown one, so callers handle a
    // single case.
    if (IsInvalidText(rows.error())) {
      return ErrNotFound;
    }
    return Error::Wrap(kScanPrefix, rows.error());
  }
  // A SELECT or UPDATE that matches nothing succeeds with no rows, so absence has to be detected
  // here and not from the error.
  if (rows->empty()) {
    return ErrNotFound;
  }
  return scanEntry(rows->rows[0]);
}

}  // namespace

PgStore::PgStore(std::shared_ptr<pg::Pool> pool, platform::log::Logger& logger)
    : pool_(std::move(pool)), logger_(logger) {}

std::shared_ptr<PgStore> NewPgStore(std::shared_ptr<pg::Pool> pool, platform::log::Logger& logger) {
  return std::make_shared<PgStore>(std::move(pool), logger);
}

Task<Result<std::vector<ProcessingEntry>>> PgStore::List(Context&, std::string tenantID) {
  std::vector<pg::Param> params{std::move(tenantID)};
  auto rows = co_await pool_->Query(kListSQL, std::move(params));
  if (!rows.ok()) {
    co_return Error::Wrap("processing_registry list: ", rows.error());
  }
  std::vector<ProcessingEntry> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto e = scanEntry(row);
    if (!e.ok()) {
      // A single unreadable row fails the whole list, so the caller never gets a partial one that
      // looks complete.
      co_return e.error();
    }
    out.push_back(std::move(e).value());
  }
  co_return out;
}

Task<Result<ProcessingEntry>> PgStore::Get(Context&, std::string id, std::string tenantID) {
  std::vector<pg::Param> params{std::move(id), std::move(tenantID)};
  co_return SingleRow(co_await pool_->Query(kGetSQL, std::move(params)));
}

Task<Result<ProcessingEntry>> PgStore::Create(Context&, ProcessingEntry entry) {
  std::vector<pg::Param> params;
  params.reserve(12);
  // The tenant is $1, so AppendWriteParams fills $2 to $12. Any ID, active flag or timestamps set
  // in the entry are ignored.
  params.push_back(entry.TenantID);
  AppendWriteParams(entry, &params);
  co_return SingleRow(co_await pool_->Query(kCreateSQL, std::move(params)));
}

Task<Result<ProcessingEntry>> PgStore::Update(Context&, ProcessingEntry entry) {
  std::vector<pg::Param> params;
  params.reserve(13);
  // The id and tenant must come first as $1 and $2; the written values then take $3 to $13.
  params.push_back(entry.ID);
  params.push_back(entry.TenantID);
  AppendWriteParams(entry, &params);
  co_return SingleRow(co_await pool_->Query(kUpdateSQL, std::move(params)));
}

Task<Error> PgStore::Delete(Context&, std::string id, std::string tenantID) {
  std::vector<pg::Param> params{std::move(id), std::move(tenantID)};
  auto rows = co_await pool_->Query(kDeleteSQL, std::move(params));
  if (!rows.ok()) {
    if (IsInvalidText(rows.error())) {
      co_return ErrNotFound;
    }
    co_return Error::Wrap("processing_registry delete: ", rows.error());
  }
  // The statement has no RETURNING, so the affected count is what shows whether a row matched.
  // Deleting an inactive entry again still matches it and succeeds, with updated_at moved forward.
  if (rows->affected == 0) {
    co_return ErrNotFound;
  }
  co_return Error();
}

}  // namespace ostrane::compliance
