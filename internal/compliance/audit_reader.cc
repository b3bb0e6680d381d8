#include "internal/compliance/audit_reader.h"

#include <utility>

namespace ostrane::compliance {

using auditlog::AuditEntry;
using auditlog::TimePoint;

namespace {

TimePoint FloorSecond(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

AuditReader::AuditReader(auditlog::Logger& audit, auditlog::AuditQuery q)
    : audit_(audit), q_(std::move(q)), cursor_(q_.EndTime) {
  q_.Limit = kPageSize;
  q_.Offset = 0;
}

auditlog::Task<Result<std::vector<AuditEntry>>> AuditReader::Next(Context& ctx) {
  while (!done_) {
    if (in_second_) {
      auditlog::AuditQuery q = q_;
      q.StartTime = second_;
      q.EndTime = second_;
      q.Offset = second_offset_;
      auto page = co_await audit_.Query(ctx, q);
      if (!page.ok()) {
        co_return page.error();
      }
      const bool last = static_cast<int64_t>(page->Data.size()) < kPageSize;
      second_offset_ += static_cast<int64_t>(page->Data.size());
      std::vector<AuditEntry> out;
      out.reserve(page->Data.size());
      for (auto& e : page->Data) {
        if (second_seen_.insert(e.RequestID).second) {
          out.push_back(std::move(e));
        }
      }
      if (last) {
        in_second_ = false;
        second_seen_.clear();
        // Everything from the second before on. A bound before the query's
        // own start simply finds nothing.
        cursor_ = second_ - std::chrono::seconds(1);
        if (q_.StartTime != TimePoint() && cursor_ < FloorSecond(q_.StartTime)) {
          done_ = true;
        }
      }
      if (!out.empty()) {
        co_return out;
      }
      continue;
    }
    auditlog::AuditQuery q = q_;
    q.EndTime = cursor_;
    auto page = co_await audit_.Query(ctx, q);
    if (!page.ok()) {
      co_return page.error();
    }
    std::vector<AuditEntry>& rows = page->Data;
    if (static_cast<int64_t>(rows.size()) < kPageSize) {
      // A short page holds everything that is left.
      done_ = true;
      co_return std::move(rows);
    }
    // Every record newer than the page's oldest second is in the page; that
    // second itself is read on its own next.
    second_ = FloorSecond(rows.back().Timestamp);
    for (const auto& e : rows) {
      if (FloorSecond(e.Timestamp) < second_) {
        second_ = FloorSecond(e.Timestamp);
      }
    }
    in_second_ = true;
    second_offset_ = 0;
    std::vector<AuditEntry> out;
    out.reserve(rows.size());
    for (auto& e : rows) {
      if (FloorSecond(e.Timestamp) > second_) {
        out.push_back(std::move(e));
      }
    }
    if (!out.empty()) {
      co_return out;
    }
  }
  co_return std::vector<AuditEntry>{};
}

}  // namespace ostrane::compliance
