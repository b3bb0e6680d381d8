// Data-subject rights (access, erasure) and the CSV export of the audit log.

#include <optional>

#include "internal/apierror/errors.h"
#include "internal/auditlog/auditlog.h"
#include "internal/compliance/audit_reader.h"
#include "internal/compliance/csv.h"
#include "internal/compliance/handler.h"
#include "platform/json/time.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"

namespace ostrane::compliance {

namespace log = platform::log;
namespace json = platform::json;
namespace pg = platform::pg;

namespace {

// Deactivates the matching accounts and keeps their rows. The tenant condition stops a request
// from touching the same email in another tenant.
constexpr const char* kEraseUsersSQL =
    "UPDATE users SET is_active=FALSE, updated_at=NOW() WHERE email=$1 AND tenant_id=$2";
constexpr const char* kErasureLogSQL =
    "INSERT INTO gdpr_erasure_log (tenant_id, target_user, requested_by, reason, records_deleted)"
    " VALUES ($1, $2, $3, $4, $5)";

// Reads exactly n digits at pos and never past the end of s. On failure *out is left untouched, so
// callers must test the result before using the value.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// An RFC 3339 date-time ("2026-01-05T09:30:00Z", optional fraction, "Z" or
// a ±hh:mm offset), or nullopt.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index, since s[4] to s[16] are read without
  // further checks. Twenty is the shortest form: 19 characters of date and time plus Z.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // The digits alone would admit February 30 or month 13; ok() rejects them. A leap second written
  // as :60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Nanoseconds per unit of the first fraction digit. For .25 the loop adds 2 * 100000000 and 5
    // * 10000000, giving 250000000. After nine digits the scale reaches zero, so further digits
    // are accepted but add nothing.
    int64_t scale = 100000000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += nanoseconds((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    // A dot needs at least one digit after it.
    if (i == start) {
      return std::nullopt;
    }
  }
  seconds offset{0};
  // Both accepted forms pin the zone to the end of the string, so trailing text is refused.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') {
      offset = -offset;
    }
  } else {
    return std::nullopt;
  }
  // The offset is subtracted because local time is UTC plus offset: 09:30+02:00 gives 07:30 UTC.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace

// Collects all pages before writing any of the reply, so a failure on a later page still becomes
// an error answer rather than a cut-off record list. The cost is that all the user's matching
// records sit in memory at once.
Task<void> Handler::gdprAccess(http::Request& req, http::ResponseWriter& w,
                               std::string_view tenant) const {
  const std::string user(req.Param("user_id"));
  auditlog::AuditQuery q;
  q.TenantID = std::string(tenant);
  q.UserID = user;
  // Every record of the user, not just the store's first page: an access
  // answer that leaves records out is wrong.
  AuditReader reader(*audit_, std::move(q));
  std::vector<auditlog::AuditEntry> records;
  for (;;) {
    auto batch = co_await reader.Next(req.ctx);
    if (!batch.ok()) {
      apierror::WriteError(
          w, apierror::NewUpstreamError("failed to query logs: " + batch.error().message()));
      co_return;
    }
    // Next returns an empty batch only at the end; after a short page it does so without another
    // query.
    if (batch->empty()) {
      break;
    }
    records.insert(records.end(), std::make_move_iterator(batch->begin()),
                   std::make_move_iterator(batch->end()));
  }
  const auto total = static_cast<int64_t>(records.size());
  const std::string requester = userFrom(req);
  logger_.Info("GDPR Art. 15 access request",
               {log::String("target_user", user), log::String("requested_by", requester),
                log::Int("records", total)});
  json::Writer body;
  body.BeginObject().Field("generated_at", json::FormatRFC3339Seconds(clock_(), false));
  body.Key("records");
  // No records are written as null, not as an empty array.
  if (records.empty()) {
    body.Null();
  } else {
    body.BeginArray();
    for (const auto& e : records) {
      auditlog::WriteAuditEntryJSON(body, e);
    }
    body.EndArray();
  }
  body.FieldInt("total", total).Field("user_id", user).EndObject().Finish();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.str());
}

// Deactivates the accounts, then records the attempt in gdpr_erasure_log, even when the update
// failed. The caller gets a success reply only if neither statement failed.
Task<void> Handler::gdprErase(http::Request& req, http::ResponseWriter& w,
                              std::string_view tenant) const {
  // Taken before the database work, so the reply carries the time of the request.
  const auto requested_at = clock_();
  const std::string target(req.Param("user_id"));
  const std::string reason = req.QueryValue("reason");
  const std::string requester = userFrom(req);
  int64_t deleted = 0;
  Error failure;
  if (db_) {
    std::vector<pg::Param> update{target, std::string(tenant)};
    auto rows = co_await db_->Query(kEraseUsersSQL, std::move(update));
    if (!rows.ok()) {
      logger_.Warn("GDPR erase: users table update failed", {log::Err(rows.error())});
      failure = rows.error();
    } else {
      deleted = rows->affected;
    }
    // Runs after the update because it stores that statement's row count; after a failed update
    // the count is still 0.
    std::vector<pg::Param> insert{std::string(tenant), target, requester, reason,
                                  std::to_string(deleted)};
    auto logged = co_await db_->Query(kErasureLogSQL, std::move(insert));
    if (!logged.ok()) {
      logger_.Error("GDPR erase: failed to write erasure log", {log::Err(logged.error())});
      // The first failure is the one reported; a later one is only logged.
      if (failure.ok()) {
        failure = logged.error();
      }
    }
  }
  logger_.Info("GDPR Art. 17 erasure",
               {log::String("target_user", target), log::String("requested_by", requester),
                log::Int("records_deleted", deleted)});
  // A failed statement is not a completed erasure.
  if (!failure.ok()) {
    apierror::WriteError(w,
                         apierror::NewUpstreamError("GDPR erasure failed: " + failure.message()));
    co_return;
  }
  json::Writer body;
  body.BeginObject()
      .Field("erasure_id", "")
      .Field("tenant_id", tenant)
      .Field("user_id", target)
      .Field("requested_by", requester)
      .Field("reason", reason)
      .FieldInt("records_deleted", deleted)
      .Field("status", "completed")
      .Field("timestamp", json::FormatRFC3339(requested_at))
      .EndObject()
      .Finish();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.str());
}

// The reply has two phases. Until the first page has arrived, a failure can still be answered with
// an error; after WriteHeader(200) the only options are to stop and to log.
Task<void> Handler::exportLogsCSV(http::Request& req, http::ResponseWriter& w,
                                  std::string_view tenant) const {
  auditlog::AuditQuery q;
  q.TenantID = std::string(tenant);
  q.Provider = req.QueryValue("provider");
  // An absent or invalid bound leaves that side open.
  if (auto t = ParseRFC3339(req.QueryValue("start"))) {
    q.StartTime = *t;
  }
  if (auto t = ParseRFC3339(req.QueryValue("end"))) {
    q.EndTime = *t;
  }
  AuditReader reader(*audit_, std::move(q));
  auto batch = co_await reader.Next(req.ctx);
  if (!batch.ok()) {
    apierror::WriteError(
        w, apierror::NewUpstreamError("failed to query logs: " + batch.error().message()));
    co_return;
  }
  // substr returns a shorter tenant ID whole, so no length check is needed.
  const std::string filename =
      "audit_logs_" + std::string(tenant.substr(0, 8)) + "_" + IsoDate(clock_()) + ".csv";
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  w.WriteHeader(200);
  // One page in memory at a time: each is written and sent before the next
  // is read.
  std::string chunk(kCSVHeader);
  int64_t written = 0;
  for (;;) {
    for (const auto& e : *batch) {
      AppendCSVRecord(chunk, e);
    }
    // Counts rows handed to the writer, for the log line if a later page fails.
    written += static_cast<int64_t>(batch->size());
    // The write comes before the empty test so that an export without records still delivers the
    // header line, which waits in chunk.
    w.Write(chunk);
    // Emptied each round, or earlier rows would be sent again.
    chunk.clear();
    if (batch->empty()) {
      co_return;
    }
    if (w.CanFlush()) {
      if (Error err = co_await w.Flush(); !err.ok()) {
        co_return;  // the client went away
      }
    }
    batch = co_await reader.Next(req.ctx);
    if (!batch.ok()) {
      // The status has been sent: the file stops here, and the log says so.
      logger_.Error("CSV export interrupted",
                    {log::Err(batch.error()), log::String("tenant_id", tenant),
                     log::Int("records_written", written)});
      co_return;
    }
  }
}

}  // namespace ostrane::compliance
