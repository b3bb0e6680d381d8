/*
 * Renders the Article 30 register, the AI Act report and the DPIA from fixture entries, then reads
 * the finished PDFs back as text or as word boxes and compares them with the expected wording and
 * layout. The clock comes from a ReportContext built by At(Jan5()), and the suite's set-up pins
 * the time zone, so printed dates do not depend on the machine. ExpectInOrder checks the sequence
 * of headings and values, while Words and LineCentre give the positions that the layout tests
 * measure. A few tests skip the reports and call the helpers for dates, truncation and drawing
 * directly.
 */
#include "internal/compliance/reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "internal/compliance/testing.h"
#include "platform/pdf/testing.h"

namespace ostrane::compliance {
namespace {

using platform::pdf::PDFPageCount;
using platform::pdf::PDFRawText;
using platform::pdf::PDFText;
using platform::pdf::RunOnPDF;

// 2026-01-05 09:30 in the local zone of the test (TZ is pinned below).
std::chrono::system_clock::time_point Jan5() {
  // The empty braces zero the fields not set below, seconds among them, so mktime reads no
  // indeterminate values.
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 give January 2026.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  // -1 lets mktime work out from the zone whether summer time applies.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so this must run after SetUpTestSuite has set TZ;
  // called from a static initialiser it would use the machine's own zone.
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// Only the clock is fixed; the other settings of the context keep their defaults. The writer
// failure test starts from this and then changes the font path.
ReportContext At(std::chrono::system_clock::time_point t) {
  ReportContext rc;
  rc.now = t;
  return rc;
}

// With OSTRANE_REPORT_DUMP set to a directory, the documents are kept there
// to be looked at.
void Dump(const std::string& name, const std::string& pdf) {
  // With the variable unset nothing is written. The directory is not created here, and the result
  // of the write does not affect the test.
  if (const char* dir = std::getenv("OSTRANE_REPORT_DUMP")) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << pdf;
  }
}

// The zone is set once, before the first test of the suite, because TZ belongs to the whole
// process and the rendering threads of a later test read it too.
class ReportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 1 replaces a TZ inherited from the environment. tzset then makes the C library take up
    // the new zone, which functions such as localtime_r need not do by themselves.
    setenv("TZ", "Europe/Paris", 1);
    tzset();
  }
};

// Every line must appear in the text, in this order.
void ExpectInOrder(const std::string& text, std::initializer_list<std::string_view> lines) {
  // Offset just behind the last match. Searching from here means a string listed twice must also
  // occur twice. Matches are substrings, so a listed piece need not fill its printed line.
  size_t at = 0;
  for (std::string_view l : lines) {
    size_t p = text.find(l, at);
    // A missing string does not stop the loop: the offset stays behind the last match, so the
    // strings after it are still checked and reported in the same run.
    EXPECT_NE(p, std::string::npos) << "missing after offset " << at << ": " << l << "\n" << text;
    if (p != std::string::npos) {
      at = p + l.size();
    }
  }
}

void ExpectValidPDF(const std::string& pdf) {
  // qpdf exits with 0 only when it finds neither errors nor warnings, so a file that readers would
  // merely repair fails here as well.
  auto check = RunOnPDF(pdf, "qpdf --check");
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(ReportsTest, Article30ForTheFixtureRegister) {
  auto entries = FixtureRegister();
  std::string pdf;
  ASSERT_TRUE(GenerateArticle30(entries, "Mon Entreprise", pdf, At(Jan5())).ok());
  Dump("article30.pdf", pdf);
  ExpectValidPDF(pdf);
  const int pages = PDFPageCount(pdf);
  // An ASSERT, because the checks below read page 2 and expect the body to follow the cover.
  ASSERT_GE(pages, 3);
  // The expected total is taken from the document itself, so a longer text does not break the
  // test: with 3 pages the footers must read "Page 1/3" and "Page 2/3".
  const std::string nb = "/" + std::to_string(pages);
  ExpectInOrder(PDFText(pdf, 1, 1),
                {"Registre des Activités de Traitement",
                 "Conformément à l'Article 30 du Règlement (UE) 2016/679 (RGPD)",
                 "Organisation : Mon Entreprise", "Date de génération : 05 janvier 2026 à 09:30",
                 "⚠ DOCUMENT CONFIDENTIEL", "Généré par Ostrane IA · 05/01/2026 · Page 1" + nb});
  EXPECT_NE(PDFText(pdf, 2, 2).find("Page 2" + nb), std::string::npos);
  const std::string text = PDFRawText(pdf);
  // Table cells hold shortened text. The categories cell keeps 32 characters of the joined list
  // and adds three dots: "identité, " is 10 characters and "parcours professionnel" 22. The
  // retention period is expected in full.
  ExpectInOrder(text,
                {
                    "1. Identification du Responsable de Traitement",
                    "Organisation:",
                    "Mon Entreprise",
                    "Plateforme IA:",
                    "Ostrane IA — Proxy IA multi-fournisseurs",
                    "DPO / Contact:",
                    "dpo@monentreprise.fr",
                    "Cadre réglementaire:",
                    "RGPD (UE) 2016/679, Loi Informatique et Libertés",
                    "2. Activités de Traitement",
                    "Cas d'usage",
                    "Finalité",
                    "Base légale",
                    "Catégories de données",
                    "Tri des candidatures",
                    // 35 characters and "..." for a long purpose.
                    "Présélection des candidatures reçue...",
                    "Intérêt légitime (Art. 6.1.f)",
                    "identité, parcours professionnel...",
                    "Assistant de rédaction",
                    "Aide à la rédaction de courriels",
                    "Exécution d'un contrat (Art. 6.1.b)",
                    "Reconnaissance des émotions en entretien",
                    "custom",
                    "3. Destinataires et Sous-Traitants (Fournisseurs LLM)",
                    "4. Durées de Conservation",
                    "Durée de conservation",
                    "24 mois après la fin du recrutement",
                    "Architecture Ostrane IA : journaux chauds 90 jours (ClickHouse), archives",
                    "5. Mesures de Sécurité Techniques et Organisationnelles",
                    "✓",
                    "Chiffrement AES-256-GCM des prompts avant stockage",
                    "Séparation logique multi-locataires (Row-Level Security PostgreSQL)",
                    "6. Droits des Personnes Concernées",
                    "Art. 15",
                    "Droit d'accès — Endpoint GET /v1/admin/compliance/gdpr/access/{user_id}",
                    "Art. 22",
                });
  // Each name of processors and recipients once, with its note.
  for (std::string_view name :
       {"OpenAI (GPT-4o)", "Anthropic (Claude)", "Service client", "Mistral AI (Mistral Large)",
        "Direction des ressources humaines"}) {
    const std::string line =
        "• " + std::string(name) + " — fournisseur LLM (sous-traitant au sens de l'Art. 28 RGPD)";
    // The GPT-4o processor belongs to two fixture entries, so finding no second match from first +
    // 1 shows that repeated names are merged. If the first search fails, first + 1 wraps to 0 and
    // the second search repeats it, so only the first expectation reports the failure.
    auto first = text.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << line;
  }
  // No literal {nb} may be left in the text; the page total has to stand in its place.
  EXPECT_EQ(text.find("{nb}"), std::string::npos);
}

TEST_F(ReportsTest, Article30WithoutEntries) {
  std::string pdf;
  // An empty organisation name is replaced by the word "Organisation", which is why the cover line
  // expected below shows it twice.
  ASSERT_TRUE(GenerateArticle30({}, "", pdf, At(Jan5())).ok());
  const std::string text = PDFText(pdf);
  // With no entry to name a processor, the section on recipients still lists two default
  // suppliers, in this order.
  ExpectInOrder(text, {"Organisation : Organisation", "2. Activités de Traitement",
                       "Aucun traitement enregistré.", "Anthropic (Claude) — fournisseur LLM",
                       "OpenAI (GPT-4o) — fournisseur LLM", "4. Durées de Conservation",
                       "Architecture Ostrane IA", "5. Mesures"});
  // The retention table is left out, header included, when it would have no rows; the section
  // title and the paragraph on the architecture stay.
  EXPECT_EQ(text.find("Durée de conservation"), std::string::npos);
  // The contact's domain is derived from the organisation's name, so the replacement name has to
  // reach it as well.
  EXPECT_NE(text.find("dpo@organisation.fr"), std::string::npos);
}

TEST_F(ReportsTest, Article30CutsOnCharactersNotBytes) {
  // TruncateChars takes a limit and a number of characters to keep. Text up to the limit is
  // unchanged; longer text becomes the kept part plus three dots. With 38 and 35, 38 letters pass
  // untouched and 39 become 35 + 3 = 38, so the result still fits the limit.
  struct Case {
    std::string purpose;
    std::string want;
  } cases[] = {
      {std::string(38, 'a'), std::string(38, 'a')},
      {std::string(39, 'a'), std::string(35, 'a') + "..."},
      // 39 characters, every one of them two bytes long.
      {[] {
         // These 39 characters take 78 bytes in UTF-8. A cut after 35 bytes would keep 17
         // characters and half of the 18th, leaving invalid text.
         std::string s;
         for (int i = 0; i < 39; ++i) s += "é";
         return s;
       }(),
       [] {
         // The expected result is 35 whole characters, 70 bytes, before the dots.
         std::string s;
         for (int i = 0; i < 35; ++i) s += "é";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateChars(c.purpose, 38, 35), c.want);
  }
  // The same boundary for the narrower pair of limits: 35 characters pass, 36 become 32 + 3.
  EXPECT_EQ(TruncateChars(std::string(35, 'c'), 35, 32), std::string(35, 'c'));
  EXPECT_EQ(TruncateChars(std::string(36, 'c'), 35, 32), std::string(32, 'c') + "...");
}

TEST_F(ReportsTest, AiActForTheFixtureRegister) {
  auto entries = FixtureRegister();
  // A copy of the minimal-risk entry with a level the report does not know. Its detail block must
  // show the same label as an entry without any level.
  ProcessingEntry odd = entries[1];
  odd.UseCaseName = "Niveau inconnu";
  odd.RiskLevel = "extreme";
  entries.push_back(odd);
  ProcessingEntry none = entries[1];
  none.UseCaseName = "Pas encore classé";
  none.RiskLevel = "";
  // Without answers the entry stands for a questionnaire that nobody has filled in, unlike its
  // source, where every answer is false.
  none.AiActAnswers.clear();
  entries.push_back(none);
  std::string pdf;
  ASSERT_TRUE(GenerateAiActReport(entries, "Mon Entreprise", pdf, At(Jan5())).ok());
  Dump("aiact.pdf", pdf);
  ExpectValidPDF(pdf);
  const int pages = PDFPageCount(pdf);
  ASSERT_GE(pages, 3);
  EXPECT_NE(PDFText(pdf, 2, 2).find("Page 2/" + std::to_string(pages)), std::string::npos);
  const std::string text = PDFRawText(pdf);
  // The criteria expected under an entry are the ones answered true in the fixture: q1, q3 and q4
  // for the first entry, q2 and q5 for the chatbot. The "1" matches the first digit 1 after
  // "Interdit"; exact counts are left to AiActSummaryCounts.
  ExpectInOrder(text,
                {
                    "Rapport de Classification AI Act",
                    "Conformément au Règlement (UE) 2024/1689 sur l'Intelligence Artificielle",
                    "Synthèse de la Classification",
                    "Niveau de risque",
                    "Nb systèmes",
                    "Obligations réglementaires",
                    "Interdit",
                    "1",
                    "INTERDIT — blocage automatique requis",
                    "Haut risque",
                    "DPIA obligatoire · supervision humaine · journalisation renforcée",
                    "Risque limité",
                    "Obligation de transparence (Art. 50) · mention IA requise",
                    "Risque minimal",
                    "Journalisation standard uniquement",
                    "Non classifié",
                    "Non classifié — questionnaire à compléter",
                    "Détail par Système IA",
                    "Tri des candidatures",
                    "Niveau : Haut risque",
                    "Base légale : Intérêt légitime (Art. 6.1.f)",
                    "Finalité:",
                    "Données traitées:",
                    "Durée conservation:",
                    "Critères AI Act :",
                    "• Le système prend-il des décisions autonomes",
                    "• Est-il utilisé dans des décisions critiques",
                    "• Traite-t-il des catégories spéciales",
                    "Chatbot du service client",
                    "• Implique-t-il une identification biométrique",
                    "• La transparence sur l'utilisation de l'IA",
                    "Reconnaissance des émotions en entretien",
                    "Niveau : Interdit",
                    "Niveau inconnu",
                    "Niveau : Non classifié",
                    "Pas encore classé",
                    "Note Réglementaire",
                    "le 1er août 2024",
                    "\"Interdits\" ne peuvent être mis en service",
                });
  // The custom legal basis has no label: nothing after the colon.
  auto block = text.find("Reconnaissance des émotions en entretien", text.find("Détail"));
  // Starting at this entry's name, itself searched behind the "Détail" heading, skips the legal
  // bases of the entries printed before it.
  auto basis = text.find("Base légale :", block);
  // substr throws when its start is npos, so the test has to stop here if the label is missing.
  ASSERT_NE(basis, std::string::npos);
  // Comparing the whole rest of the line, not just its beginning, is what shows that nothing
  // follows the colon.
  EXPECT_EQ(text.substr(basis, text.find('\n', basis) - basis), "Base légale :");
  // All false answers (the drafting assistant) print no criteria block.
  auto drafting = text.find("Assistant de rédaction", text.find("Détail"));
  // The chatbot comes next in the register and does print criteria, so the slice must end at its
  // name or its block would be found instead.
  auto next = text.find("Chatbot du service client", drafting);
  EXPECT_EQ(text.substr(drafting, next - drafting).find("Critères"), std::string::npos);
}

// The summary counts per level, read off the summary table's lines.
TEST_F(ReportsTest, AiActSummaryCounts) {
  // auto copies the entry; a reference into the temporary register would dangle once this
  // statement ends.
  auto base = FixtureRegister()[1];
  // The register ends up with four entries: two without a level, one high and one with an unknown
  // level. The counts below therefore add up to 3, not 4.
  std::vector<ProcessingEntry> entries(3, base);
  entries[0].RiskLevel = "";
  entries[1].RiskLevel = "";
  entries[2].RiskLevel = "high";
  entries.push_back(base);
  entries.back().RiskLevel = "unknown";  // counted nowhere
  std::string pdf;
  ASSERT_TRUE(GenerateAiActReport(entries, "", pdf, At(Jan5())).ok());
  // The summary table stands on the page after the cover. Reading that page alone keeps the
  // cover's text out of the searches.
  const std::string page = PDFText(pdf, 2, 2);
  // Collects the digits between a row's first cell and its obligation text, which is the count
  // column. A missing cell or obligation gives "?", which equals no expected count. Digits are
  // joined, so a count of 12 would come back as "12".
  auto count_on = [&](std::string_view first_cell, std::string_view duty) {
    auto p = page.find(first_cell);
    auto e = page.find(duty, p);
    if (p == std::string::npos || e == std::string::npos) return std::string("?");
    std::string mid = page.substr(p + first_cell.size(), e - p - first_cell.size());
    std::string digits;
    for (char c : mid) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return digits;
  };
  // The search is case-sensitive, so "Interdit" finds the first cell and "INTERDIT" the obligation
  // in the same row.
  EXPECT_EQ(count_on("Interdit", "INTERDIT"), "0");
  EXPECT_EQ(count_on("Haut risque", "DPIA obligatoire"), "1");
  EXPECT_EQ(count_on("Risque limité", "Obligation de transparence"), "0");
  EXPECT_EQ(count_on("Risque minimal", "Journalisation standard"), "0");
  // Both texts of this row begin with the same words. The dash in the second argument makes the
  // search pass over the first cell, where it starts, and stop at the obligation.
  EXPECT_EQ(count_on("Non classifié", "Non classifié —"), "2");

  std::string empty;
  // An empty register is no error: the heading of the details goes, the closing note stays.
  ASSERT_TRUE(GenerateAiActReport({}, "", empty, At(Jan5())).ok());
  const std::string text = PDFText(empty);
  EXPECT_EQ(text.find("Détail par Système IA"), std::string::npos);
  EXPECT_NE(text.find("Note Réglementaire"), std::string::npos);
}

TEST_F(ReportsTest, DPIAForOneEntry) {
  auto entry = FixtureRegister()[0];
  std::string pdf;
  ASSERT_TRUE(GenerateDPIA("Mon Entreprise", pdf, entry, At(Jan5())).ok());
  Dump("dpia.pdf", pdf);
  ExpectValidPDF(pdf);
  const int pages = PDFPageCount(pdf);
  ASSERT_GE(pages, 3);
  EXPECT_NE(PDFText(pdf, 2, 2).find("Page 2/" + std::to_string(pages)), std::string::npos);
  const std::string text = PDFRawText(pdf);
  // The purpose is printed in full here, down to its last clause, whereas the Article 30 table
  // cuts it. Some strings stop in mid-sentence because a line break in the extracted text would
  // not match a space.
  ExpectInOrder(text, {
                          "Analyse d'Impact relative à la Protection des Données",
                          "Data Protection Impact Assessment (DPIA) — Article 35 RGPD",
                          "1. Description du Traitement",
                          "Cas d'usage:",
                          "Tri des candidatures",
                          "Finalité:",
                          "Présélection des candidatures",
                          "qui reste toujours humaine — jamais",
                          "Base légale:",
                          "Intérêt légitime (Art. 6.1.f)",
                          "Catégories de données:",
                          "identité, parcours professionnel, coordonnées, diplômes",
                          "Sous-traitants LLM:",
                          "Classification AI Act:",
                          "Haut risque",
                          "2. Nécessité et Proportionnalité",
                          "conforme à l'Art. 5(1)(c) RGPD",
                          "3. Évaluation des Risques",
                          "Probabilité",
                          "Mesure d'atténuation",
                          "Accès non autorisé aux données",
                          "Très faible",
                          "politique de rétention définie (24 mois",
                          "4. Mesures d'Atténuation Implémentées",
                          "Mesures spécifiques:",
                          "Pseudonymisation automatique des PII (regex + NER + validation LLM)",
                          "Journaux d'audit immuables avec conservation 24 mois après la fin du",
                          "Contrats de sous-traitance (DPA) avec chaque fournisseur LLM",
                          "5. Risque Résiduel et Conclusion",
                          "mis en œuvre",
                          "6. Approbation",
                          "Responsable de traitement",
                          "Délégué à la Protection des Données",
                          "Signature : ________________________",
                          "Date : ____/____/________",
                      });
}

TEST_F(ReportsTest, DPIAOfAnUnclassifiedEntryWithoutMeasures) {
  auto entry = FixtureRegister()[1];
  // Together with the fixture's missing recipients, these changes leave the entry with no value to
  // show for its level, legal basis, recipients and own measures.
  entry.RiskLevel = "";
  entry.SecurityMeasures = "";
  entry.LegalBasis = "custom";
  std::string pdf;
  ASSERT_TRUE(GenerateDPIA("", pdf, entry, At(Jan5())).ok());
  const std::string text = PDFText(pdf);
  // Returns the text from a label to the end of its line, so a dash further down the page cannot
  // satisfy the check. A missing label gives "?", which contains no dash and fails the
  // expectation.
  auto line_of = [&](std::string_view label) {
    auto p = text.find(label);
    if (p == std::string::npos) return std::string("?");
    auto e = text.find('\n', p);
    return text.substr(p, e - p);
  };
  // The DPIA marks a missing value with an em dash, also for the custom legal basis, where the AI
  // Act report leaves the place after the colon blank.
  EXPECT_NE(line_of("Classification AI Act:").find("—"), std::string::npos);
  EXPECT_NE(line_of("Base légale:").find("—"), std::string::npos);
  EXPECT_NE(line_of("Destinataires:").find("—"), std::string::npos);
  // Empty measures remove the label as well, instead of showing it with a dash.
  EXPECT_EQ(text.find("Mesures spécifiques"), std::string::npos);
  // The entry's retention period is quoted in brackets inside a sentence on risks.
  EXPECT_NE(text.find("(12 mois)"), std::string::npos);
  size_t checks = 0;
  // Stepping on by one byte is enough: the tick takes three bytes in UTF-8, and a match cannot
  // begin at one of its continuation bytes.
  for (size_t p = text.find("✓"); p != std::string::npos; p = text.find("✓", p + 1)) ++checks;
  EXPECT_EQ(checks, 6u);
}

TEST_F(ReportsTest, CoverNamesTheMonthOfTheDay) {
  // Goes through the twelve months so that each name, accents included, is compared once. The
  // minute 5 also shows that minutes are padded to two digits.
  for (int month = 0; month < 12; ++month) {
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = month;
    tm.tm_mday = 15;
    tm.tm_hour = 18;
    tm.tm_min = 5;
    // Here -1 matters: Paris is on summer time on the 15th from April to October, and a 0 would
    // make 18:05 come out as 19:05 in those months.
    tm.tm_isdst = -1;
    auto t = std::chrono::system_clock::from_time_t(mktime(&tm));
    static const char* kWant[] = {"janvier",   "février", "mars",     "avril",
                                  "mai",       "juin",    "juillet",  "août",
                                  "septembre", "octobre", "novembre", "décembre"};
    EXPECT_EQ(FrenchDateTime(t), "15 " + std::string(kWant[month]) + " 2026 à 18:05");
  }
  // Day and month are below 10, so both formats must add a leading zero; the day comes first in
  // one and the year in the other.
  EXPECT_EQ(SlashDate(Jan5()), "05/01/2026");
  EXPECT_EQ(IsoDate(Jan5()), "2026-01-05");
}

// x0 and x1 are the left and right edges and y0 is the top. The bottom edge is not kept because no
// check uses it.
struct Word {
  double x0, y0, x1;
  std::string text;
};

// Words with their boxes (points from the top-left corner), from pdftotext -bbox.
std::vector<Word> Words(const std::string& pdf, int page) {
  // Giving the same number to -f and -l limits the output to one page, and the final dash sends it
  // to standard output.
  std::string out = RunOnPDF(pdf, "pdftotext -q -bbox -f " + std::to_string(page) + " -l " +
                                      std::to_string(page) + " {} -")
                        .output;
  std::vector<Word> words;
  // The space in the pattern keeps it from matching closing tags, so each step lands on the start
  // of one word element.
  for (size_t p = out.find("<word "); p != std::string::npos; p = out.find("<word ", p + 1)) {
    auto attr = [&](const char* name) {
      // Looks for name=" from the current element on and skips the name plus two characters; atof
      // then stops by itself at the closing quote.
      size_t a = out.find(std::string(name) + "=\"", p);
      return std::atof(out.c_str() + a + std::strlen(name) + 2);
    };
    // The text is taken as it stands between the tags, so XML entities in it are not decoded.
    size_t gt = out.find('>', p);
    size_t end = out.find("</word>", gt);
    words.push_back({attr("xMin"), attr("yMin"), attr("xMax"), out.substr(gt + 1, end - gt - 1)});
  }
  return words;
}

// The horizontal centre of the line that starts with `first` and ends with `last`.
double LineCentre(const std::vector<Word>& words, std::string_view first, std::string_view last) {
  // Tries each occurrence of the first word as the start of a line, since the same word may appear
  // elsewhere on the page. Starting j at i also allows a line of one word.
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].text != first) continue;
    // Words belong to one line while their tops differ by less than 3 points. Exact equality would
    // be too strict where a line mixes fonts, as the one with the warning sign does.
    for (size_t j = i; j < words.size() && std::abs(words[j].y0 - words[i].y0) < 3; ++j) {
      if (words[j].text == last) return (words[i].x0 + words[j].x1) / 2;
    }
  }
  // No centre can be negative, so -1 fails the comparison in the caller when the line is missing.
  return -1;
}

TEST_F(ReportsTest, PrimitivesLayout) {
  namespace pdf = platform::pdf;
  // The cover's centred lines are centred on their printed width, the
  // warning sign from the embedded font included.
  std::string doc;
  // The accented name has more bytes than characters, so a width measured per byte would push its
  // line off the centre.
  ASSERT_TRUE(GenerateArticle30({}, "Société Générale", doc, At(Jan5())).ok());
  const auto cover = Words(doc, 1);
  // Width of an A4 page in points: 210 mm × 72 / 25.4 = 595.276.
  const double middle = 595.276 / 2;
  for (auto [first, last] :
       {std::pair<std::string_view, std::string_view>{"Registre", "Traitement"},
        {"Conformément", "(RGPD)"},
        {"Organisation", "Générale"},
        {"Date", "09:30"},
        {"⚠", "CONFIDENTIEL"},
        {"Généré", "1/2"}}) {
    EXPECT_NEAR(LineCentre(cover, first, last), middle, 1.0) << first;
  }

  // A label/value line: the label column is 55 mm, a long value wraps in the
  // column to its right and the next label starts below its last line; an
  // empty value shows an em dash.
  auto d = newPDF({});
  d->AddPage();
  // Taken after AddPage, which puts the cursor at the top of the page's content; the later
  // positions are measured from here.
  const double y0 = d->GetY();
  // Each run of 40 letters has no place to break and fills a line of the column, so the value
  // needs four lines of 6 mm, 24 mm in all.
  labelValue(*d, "Finalité",
             std::string(40, 'x') + " " + std::string(40, 'y') + " " + std::string(40, 'z') + " " +
                 std::string(40, 'w'));
  const double y1 = d->GetY();
  EXPECT_GT(y1 - y0, 6.5);
  // Rounds the height to the nearest multiple of 6 and requires that to be the height itself: 24 /
  // 6 + 0.5 = 4.5, cut to 4, times 6 is 24. A height of 25 would give 24 and fail.
  EXPECT_EQ(static_cast<int>((y1 - y0) / 6 + 0.5) * 6.0, y1 - y0);
  labelValue(*d, "Vide", "");
  // An empty value still takes one line of 6 mm, so the rows below keep their distance.
  EXPECT_EQ(d->GetY(), y1 + 6);
  EXPECT_EQ(d->GetX(), 20);
  // A table row: framed cells of 6 mm, back to the left margin.
  const std::string_view texts[] = {"un texte bien plus long que la colonne", "b"};
  const double widths[] = {20, 30};
  // The first text is wider than its 20 mm cell, yet the row must stay one line high. Without the
  // return to the margin, x would be 20 + 20 + 30 = 70 afterwards.
  tableRow(*d, texts, widths, true);
  EXPECT_EQ(d->GetY(), y1 + 12);
  EXPECT_EQ(d->GetX(), 20);
  auto out = d->Output();
  ASSERT_TRUE(out.ok());
  const auto words = Words(*out, 1);
  // The document measures in millimetres and the word boxes in points: 76 × 72 / 25.4 is about
  // 215.4.
  const double column = (20 + 55 + 1) * 72 / 25.4;  // value column plus the cell padding
  int value_lines = 0;
  for (const auto& w : words) {
    // Picks out the four runs of letters. The length has to be tested too, since a shorter word
    // made only of these letters would also pass the first condition.
    if (w.text.find_first_not_of("xyzw") == std::string::npos && w.text.size() == 40) {
      EXPECT_NEAR(w.x0, column, 0.5) << w.text;
      ++value_lines;
    }
    // The colon is added by labelValue. The label's top may not lie above the end of the wrapped
    // value, with half a millimetre of tolerance.
    if (w.text == "Vide:") {
      EXPECT_GT(w.y0, (y1 - 0.5) * 72 / 25.4);
    }
  }
  // All four runs begin at the left edge of the column, which means that each one starts a line of
  // its own.
  EXPECT_EQ(value_lines, 4);
  bool dash = false;
  for (const auto& w : words) dash = dash || (w.text == "—" && std::abs(w.x0 - column) < 0.5);
  EXPECT_TRUE(dash);
}

// Every title fits its cover band: the DPIA's, too long for 22 pt, is set
// smaller instead of running past both edges of the page; the others keep
// their size.
TEST_F(ReportsTest, CoverTitlesStayInsideTheBand) {
  const auto entry = FixtureRegister()[0];
  std::string article30, dpia;
  ASSERT_TRUE(GenerateArticle30({}, "Org", article30, At(Jan5())).ok());
  ASSERT_TRUE(GenerateDPIA("Org", dpia, entry, At(Jan5())).ok());
  // The margins of 20 mm on either side of a 210 mm page, in points: about 56.7 and 538.6.
  const double left = 20 * 72 / 25.4, right = 190 * 72 / 25.4;
  // The tuple holds references to the two documents, so they are not copied; both outlive the
  // loop.
  for (const auto& [doc, first, last] :
       {std::tuple<const std::string&, std::string_view, std::string_view>{article30, "Registre",
                                                                           "Traitement"},
        {dpia, "Analyse", "Données"}}) {
    SCOPED_TRACE(std::string(first));
    const auto words = Words(doc, 1);
    double x0 = -1, x1 = -1;
    for (const auto& w : words) {
      if (w.text == first) {
        x0 = w.x0;
      }
      // x1 is taken once, from the first closing word after the opening one, so a repeat further
      // down the cover does not change it.
      if (w.text == last && x0 >= 0 && x1 < 0) {
        x1 = w.x1;
      }
    }
    // -1 means that the word was not found; the comparisons below would be pointless then.
    ASSERT_GE(x0, 0);
    ASSERT_GE(x1, 0);
    EXPECT_GE(x0, left);
    EXPECT_LE(x1, right);
    EXPECT_NEAR((x0 + x1) / 2, 595.276 / 2, 1.0);
    // Measures the title in a fresh document in bold 22 pt and converts millimetres to points. The
    // DPIA's title is exempt because it is set smaller.
    if (first == "Registre") {  // a title that fits keeps 22 pt
      auto d = newPDF({});
      d->AddPage();
      d->SetFont(platform::pdf::Style::kBold, 22);
      EXPECT_NEAR(x1 - x0, d->StringWidth("Registre des Activités de Traitement") * 72 / 25.4, 1.0);
    }
  }
}

// Reports render on a pool of threads: documents built at the same time do
// not disturb each other.
TEST_F(ReportsTest, ConcurrentRenderingGivesTheSameDocuments) {
  const auto entries = FixtureRegister();
  // The fixed time is what makes a comparison byte by byte possible, since the date is printed in
  // each report.
  const ReportContext rc = At(Jan5());
  std::string want;
  ASSERT_TRUE(GenerateAiActReport(entries, "Mon Entreprise", want, rc).ok());
  // Sized before the threads start, so the vector does not move its strings while they are being
  // written; each thread has its own.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value because the loop goes on changing it. The result is dropped: a failed
    // run shows up below as a string that differs from the expected one.
    threads.emplace_back(
        [&, i] { (void)GenerateAiActReport(entries, "Mon Entreprise", got[i], rc); });
  }
  // The strings may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g, want);
  }
}

TEST_F(ReportsTest, WriterFailureIsReportedAsPdfOutput) {
  ReportContext rc = At(Jan5());
  // A font file that does not exist makes the writer fail, while the entries and the clock remain
  // valid.
  rc.pdf.unicode_font = "/nonexistent/DejaVuSans.ttf";
  std::string pdf;
  Error err = GenerateArticle30(FixtureRegister(), "", pdf, rc);
  ASSERT_FALSE(err.ok());
  // rfind with position 0 can match only at the very beginning, so this tests the prefix.
  EXPECT_EQ(err.message().rfind("pdf output: ", 0), 0u) << err.message();
  // A failed report leaves the caller's string empty instead of handing back part of a document.
  EXPECT_TRUE(pdf.empty());
}

}  // namespace
}  // namespace ostrane::compliance
