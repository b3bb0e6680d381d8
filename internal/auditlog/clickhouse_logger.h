#pragma once
// ClickHouseLogger: the audit Logger in use. Entries go through its own
// BatchWriter into the table audit_logs (inserted by position, 22 columns);
// the log and cost queries read it back. Values reach SQL only as bound
// parameters; the only text spliced in comes from fixed lists (sensitivity
// names, the three group columns) or is a decimal integer.
//
// Thread-safety: safe for concurrent use. Inserts run on the writer's
// thread; queries run on the logger's own worker threads, never on the
// caller's I/O thread. The connection pool is shared by both.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auditlog/auditlog.h"
#include "internal/auditlog/batch_writer.h"

namespace ostrane::platform::clickhouse {
class Pool;
}
namespace ostrane::platform::worker {
class Pool;
}
namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::auditlog {

// The schema of migrations/clickhouse/000001_audit_logs.sql, built into the
// binary for a service started away from the checkout.
extern const std::string_view kAuditLogsDDL;
inline constexpr std::string_view kAuditLogsDDLPath = "migrations/clickhouse/000001_audit_logs.sql";

class ClickHouseLogger final : public Logger, public Flusher {
 public:
  ClickHouseLogger(std::shared_ptr<platform::clickhouse::Pool> pool, platform::log::Logger& logger,
                   BatchWriter::Options writerOptions);
  ~ClickHouseLogger() override;  // stops the writer if it still runs

  // Executes each ";"-separated statement of the file in order; pieces that
  // are empty or begin with "--" are skipped.
  Error ApplyDDL(std::string_view path);
  // The same for DDL text (the built-in schema).
  Error ApplyDDLText(std::string_view text);

  void Log(AuditEntry entry) override { writer_.Log(std::move(entry)); }
  Task<Result<AuditResult>> Query(Context& ctx, AuditQuery q) override;
  Task<Result<CostResult>> QueryCosts(Context& ctx, CostQuery q) override;
  void Start() override { writer_.Start(); }
  void Stop() override { writer_.Stop(); }

  Error InsertBatch(Context& ctx, const std::vector<AuditEntry>& entries) override;

  // Blocking forms of the queries (worker threads, tests).
  using Deadline = std::optional<Context::Clock::time_point>;
  Result<AuditResult> QueryNow(const AuditQuery& q, Deadline deadline);
  Result<CostResult> QueryCostsNow(const CostQuery& q, Deadline deadline);

  BatchWriter& writer() { return writer_; }

 private:
  std::shared_ptr<platform::clickhouse::Pool> pool_;
  platform::log::Logger& logger_;
  std::unique_ptr<platform::worker::Pool> workers_;
  BatchWriter writer_;  // last: stopped before the rest goes away
};

// Parses the DSN, sizes the pool (maxConns > 0) and the connect time-out
// (dialTimeoutSec > 0), pings the server once, and builds the writer with
// the service's settings (10,000 entries, batches of 100, 1-second ticks);
// the writer is not started. Errors: "clickhouse: parse DSN: ...",
// "clickhouse: ping: ...".
Result<std::shared_ptr<ClickHouseLogger>> NewClickHouseLogger(std::string_view dsn,
                                                              int64_t maxConns,
                                                              int64_t dialTimeoutSec,
                                                              platform::log::Logger& logger);
// The same with other writer settings (benchmarks, tests).
Result<std::shared_ptr<ClickHouseLogger>> NewClickHouseLogger(std::string_view dsn,
                                                              int64_t maxConns,
                                                              int64_t dialTimeoutSec,
                                                              platform::log::Logger& logger,
                                                              BatchWriter::Options writerOptions);

// Names of the sensitivity levels whose rank is at least `level`'s; empty for
// a name outside the scale.
std::vector<std::string_view> SensitivityAtLeast(std::string_view level);

}  // namespace ostrane::auditlog
