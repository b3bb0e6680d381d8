#pragma once
// CSV lines of the audit export (RFC 4180), one record per line.
//
// Text cells that a spreadsheet would read as a formula (first character
// "=", "+", "-", "@", a tab or a carriage return) are written as text: a
// leading apostrophe, inside double quotes. Other text cells are quoted only
// when they hold a comma, a double quote, a carriage return or a line feed;
// inner double quotes are doubled.

#include <string>
#include <string_view>

namespace ostrane::auditlog {
struct AuditEntry;
}

namespace ostrane::compliance {

inline constexpr std::string_view kCSVHeader =
    "request_id,timestamp,user_id,tenant_id,provider,model_requested,model_used,department,"
    "user_role,sensitivity_level,token_input,token_output,token_total,cost_usd,latency_ms,status,"
    "error_type,pii_entity_count,stream\n";

// Appends one text cell.
void AppendCSVText(std::string& out, std::string_view text);
// Appends the record's line, with its final line feed.
void AppendCSVRecord(std::string& out, const auditlog::AuditEntry& e);

}  // namespace ostrane::compliance
