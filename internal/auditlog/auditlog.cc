/*
 * Turns audit records and query results into JSON with fixed key names and order. The Write
 * functions add one value to a writer the caller owns, and the result writers call the record
 * writers for their elements. The Append functions run the same code on a writer of their own and
 * add the text to a string.
 */
#include "internal/auditlog/auditlog.h"

#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::auditlog {

namespace json = platform::json;

// Keys are listed by hand in the struct's declaration order, so a field added to AuditEntry
// appears in the output only once it is added here too.
void WriteAuditEntryJSON(json::Writer& w, const AuditEntry& e) {
  w.BeginObject()
      .Field("RequestID", e.RequestID)
      .Field("TenantID", e.TenantID)
      .Field("UserID", e.UserID)
      .Field("Timestamp", json::FormatRFC3339(e.Timestamp))
      .Field("ModelRequested", e.ModelRequested)
      .Field("ModelUsed", e.ModelUsed)
      .Field("Provider", e.Provider)
      .Field("Department", e.Department)
      .Field("UserRole", e.UserRole)
      .Field("PromptHash", e.PromptHash)
      .Field("ResponseHash", e.ResponseHash)
      .Field("PromptAnonymized", e.PromptAnonymized)
      .Field("SensitivityLevel", e.SensitivityLevel)
      .FieldInt("TokenInput", e.TokenInput)
      .FieldInt("TokenOutput", e.TokenOutput)
      .FieldInt("TokenTotal", e.TokenTotal)
      .FieldDouble("CostUSD", e.CostUSD)
      .FieldInt("LatencyMs", e.LatencyMs)
      .Field("Status", e.Status)
      .Field("ErrorType", e.ErrorType)
      .FieldInt("PIIEntityCount", e.PIIEntityCount)
      .FieldBool("Stream", e.Stream)
      .EndObject();
}

void WriteCostSummaryJSON(json::Writer& w, const CostSummary& s) {
  w.BeginObject()
      .Field("Key", s.Key)
      .FieldInt("TotalTokens", s.TotalTokens)
      .FieldDouble("TotalCostUSD", s.TotalCostUSD)
      .FieldInt("RequestCount", s.RequestCount)
      .EndObject();
}

// Key leaves the writer waiting for a value, so both branches must supply exactly one: null for an
// empty list, otherwise the array.
void WriteAuditResultJSON(json::Writer& w, const AuditResult& r) {
  w.BeginObject().Key("Data");
  if (r.Data.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AuditEntry& e : r.Data) {
      WriteAuditEntryJSON(w, e);
    }
    w.EndArray();
  }
  // Total is written as given, not counted from Data.
  w.FieldInt("Total", r.Total).EndObject();
}

void WriteCostResultJSON(json::Writer& w, const CostResult& r) {
  w.BeginObject().Key("Data");
  if (r.Data.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const CostSummary& s : r.Data) {
      WriteCostSummaryJSON(w, s);
    }
    w.EndArray();
  }
  w.EndObject();
}

// Text already in out is kept; the new object goes after it.
void AppendAuditEntryJSON(std::string& out, const AuditEntry& e) {
  json::Writer w;
  WriteAuditEntryJSON(w, e);
  out.append(w.str());
}

void AppendAuditResultJSON(std::string& out, const AuditResult& r) {
  json::Writer w;
  WriteAuditResultJSON(w, r);
  out.append(w.str());
}

void AppendCostResultJSON(std::string& out, const CostResult& r) {
  json::Writer w;
  WriteCostResultJSON(w, r);
  out.append(w.str());
}

}  // namespace ostrane::auditlog
