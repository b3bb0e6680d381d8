#include "internal/compliance/audit_reader.h"

#include <utility>

#include "platform/json/writer.h"

namespace ostrane::compliance {

using auditlog::AuditEntry;
using auditlog::TimePoint;

namespace {

TimePoint FloorSecond(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// The whole record: request IDs come from callers and may repeat.
std::string RecordKey(const AuditEntry& e) {
  platform::json::Writer w;
  auditlog::WriteAuditEntryJSON(w, e);
  return w.str();
}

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
        if (second_seen_.insert(RecordKey(e)).second) {
          out.push_back(std::move(e));
        }
      }
      pass_added_ = pass_added_ || !out.empty();
      if (last && static_cast<int64_t>(second_seen_.size()) < second_offset_) {
        // The pass counted more records than it returned distinct ones: the
        // order changed between its pages and some were skipped. Read the
        // second again while that brings records not seen yet; when it no
        // longer does (the store orders the same way every time), the
        // answer would be incomplete, which is an error, not a shorter list.
        stale_passes_ = pass_added_ ? 0 : stale_passes_ + 1;
        if (++second_passes_ >= kMaxSecondPasses || stale_passes_ >= kStalePasses) {
          co_return Error("audit records of one second could not all be read: " +
                          std::to_string(second_seen_.size()) + " of " +
                          std::to_string(second_offset_));
        }
        second_offset_ = 0;
        pass_added_ = false;
        if (!out.empty()) {
          co_return out;
        }
        continue;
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
    second_passes_ = 0;
    stale_passes_ = 0;
    pass_added_ = false;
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
