/*
 * Turns register requests into checked values and register entries into JSON, and scores the AI
 * Act questionnaire. A create or update body goes through DecodeEntryRequest, which rejects wrong
 * types but accepts absent keys, and then needs validateEntry to catch the missing fields. A
 * classification body becomes a map of answers that ScoreRisk reduces to a level, whose French
 * label RiskLabel finds. Nothing here keeps state between calls, and the label tables are
 * read-only.
 */
#include "internal/compliance/entry.h"

#include <boost/json.hpp>

#include "platform/json/decode.h"
#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::compliance {

namespace json = platform::json;

const LabelTable LegalBasisLabels = {{
    {"consent", "Consentement (Art. 6.1.a)"},
    {"contract", "Exécution d'un contrat (Art. 6.1.b)"},
    {"legal_obligation", "Obligation légale (Art. 6.1.c)"},
    {"vital_interests", "Intérêts vitaux (Art. 6.1.d)"},
    {"public_task", "Mission d'intérêt public (Art. 6.1.e)"},
    {"legitimate_interest", "Intérêt légitime (Art. 6.1.f)"},
}};

// The keys equal the kRisk constants, so each level ScoreRisk returns has a label; a new level
// needs a row here and a larger RiskTable.
const RiskTable RiskLabels = {{
    {"minimal", "Risque minimal"},
    {"limited", "Risque limité"},
    {"high", "Haut risque"},
    {"forbidden", "Interdit"},
}};

const std::array<std::pair<std::string_view, std::string_view>, 5> AiActQuestions = {{
    {"q1",
     "Le système prend-il des décisions autonomes affectant des droits légaux ou des situations "
     "similaires des personnes ?"},
    {"q2", "Implique-t-il une identification biométrique ou une reconnaissance des émotions ?"},
    {"q3", "Est-il utilisé dans des décisions critiques (médical, justice, emploi, crédit) ?"},
    {"q4", "Traite-t-il des catégories spéciales de données (santé, biométrie, origine raciale) ?"},
    {"q5",
     "La transparence sur l'utilisation de l'IA est-elle indispensable au consentement éclairé ?"},
}};

namespace {

// Scans in order for an exact, case-sensitive match. The returned view points into a string
// literal, so it stays valid for the whole run; an unknown key such as "custom" gives an empty
// view.
template <class Table>
std::string_view Lookup(const Table& table, std::string_view key) {
  for (const auto& [k, label] : table) {
    if (k == key) {
      return label;
    }
  }
  return {};
}

// An empty list is written as [], not null.
void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) {
    w.String(s);
  }
  w.EndArray();
}

}  // namespace

std::string_view LegalBasisLabel(std::string_view key) { return Lookup(LegalBasisLabels, key); }
std::string_view RiskLabel(std::string_view level) { return Lookup(RiskLabels, level); }

void WriteEntryJSON(json::Writer& w, const ProcessingEntry& e) {
  w.BeginObject()
      .Field("id", e.ID)
      .Field("tenant_id", e.TenantID)
      .Field("use_case_name", e.UseCaseName)
      .Field("legal_basis", e.LegalBasis)
      .Field("purpose", e.Purpose);
  w.Key("data_categories");
  WriteStrings(w, e.DataCategories);
  w.Key("recipients");
  WriteStrings(w, e.Recipients);
  w.Key("processors");
  WriteStrings(w, e.Processors);
  w.Field("retention_period", e.RetentionPeriod)
      .Field("security_measures", e.SecurityMeasures)
      .Field("controller_name", e.ControllerName)
      .Field("risk_level", e.RiskLevel);
  if (!e.AiActAnswers.empty()) {
    // std::map iterates in byte order of its keys, as map-shaped JSON wants.
    w.Key("ai_act_answers").BeginObject();
    for (const auto& [k, v] : e.AiActAnswers) {
      w.FieldBool(k, v);
    }
    w.EndObject();
  }
  w.FieldBool("is_active", e.IsActive)
      .Field("created_at", json::FormatRFC3339(e.CreatedAt))
      .Field("updated_at", json::FormatRFC3339(e.UpdatedAt))
      .EndObject();
}

// Stops at the first field that fails to decode, in the order below. Absent keys are no error: {}
// gives a request with every field empty, which validateEntry then refuses.
Result<entryRequest> DecodeEntryRequest(std::string_view body) {
  auto obj = json::ParseBody(body);
  if (!obj.ok()) {
    return obj.error();
  }
  entryRequest r;
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "use_case_name", &r.use_case_name));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "legal_basis", &r.legal_basis));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "purpose", &r.purpose));
  OSTRANE_RETURN_IF_ERROR(json::GetStrings(*obj, "data_categories", &r.data_categories));
  OSTRANE_RETURN_IF_ERROR(json::GetStrings(*obj, "recipients", &r.recipients));
  OSTRANE_RETURN_IF_ERROR(json::GetStrings(*obj, "processors", &r.processors));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "retention_period", &r.retention_period));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "security_measures", &r.security_measures));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*obj, "controller_name", &r.controller_name));
  return r;
}

// Only emptiness is checked, so legal_basis may be a key outside LegalBasisLabels. The lists,
// security_measures and controller_name are optional. A default Error means success.
Error validateEntry(const entryRequest& req) {
  if (req.use_case_name.empty()) {
    return Error("use_case_name is required");
  }
  if (req.legal_basis.empty()) {
    return Error("legal_basis is required");
  }
  if (req.purpose.empty()) {
    return Error("purpose is required");
  }
  if (req.retention_period.empty()) {
    return Error("retention_period is required");
  }
  return Error();
}

Result<std::map<std::string, bool>> DecodeClassifyRequest(std::string_view body) {
  auto obj = json::ParseBody(body);
  if (!obj.ok()) {
    return obj.error();
  }
  // A missing or null "answers" is accepted and gives an empty map, hence the null check below.
  const boost::json::object* answers = nullptr;
  OSTRANE_RETURN_IF_ERROR(json::GetObject(*obj, "answers", &answers));
  std::map<std::string, bool> out;
  if (answers != nullptr) {
    for (const auto& kv : *answers) {
      // The decoder is given the full path, such as answers.q1, not the bare key.
      std::string field = "answers." + std::string(kv.key());
      bool v = false;
      OSTRANE_RETURN_IF_ERROR(json::DecodeBool(kv.value(), field, &v));
      out[std::string(kv.key())] = v;
    }
  }
  return out;
}

// False answers count for nothing, so five false answers score minimal just as an empty map does.
// The test for exactly five must come before the one for three or more, which would otherwise
// claim it.
std::string_view ScoreRisk(const std::map<std::string, bool>& answers) {
  int count = 0;
  for (const auto& [key, yes] : answers) {
    count += yes ? 1 : 0;
  }
  // Exactly five: the five prohibited-practice questions of the
  // questionnaire. Any other count of three or more reads as high.
  if (count == 5) {
    return kRiskForbidden;
  }
  if (count >= 3) {
    return kRiskHigh;
  }
  if (count >= 1) {
    return kRiskLimited;
  }
  return kRiskMinimal;
}

}  // namespace ostrane::compliance
