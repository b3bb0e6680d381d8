#pragma once
// The register of processing activities: its entry record and JSON form, the
// French label tables of the reports, request bodies and their checks, and
// the AI Act questionnaire with its scoring.
//
// Thread-safety: the tables are constant; the functions are stateless.

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace ostrane::platform::json {
class Writer;
}

namespace ostrane::compliance {

struct ProcessingEntry {
  std::string ID;
  std::string TenantID;
  std::string UseCaseName;
  std::string LegalBasis;
  std::string Purpose;
  std::vector<std::string> DataCategories;
  std::vector<std::string> Recipients;
  std::vector<std::string> Processors;
  std::string RetentionPeriod;
  std::string SecurityMeasures;
  std::string ControllerName;
  std::string RiskLevel;
  // Empty: not classified (left out of the JSON, NULL in the table).
  std::map<std::string, bool> AiActAnswers;
  bool IsActive = false;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};

// The entry as the next JSON value of `w`, with its snake_case keys.
void WriteEntryJSON(platform::json::Writer& w, const ProcessingEntry& e);

// Body of creation and update; unknown keys are ignored.
struct entryRequest {
  std::string use_case_name;
  std::string legal_basis;
  std::string purpose;
  std::vector<std::string> data_categories;
  std::vector<std::string> recipients;
  std::vector<std::string> processors;
  std::string retention_period;
  std::string security_measures;
  std::string controller_name;
};

// Decodes the body; the error text follows "invalid JSON: ".
Result<entryRequest> DecodeEntryRequest(std::string_view body);
// The first missing required field, in the order of the form.
Error validateEntry(const entryRequest& req);

// Body of classification: {"answers": {key: bool, ...}}.
Result<std::map<std::string, bool>> DecodeClassifyRequest(std::string_view body);

using LabelTable = std::array<std::pair<std::string_view, std::string_view>, 6>;
using RiskTable = std::array<std::pair<std::string_view, std::string_view>, 4>;

extern const LabelTable LegalBasisLabels;
extern const RiskTable RiskLabels;

// The label of `key`, or empty when the table has none.
std::string_view LegalBasisLabel(std::string_view key);
std::string_view RiskLabel(std::string_view level);

// The questionnaire, in order q1..q5.
extern const std::array<std::pair<std::string_view, std::string_view>, 5> AiActQuestions;

inline constexpr std::string_view kRiskMinimal = "minimal";
inline constexpr std::string_view kRiskLimited = "limited";
inline constexpr std::string_view kRiskHigh = "high";
inline constexpr std::string_view kRiskForbidden = "forbidden";

// Risk level from the number of true answers, whatever their keys:
// 0 minimal, 1-2 limited, 3-4 high, exactly 5 forbidden, 6 or more high.
std::string_view ScoreRisk(const std::map<std::string, bool>& answers);

}  // namespace ostrane::compliance
