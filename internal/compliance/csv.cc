/*
 * Builds the lines of the audit CSV by appending to a string the caller owns, so one buffer can
 * collect many records; text cells pass through the quoting rule in AppendCSVText, while numbers
 * and the final boolean are written bare.
 */
#include "internal/compliance/csv.h"

#include <cstdio>

#include "internal/auditlog/auditlog.h"
#include "platform/json/time.h"

namespace ostrane::compliance {

void AppendCSVText(std::string& out, std::string_view text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                         text[0] == '@' || text[0] == '\t' || text[0] == '\r');
  const bool quote = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(text);
    return;
  }
  out.push_back('"');
  // The apostrophe goes inside the quotes, so =A1&"x" becomes "'=A1&""x""".
  if (formula) {
    out.push_back('\'');
  }
  for (char c : text) {
    if (c == '"') {
      out.push_back('"');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

// Cells follow the column order of kCSVHeader, so a change here needs the same change there.
void AppendCSVRecord(std::string& out, const auditlog::AuditEntry& e) {
  auto text = [&](std::string_view s) {
    AppendCSVText(out, s);
    out.push_back(',');
  };
  auto integer = [&](int64_t v) {
    out.append(std::to_string(v));
    out.push_back(',');
  };
  text(e.RequestID);
  text(platform::json::FormatRFC3339Seconds(e.Timestamp));
  text(e.UserID);
  text(e.TenantID);
  text(e.Provider);
  text(e.ModelRequested);
  text(e.ModelUsed);
  text(e.Department);
  text(e.UserRole);
  text(e.SensitivityLevel);
  integer(e.TokenInput);
  integer(e.TokenOutput);
  integer(e.TokenTotal);
  char cost[64];
  std::snprintf(cost, sizeof(cost), "%.6f,", e.CostUSD);
  out.append(cost);
  integer(e.LatencyMs);
  text(e.Status);
  text(e.ErrorType);
  integer(e.PIIEntityCount);
  // The last cell ends the line itself instead of adding a comma.
  out.append(e.Stream ? "true\n" : "false\n");
}

}  // namespace ostrane::compliance
