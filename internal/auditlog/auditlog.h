#pragma once
// The audit log: one AuditEntry per chat completion that reached dispatch,
// the filters and results used to read the log back, and the two interfaces
// behind it. A Logger queues entries without waiting for storage and answers
// the log and cost queries; a Flusher is what actually inserts a batch.
//
// Consumers hold a std::shared_ptr<Logger> that is null when audit logging is
// disabled, and check for that before every use.
//
// Thread-safety: implementations of both interfaces are safe for concurrent
// use. The records are plain values.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::json {
class Writer;
}

namespace ostrane::auditlog {

using platform::http::Task;
using TimePoint = std::chrono::system_clock::time_point;

// One audited request. The field order is the column order of the store.
struct AuditEntry {
  std::string RequestID;
  std::string TenantID;
  std::string UserID;
  TimePoint Timestamp;  // when the request started
  std::string ModelRequested;
  std::string ModelUsed;  // the answer's model; the requested one without an answer
  std::string Provider;   // the provider that answered, else the inferred one
  std::string Department;
  std::string UserRole;
  std::string PromptHash;        // SHA-256 hex of the prompt as received
  std::string ResponseHash;      // SHA-256 hex of the answer's text; empty without one
  std::string PromptAnonymized;  // the encrypted prompt; empty when encryption is off
  std::string SensitivityLevel;  // "none", "low", "medium", "high" or "critical"
  int64_t TokenInput = 0;
  int64_t TokenOutput = 0;
  int64_t TokenTotal = 0;
  double CostUSD = 0;
  int64_t LatencyMs = 0;
  std::string Status;     // "ok" or "error"
  std::string ErrorType;  // empty on success
  int64_t PIIEntityCount = 0;
  bool Stream = false;
};

// Filters for reading the log. A zero time point means unbounded.
struct AuditQuery {
  std::string TenantID;        // always applied
  std::string UserID;          // empty = all users
  TimePoint StartTime;         // at or after
  TimePoint EndTime;           // at or before
  std::string Provider;        // empty = all providers
  std::string MinSensitivity;  // this level and above; empty or unknown = no filter
  int64_t Limit = 0;           // page size; the store caps it
  int64_t Offset = 0;
};

// One page of entries. Total is the number of entries in Data (not the count
// of all matching rows). An empty Data is written as JSON null.
struct AuditResult {
  std::vector<AuditEntry> Data;
  int64_t Total = 0;
};

// GroupBy: "provider", "model" or "department"; anything else groups by
// provider.
struct CostQuery {
  std::string TenantID;
  TimePoint StartTime;  // zero = unbounded
  TimePoint EndTime;    // zero = unbounded
  std::string GroupBy;
};

struct CostSummary {
  std::string Key;  // the group value
  int64_t TotalTokens = 0;
  double TotalCostUSD = 0;
  int64_t RequestCount = 0;
};

// Summaries sorted by Key in byte order. An empty Data is written as null.
struct CostResult {
  std::vector<CostSummary> Data;
};

// Abstract audit logger.
class Logger {
 public:
  virtual ~Logger() = default;

  // Accepts one entry; never blocks and never fails (a full queue drops the
  // entry with a warning). Safe to call from any thread.
  virtual void Log(AuditEntry entry) = 0;
  // One page of the tenant's entries, newest first.
  virtual Task<Result<AuditResult>> Query(Context& ctx, AuditQuery q) = 0;
  // The tenant's tokens, cost and request count per group.
  virtual Task<Result<CostResult>> QueryCosts(Context& ctx, CostQuery q) = 0;
  // Begins background writing. Called once.
  virtual void Start() = 0;
  // Stops background writing after writing what is pending; returns when
  // done. Called once, after Start.
  virtual void Stop() = 0;
};

// Inserts a batch of entries. Blocking: called from the writer's own thread,
// never from an I/O thread.
class Flusher {
 public:
  virtual ~Flusher() = default;

  // Writes the whole list or reports why not. `ctx` carries the deadline.
  virtual Error InsertBatch(Context& ctx, const std::vector<AuditEntry>& entries) = 0;
};

// JSON forms, with the field names as keys in declaration order; Timestamp
// as RFC 3339 (fraction only when non-zero).
void WriteAuditEntryJSON(platform::json::Writer& w, const AuditEntry& e);
void WriteCostSummaryJSON(platform::json::Writer& w, const CostSummary& s);
// {"Data":[...]|null,"Total":n} as the next value of `w`.
void WriteAuditResultJSON(platform::json::Writer& w, const AuditResult& r);
// {"Data":[...]|null} as the next value of `w`.
void WriteCostResultJSON(platform::json::Writer& w, const CostResult& r);

// The same objects appended to `out`, without a final line feed.
void AppendAuditEntryJSON(std::string& out, const AuditEntry& e);
void AppendAuditResultJSON(std::string& out, const AuditResult& r);
void AppendCostResultJSON(std::string& out, const CostResult& r);

}  // namespace ostrane::auditlog
