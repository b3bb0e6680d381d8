#pragma once
// Reads every audit record that matches a query, newest first, one page of
// the audit store at a time.
//
// The store orders by timestamp alone (whole seconds), so records of the
// same second come back in no fixed order and plain offset paging could
// repeat some and skip others where a page boundary cuts through a second.
// The reader pages by time instead: from each full page it keeps the
// records newer than the page's oldest second (all of them are in it), then
// reads that second on its own, and goes on from the second before. Only a
// second holding more records than one page is read with offsets, and its
// repeats are dropped by request ID.
//
// Thread-safety: one reader per request.

#include <set>
#include <string>
#include <vector>

#include "internal/auditlog/auditlog.h"

namespace ostrane::compliance {

class AuditReader {
 public:
  // The store's largest page.
  static constexpr int64_t kPageSize = 200;

  // `q`'s Limit and Offset are ignored; its filters are kept.
  AuditReader(auditlog::Logger& audit, auditlog::AuditQuery q);

  // The next records in order; an empty list once everything was read.
  auditlog::Task<Result<std::vector<auditlog::AuditEntry>>> Next(Context& ctx);

 private:
  auditlog::Logger& audit_;
  auditlog::AuditQuery q_;
  auditlog::TimePoint cursor_;  // upper bound of the next page; zero = open
  bool done_ = false;
  // Reading one second on its own.
  bool in_second_ = false;
  auditlog::TimePoint second_;
  int64_t second_offset_ = 0;
  std::set<std::string> second_seen_;
};

}  // namespace ostrane::compliance
