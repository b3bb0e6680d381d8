/*
 * Compares the JSON forms of audit entries and results with exact text, because readers of the log
 * depend on key names, order and number format. The tests go through the Append functions, which
 * also exercises the writers beneath them.
 */
#include "internal/auditlog/auditlog.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrane::auditlog {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns Unix seconds into a TimePoint; callers add milliseconds when they need a fraction.
TimePoint At(int64_t unix_seconds) { return TimePoint(seconds(unix_seconds)); }

TEST(AuditJSON, EntryHasEveryFieldInOrder) {
  AuditEntry e;
  e.RequestID = "r1";
  e.TenantID = "t1";
  e.UserID = "u1";
  e.Timestamp = At(1767605400) + milliseconds(123);  // 2026-01-05T09:30:00.123Z
  e.ModelRequested = "gpt-4o-mini";
  e.ModelUsed = "gpt-4o-mini-2024-07-18";
  e.Provider = "openai";
  e.Department = "R&D";
  e.UserRole = "user";
  e.PromptHash = "ph";
  e.ResponseHash = "rh";
  e.PromptAnonymized = "enc";
  e.SensitivityLevel = "high";
  e.TokenInput = 10;
  e.TokenOutput = 20;
  e.TokenTotal = 30;
  e.CostUSD = 0.0003;
  e.LatencyMs = 42;
  e.Status = "ok";
  e.ErrorType = "";
  e.PIIEntityCount = 2;
  e.Stream = true;
  std::string out;
  AppendAuditEntryJSON(out, e);
  EXPECT_EQ(out,
            R"({"RequestID":"r1","TenantID":"t1","UserID":"u1",)"
            R"("Timestamp":"2026-01-05T09:30:00.123Z","ModelRequested":"gpt-4o-mini",)"
            R"("ModelUsed":"gpt-4o-mini-2024-07-18","Provider":"openai",)"
            R"("Department":"R\u0026D","UserRole":"user","PromptHash":"ph",)"
            R"("ResponseHash":"rh","PromptAnonymized":"enc","SensitivityLevel":"high",)"
            R"("TokenInput":10,"TokenOutput":20,"TokenTotal":30,"CostUSD":0.0003,)"
            R"("LatencyMs":42,"Status":"ok","ErrorType":"","PIIEntityCount":2,"Stream":true})");
}

TEST(AuditJSON, WholeSecondsHaveNoFraction) {
  AuditEntry e;
  e.Timestamp = At(1767605400);
  std::string out;
  AppendAuditEntryJSON(out, e);
  // The Z directly after the seconds shows that no ".000" is written.
  EXPECT_NE(out.find(R"("Timestamp":"2026-01-05T09:30:00Z")"), std::string::npos) << out;
}

TEST(AuditJSON, EmptyResultsHaveNullData) {
  std::string logs;
  AppendAuditResultJSON(logs, AuditResult{});
  EXPECT_EQ(logs, R"({"Data":null,"Total":0})");
  std::string costs;
  AppendCostResultJSON(costs, CostResult{});
  EXPECT_EQ(costs, R"({"Data":null})");
}

TEST(AuditJSON, CostResultListsSummaries) {
  CostResult r;
  // Filled by position: key, tokens, cost, request count.
  r.Data.push_back({"anthropic", 3, 0.00075, 1});
  r.Data.push_back({"openai", 2000, 0.0003, 2});
  std::string out;
  AppendCostResultJSON(out, r);
  EXPECT_EQ(
      out,
      R"({"Data":[{"Key":"anthropic","TotalTokens":3,"TotalCostUSD":0.00075,"RequestCount":1},)"
      R"({"Key":"openai","TotalTokens":2000,"TotalCostUSD":0.0003,"RequestCount":2}]})");
}

TEST(AuditJSON, ResultListsEntries) {
  AuditResult r;
  r.Data.resize(2);
  r.Data[0].RequestID = "a";
  r.Data[1].RequestID = "b";
  // Set by hand because the writer does not derive it from Data.
  r.Total = 2;
  std::string out;
  AppendAuditResultJSON(out, r);
  // Default entries are long, so only the start, the seam between the two entries and the end are
  // checked.
  EXPECT_EQ(out.rfind(R"({"Data":[{"RequestID":"a",)", 0), 0u) << out;
  EXPECT_NE(out.find(R"(},{"RequestID":"b",)"), std::string::npos) << out;
  // The expected tail }],"Total":2} is 13 characters long.
  EXPECT_EQ(out.substr(out.size() - 13), R"(}],"Total":2})");
}

}  // namespace
}  // namespace ostrane::auditlog
