/*
 * Stores audit entries in ClickHouse and reads them back. Logged entries pass through the
 * BatchWriter member, whose thread calls InsertBatch with whole batches. Query and QueryCosts are
 * coroutines that check the context, copy its deadline and run the blocking QueryNow or
 * QueryCostsNow on a small worker pool. Those two build SQL with placeholders, bind the values,
 * and decode the result column by column. Setup comes first: the factory opens and pings the pool,
 * the DDL methods can create the schema, and Start must run before batches flow.
 */
#include "internal/auditlog/clickhouse_logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/clickhouse/clickhouse.h"
#include "platform/log/log.h"
#include "platform/worker/worker.h"

namespace ostrane::auditlog {

namespace ch = platform::clickhouse;
using ch::Value;

namespace {

// In ascending order: the position is the rank. SensitivityAtLeast returns views into this static
// array, so they stay valid, and QueryNow puts these names into SQL as text.
constexpr std::string_view kSensitivityRanks[] = {"none", "low", "medium", "high", "critical"};

// QueryNow reads these 21 columns by index, so a change of order here needs the same change there.
// The anonymized prompt is stored but not selected. The text ends in WHERE, so a condition must
// follow.
constexpr const char* kSelectLogs =
    "SELECT request_id, tenant_id, user_id, timestamp, model_requested, model_used, provider,"
    " department, user_role, prompt_hash, response_hash, sensitivity_level, token_input,"
    " token_output, token_total, cost_usd, latency_ms, status, error_type, pii_entity_count,"
    " stream FROM audit_logs WHERE ";

// Counters are stored narrower than they are held: clamp instead of letting
// a bad value wrap around into a huge count (or fail the whole batch).
uint64_t ClampTo(int64_t v, uint64_t max) {
  // Negatives are caught before the cast, which would turn -1 into the largest uint64_t and so
  // into max. With max 65,535, -1 gives 0 and 70,000 gives 65,535.
  if (v <= 0) {
    return 0;
  }
  return std::min(static_cast<uint64_t>(v), max);
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // Text made only of whitespace becomes empty, which ApplyDDLText relies on to skip blank pieces.
  if (b == std::string_view::npos) {
    return std::string();
  }
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The three conditions shared by both queries, in order.
void TimeConditions(const TimePoint& start, const TimePoint& end, std::string& where,
                    std::vector<Value>& params) {
  // A default-constructed time means no bound on that side; both bounds are inclusive. Each
  // placeholder is added together with its value, because Bind matches them by order. The callers
  // have already put the tenant condition first.
  if (start != TimePoint{}) {
    where += " AND timestamp >= ?";
    params.emplace_back(start);
  }
  if (end != TimePoint{}) {
    where += " AND timestamp <= ?";
    params.emplace_back(end);
  }
}

}  // namespace

// "high" is found at index 3 and yields high and critical; "none" yields all five. An unknown name
// yields an empty list, which QueryNow takes as no filter.
std::vector<std::string_view> SensitivityAtLeast(std::string_view level) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < std::size(kSensitivityRanks); ++i) {
    if (kSensitivityRanks[i] == level) {
      out.assign(std::begin(kSensitivityRanks) + i, std::end(kSensitivityRanks));
      break;
    }
  }
  return out;
}

// Members are initialised in declaration order, so pool_ is already filled when its options are
// read; the pool parameter has been moved from by then. The number of query threads follows the
// connection limit within 1 to 4: a limit of 10 gives 4 threads. The writer gets this object as
// its Flusher.
ClickHouseLogger::ClickHouseLogger(std::shared_ptr<ch::Pool> pool, platform::log::Logger& logger,
                                   BatchWriter::Options writerOptions)
    : pool_(std::move(pool)),
      logger_(logger),
      workers_(std::make_unique<platform::worker::Pool>(
          std::clamp(pool_->options().maxOpenConns, 1, 4))),
      writer_(*this, logger, writerOptions) {}

// Defined here because the header only forward-declares the worker pool, and unique_ptr needs the
// full type to delete it.
ClickHouseLogger::~ClickHouseLogger() = default;

Result<std::shared_ptr<ClickHouseLogger>> NewClickHouseLogger(std::string_view dsn,
                                                              int64_t maxConns,
                                                              int64_t dialTimeoutSec,
                                                              platform::log::Logger& logger) {
  return NewClickHouseLogger(dsn, maxConns, dialTimeoutSec, logger, BatchWriter::Options{});
}

Result<std::shared_ptr<ClickHouseLogger>> NewClickHouseLogger(std::string_view dsn,
                                                              int64_t maxConns,
                                                              int64_t dialTimeoutSec,
                                                              platform::log::Logger& logger,
                                                              BatchWriter::Options writerOptions) {
  Result<ch::Options> options = ch::ParseDSN(dsn);
  if (!options.ok()) {
    return Error::Wrap("clickhouse: parse DSN: ", options.error());
  }
  // Zero or a negative number keeps what the DSN parser set. The cap is applied before the
  // narrowing to int, so 5,000 becomes 1,000 and no large value can wrap.
  if (maxConns > 0) {
    options->maxOpenConns = static_cast<int>(std::min<int64_t>(maxConns, 1000));
    // Keep every connection the pool may open: the writer's stays warm.
    options->maxIdleConns = options->maxOpenConns;
  }
  // Capped at 3,600 seconds, one hour; zero or less keeps the parsed setting.
  if (dialTimeoutSec > 0) {
    options->dialTimeout = std::chrono::seconds(std::min<int64_t>(dialTimeoutSec, 3600));
  }
  std::shared_ptr<ch::Pool> pool = ch::Pool::Open(*options);
  // An unreachable server is reported here, before a logger exists, and not at the first insert.
  if (Error e = pool->Ping(std::nullopt); !e.ok()) {
    return Error::Wrap("clickhouse: ping: ", e);
  }
  return std::make_shared<ClickHouseLogger>(std::move(pool), logger, writerOptions);
}

Error ClickHouseLogger::ApplyDDL(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    return Error("clickhouse: read DDL " + std::string(path) + ": open " + std::string(path) +
                 ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only a real read error sets this bit on the input. An empty file sets a fail bit on the output
  // stream instead, so it passes as a text without statements.
  if (in.bad()) {
    return Error("clickhouse: read DDL " + std::string(path) + ": read error");
  }
  return ApplyDDLText(text.str());
}

Error ClickHouseLogger::ApplyDDLText(std::string_view text) {
  size_t start = 0;
  // The last piece needs no ";": its end becomes the text size, and start then passes the size and
  // ends the loop. For "a;b" the pieces are [0,1) and [2,3), then start is 4. A trailing ";"
  // leaves one empty piece, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string stmt = trim(text.substr(start, end - start));
    start = end + 1;
    // A piece that begins with a comment is skipped whole.
    if (stmt.empty() || stmt.starts_with("--")) {
      continue;
    }
    // The first failure ends the run. Statements before it have already been executed and are not
    // undone here.
    if (Error e = pool_->Exec(stmt, std::nullopt); !e.ok()) {
      return Error::Wrap("clickhouse: exec DDL: ", e);
    }
  }
  return Error();
}

// Called on the writer's thread. One deadline covers both preparing and sending, so a slow prepare
// leaves less time for the send.
Error ClickHouseLogger::InsertBatch(Context& ctx, const std::vector<AuditEntry>& entries) {
  const ch::Deadline deadline = ctx.deadline();
  auto batch = pool_->PrepareBatch("INSERT INTO audit_logs", deadline);
  if (!batch.ok()) {
    return Error::Wrap("clickhouse: prepare batch: ", batch.error());
  }
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t kU16 = std::numeric_limits<uint16_t>::max();
  for (const AuditEntry& e : entries) {
    // The INSERT names no columns, so this order must match the table's. Swapping two fields of
    // the same type would store them in each other's columns without an error here. The string
    // views point into the entries, which outlive the row.
    const Value row[22] = {
        std::string_view(e.RequestID),
        std::string_view(e.TenantID),
        std::string_view(e.UserID),
        e.Timestamp,
        std::string_view(e.ModelRequested),
        std::string_view(e.ModelUsed),
        std::string_view(e.Provider),
        std::string_view(e.Department),
        std::string_view(e.UserRole),
        std::string_view(e.PromptHash),
        std::string_view(e.ResponseHash),
        std::string_view(e.PromptAnonymized),
        std::string_view(e.SensitivityLevel),
        ClampTo(e.TokenInput, kU32),
        ClampTo(e.TokenOutput, kU32),
        ClampTo(e.TokenTotal, kU32),
        e.CostUSD,
        ClampTo(e.LatencyMs, kU32),
        std::string_view(e.Status),
        std::string_view(e.ErrorType),
        ClampTo(e.PIIEntityCount, kU16),
        e.Stream,
    };
    if (Error err = (*batch)->Append(row); !err.ok()) {
      // The unsent batch closes its connection: nothing of it is written.
      return Error::Wrap("clickhouse: append row: ", err);
    }
  }
  // This error goes back to the writer without a prefix, unlike the two above.
  return (*batch)->Send(deadline);
}

// Runs on a worker thread and blocks until the rows are in. Conditions and parameters grow in
// step, since the n-th placeholder takes the n-th value.
Result<AuditResult> ClickHouseLogger::QueryNow(const AuditQuery& q, Deadline deadline) {
  // The tenant condition is unconditional and the others are joined with AND, so a query cannot
  // reach another tenant's rows.
  std::string where = "tenant_id = ?";
  std::vector<Value> params{std::string_view(q.TenantID)};
  TimeConditions(q.StartTime, q.EndTime, where, params);
  if (!q.UserID.empty()) {
    where += " AND user_id = ?";
    params.emplace_back(std::string_view(q.UserID));
  }
  if (!q.Provider.empty()) {
    where += " AND provider = ?";
    params.emplace_back(std::string_view(q.Provider));
  }
  // The text comes from the fixed ranks, never from the request itself. A minimum of "high" adds
  // AND sensitivity_level IN ('high','critical').
  if (auto levels = SensitivityAtLeast(q.MinSensitivity); !levels.empty()) {
    where += " AND sensitivity_level IN (";
    for (size_t i = 0; i < levels.size(); ++i) {
      where += i == 0 ? "'" : ",'";
      where += levels[i];
      where += "'";
    }
    where += ")";
  }
  // A value outside 1 to 200 falls back to 50 and is not clamped: 200 stays 200, while 0 and 500
  // both give 50.
  const int64_t limit = q.Limit >= 1 && q.Limit <= 200 ? q.Limit : 50;
  std::string sql =
      kSelectLogs + where +
      // Rows of one second come in one fixed order, so pages never
      // repeat or skip a row while the table does not change.
      " ORDER BY timestamp DESC, request_id DESC, user_id, model_requested, prompt_hash,"
      " response_hash, latency_ms, token_total LIMIT " +
      std::to_string(limit) + " OFFSET " + std::to_string(q.Offset);
  // The level names and numbers spliced in contain no "?", so the placeholders match the
  // parameters one to one.
  Result<std::string> bound = ch::Bind(sql, params);
  if (!bound.ok()) {
    return Error::Wrap("clickhouse: query logs: ", bound.error());
  }
  Result<ch::Rows> rows = pool_->Query(*bound, deadline);
  if (!rows.ok()) {
    return Error::Wrap("clickhouse: query logs: ", rows.error());
  }
  const auto& c = rows->columns;
  // Checked before any column is touched, because the loop below uses fixed indexes 0 to 20.
  if (c.size() != 21) {
    return Error("clickhouse: scan: expected 21 columns, got " + std::to_string(c.size()));
  }
  AuditResult out;
  out.Data.reserve(rows->rows);
  for (size_t r = 0; r < rows->rows; ++r) {
    AuditEntry& e = out.Data.emplace_back();
    // Holds the row's first error. Once it is set, the later reads of the row do nothing, so one
    // check at the end is enough and reports the column that failed first.
    Error err;
    auto str = [&](size_t col, std::string& dst) {
      if (!err.ok()) return;
      auto v = c[col].String(r);
      if (v.ok())
        dst = *v;
      else
        err = v.error();
    };
    auto num = [&](size_t col, int64_t& dst) {
      if (!err.ok()) return;
      auto v = c[col].Int(r);
      if (v.ok())
        dst = *v;
      else
        err = v.error();
    };
    str(0, e.RequestID);
    str(1, e.TenantID);
    str(2, e.UserID);
    if (err.ok()) {
      auto t = c[3].Time(r);
      if (t.ok())
        e.Timestamp = *t;
      else
        err = t.error();
    }
    str(4, e.ModelRequested);
    str(5, e.ModelUsed);
    str(6, e.Provider);
    str(7, e.Department);
    str(8, e.UserRole);
    str(9, e.PromptHash);
    str(10, e.ResponseHash);
    str(11, e.SensitivityLevel);
    num(12, e.TokenInput);
    num(13, e.TokenOutput);
    num(14, e.TokenTotal);
    if (err.ok()) {
      auto f = c[15].Float(r);
      if (f.ok())
        e.CostUSD = *f;
      else
        err = f.error();
    }
    num(16, e.LatencyMs);
    str(17, e.Status);
    str(18, e.ErrorType);
    num(19, e.PIIEntityCount);
    if (err.ok()) {
      auto b = c[20].UInt(r);
      if (b.ok())
        e.Stream = *b != 0;
      else
        err = b.error();
    }
    // One unreadable value fails the whole query; rows decoded so far are discarded.
    if (!err.ok()) {
      return Error::Wrap("clickhouse: scan: ", err);
    }
  }
  // Counts the rows of this page, not all matches: 300 matching rows with a limit of 50 give 50.
  out.Total = static_cast<int64_t>(out.Data.size());
  return out;
}

Result<CostResult> ClickHouseLogger::QueryCostsNow(const CostQuery& q, Deadline deadline) {
  // A column name cannot be a bound value, so the request only selects one of three fixed names.
  // Any other GroupBy means provider.
  std::string_view group = "provider";
  if (q.GroupBy == "model") {
    group = "model_used";
  } else if (q.GroupBy == "department") {
    group = "department";
  }
  std::string where = "tenant_id = ?";
  std::vector<Value> params{std::string_view(q.TenantID)};
  TimeConditions(q.StartTime, q.EndTime, where, params);
  std::string sql = "SELECT " + std::string(group) +
                    ", sum(token_total), sum(cost_usd), count() FROM audit_logs WHERE " + where +
                    " GROUP BY " + std::string(group) + " ORDER BY " + std::string(group);
  Result<std::string> bound = ch::Bind(sql, params);
  if (!bound.ok()) {
    return Error::Wrap("clickhouse: query costs: ", bound.error());
  }
  Result<ch::Rows> rows = pool_->Query(*bound, deadline);
  if (!rows.ok()) {
    return Error::Wrap("clickhouse: query costs: ", rows.error());
  }
  const auto& c = rows->columns;
  if (c.size() != 4) {
    return Error("clickhouse: scan cost: expected 4 columns, got " + std::to_string(c.size()));
  }
  CostResult out;
  for (size_t r = 0; r < rows->rows; ++r) {
    auto key = c[0].String(r);
    auto tokens = c[1].Int(r);
    auto cost = c[2].Float(r);
    auto count = c[3].Int(r);
    // All four results are checked before any is dereferenced, in column order, so the leftmost
    // failure is the one reported.
    for (const Error* e : {&key.error(), &tokens.error(), &cost.error(), &count.error()}) {
      if (!e->ok()) {
        return Error::Wrap("clickhouse: scan cost: ", *e);
      }
    }
    out.Data.push_back(CostSummary{std::string(*key), *tokens, *cost, *count});
  }
  // Sorts again by the keys' own comparison, so the order does not depend on how the server sorts.
  // GROUP BY makes keys unique, so an unstable sort gives one fixed result.
  std::sort(out.Data.begin(), out.Data.end(),
            [](const CostSummary& a, const CostSummary& b) { return a.Key < b.Key; });
  return out;
}

// The query is taken by value so that it lives in the coroutine frame while the worker uses it. A
// context that has already ended returns here without taking a worker.
Task<Result<AuditResult>> ClickHouseLogger::Query(Context& ctx, AuditQuery q) {
  if (const char* err = ctx.Err()) {
    co_return Error::Wrap("clickhouse: query logs: ", Error(err));
  }
  // Copied before the hand-over, so the worker never touches the context. After that only the
  // deadline limits the query; a later cancellation is not looked at.
  const Deadline deadline = ctx.deadline();
  // Gives the result a value to start from; the worker overwrites it. Capturing by reference works
  // because the frame stays suspended until Run completes.
  Result<AuditResult> out = Error("clickhouse: query logs: not run");
  co_await workers_->Run([&] { out = QueryNow(q, deadline); });
  co_return out;
}

// Takes the same path as Query: context check, deadline copy, then the blocking form on a worker
// thread.
Task<Result<CostResult>> ClickHouseLogger::QueryCosts(Context& ctx, CostQuery q) {
  if (const char* err = ctx.Err()) {
    co_return Error::Wrap("clickhouse: query costs: ", Error(err));
  }
  const Deadline deadline = ctx.deadline();
  Result<CostResult> out = Error("clickhouse: query costs: not run");
  co_await workers_->Run([&] { out = QueryCostsNow(q, deadline); });
  co_return out;
}

}  // namespace ostrane::auditlog
