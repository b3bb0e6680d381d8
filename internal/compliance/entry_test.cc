/*
 * Checks the register's scoring, decoding, validation, JSON output and label lookups through the
 * functions of entry.h, with no database or server. The scoring and request tests walk tables of
 * named cases, and the name is printed on failure so the broken row can be found. The JSON test
 * compares exact text, so a change of key order breaks it.
 */
#include "internal/compliance/entry.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace ostrane::compliance {
namespace {

// The cases cover every count from 0 to 7 true answers, so each threshold is tested on both sides.
// Unknown keys count like q1 to q5: x alone gives limited.
TEST(ScoreRiskTest, CountsTrueAnswersWhateverTheirKeys) {
  struct Case {
    const char* name;
    std::map<std::string, bool> answers;
    std::string_view want;
  } cases[] = {
      {"none", {}, "minimal"},
      {"five false",
       {{"q1", false}, {"q2", false}, {"q3", false}, {"q4", false}, {"q5", false}},
       "minimal"},
      {"q1 q3",
       {{"q1", true}, {"q2", false}, {"q3", true}, {"q4", false}, {"q5", false}},
       "limited"},
      {"unknown key", {{"x", true}}, "limited"},
      {"q1 q2 q3", {{"q1", true}, {"q2", true}, {"q3", true}}, "high"},
      {"four", {{"q1", true}, {"q2", true}, {"q3", true}, {"q4", true}}, "high"},
      {"all five",
       {{"q1", true}, {"q2", true}, {"q3", true}, {"q4", true}, {"q5", true}},
       "forbidden"},
      // Forbidden is exactly five; a sixth true answer under any key is high.
      {"six",
       {{"q1", true}, {"q2", true}, {"q3", true}, {"q4", true}, {"q5", true}, {"x", true}},
       "high"},
      {"seven",
       {{"q1", true},
        {"q2", true},
        {"q3", true},
        {"q4", true},
        {"q5", true},
        {"x", true},
        {"y", true}},
       "high"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScoreRisk(c.answers), c.want) << c.name;
  }
}

// Each row expects a decode error, a validation error or success. Where several fields are
// missing, the expected text also fixes the order of the checks: with both purpose and
// retention_period absent, purpose is named.
TEST(EntryRequestTest, DecodeAndValidate) {
  struct Case {
    const char* name;
    std::string body;
    std::string decode_error;  // prefix; empty when it decodes
    std::string invalid;       // validation text; empty when valid
  } cases[] = {
      {"complete",
       R"({"use_case_name":"a","legal_basis":"custom","purpose":"p","retention_period":"1 an",)"
       R"("data_categories":["x"],"id":"ignored","risk_level":"high","is_active":false})",
       "", ""},
      {"empty object", "{}", "", "use_case_name is required"},
      {"no legal basis", R"({"use_case_name":"a"})", "", "legal_basis is required"},
      {"no purpose nor retention", R"({"use_case_name":"a","legal_basis":"consent"})", "",
       "purpose is required"},
      {"no retention", R"({"use_case_name":"a","legal_basis":"consent","purpose":"p"})", "",
       "retention_period is required"},
      {"null list",
       R"({"use_case_name":"a","legal_basis":"c","purpose":"p","retention_period":"r","recipients":null})",
       "", ""},
      {"not JSON", "{", "unexpected EOF", ""},
      {"empty body", "", "EOF", ""},
      {"array", "[]", "expected object", ""},
      {"list of numbers", R"({"processors":[1]})", "field \"processors\"", ""},
      {"number for a name", R"({"use_case_name":3})", "field \"use_case_name\"", ""},
  };
  for (const auto& c : cases) {
    auto req = DecodeEntryRequest(c.body);
    if (!c.decode_error.empty()) {
      ASSERT_FALSE(req.ok()) << c.name;
      // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
      // rest of the message free.
      EXPECT_EQ(req.error().message().rfind(c.decode_error, 0), 0u)
          << c.name << ": " << req.error().message();
      // No request was decoded, so there is nothing to validate.
      continue;
    }
    ASSERT_TRUE(req.ok()) << c.name << ": " << req.error().message();
    Error err = validateEntry(*req);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.invalid) << c.name;
  }
}

TEST(ClassifyRequestTest, Decode) {
  auto ok = DecodeClassifyRequest(R"({"answers":{"q1":true,"x":false},"other":1})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(ok->at("q1"));
  // All three forms mean no answers, which ScoreRisk rates as minimal.
  for (const char* empty : {"{}", R"({"answers":null})", R"({"answers":{}})"}) {
    auto r = DecodeClassifyRequest(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }
  // Values are not coerced: the string "yes" is no bool, and a list is no object of answers.
  EXPECT_FALSE(DecodeClassifyRequest(R"({"answers":{"q1":"yes"}})").ok());
  EXPECT_FALSE(DecodeClassifyRequest(R"({"answers":[true]})").ok());
}

// Unset strings and lists stay in the output as "" and [], while an empty AiActAnswers drops its
// key. The default time points are the epoch, which gives the 1970 dates.
TEST(EntryJSONTest, KeysAndEmptyValues) {
  ProcessingEntry e;
  e.ID = "id1";
  e.TenantID = "t";
  e.UseCaseName = "<cas & usage>";
  e.IsActive = true;
  platform::json::Writer w;
  WriteEntryJSON(w, e);
  EXPECT_EQ(
      w.str(),
      R"({"id":"id1","tenant_id":"t","use_case_name":"\u003ccas \u0026 usage\u003e",)"
      R"("legal_basis":"","purpose":"","data_categories":[],"recipients":[],"processors":[],)"
      R"("retention_period":"","security_measures":"","controller_name":"","risk_level":"",)"
      R"("is_active":true,"created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");
  // Given as q2, q1 to show that the output is sorted by key.
  e.AiActAnswers = {{"q2", true}, {"q1", false}};
  // Empties the writer so that the search below sees only the second entry.
  w.Clear();
  WriteEntryJSON(w, e);
  EXPECT_NE(w.str().find(R"("risk_level":"","ai_act_answers":{"q1":false,"q2":true},"is_active")"),
            std::string::npos)
      << w.str();
}

TEST(LabelsTest, Lookups) {
  EXPECT_EQ(LegalBasisLabel("contract"), "Exécution d'un contrat (Art. 6.1.b)");
  EXPECT_EQ(LegalBasisLabel("custom"), "");
  EXPECT_EQ(RiskLabel("limited"), "Risque limité");
  EXPECT_EQ(RiskLabel(""), "");
  EXPECT_EQ(AiActQuestions[1].first, "q2");
}

}  // namespace
}  // namespace ostrane::compliance
