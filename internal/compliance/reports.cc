/*
 * Lays out register entries as PDF reports, mixing entry fields with fixed French text. Each
 * generator substitutes a default for an empty organisation name, gets a document from
 * BeginReport, appends its sections and hands the result to Deliver, which fills the caller's
 * string. Drawing runs forward from the current position, so the order of calls is the order on
 * the page. Font and fill colour are state of the document and stay in force until changed, so
 * they must be set before the cells that depend on them.
 */
#include "internal/compliance/reports.h"

#include <map>
#include <set>

namespace ostrane::compliance {

namespace pdf = platform::pdf;
using pdf::Align;
using pdf::Next;
using pdf::Style;

namespace {

// The separator goes before every item but the first, so an empty list gives an empty string and a
// single item stands alone.
std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += list[i];
  }
  return out;
}

// Lower case for ASCII and the accented capitals of Latin-1 (and Œ).
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      // ASCII capitals lie 32 below their small letters: 'A' is 65 and 'a' is 97.
      out.push_back(static_cast<char>(c + 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      // U+00C0..U+00DE except U+00D7 (multiplication sign) are capitals.
      out.push_back(static_cast<char>(c));
      // In UTF-8 these letters share the lead byte C3 and differ by 0x20 in the second byte: É is
      // C3 89 and é is C3 A9. The bound 0x9E leaves out ß (C3 9F), which is already a small
      // letter.
      out.push_back(static_cast<char>(d >= 0x80 && d <= 0x9E && d != 0x97 ? d + 0x20 : d));
      // The second byte has been written with its lead, so step over it.
      ++i;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x92) {
      out += "\xC5\x93";  // Œ -> œ
      ++i;
    } else {
      // Everything else is copied byte by byte, including other multi-byte characters, whose bytes
      // are all 0x80 or above and so cannot be taken for ASCII capitals. A lead byte at the very
      // end of the input also lands here, as the checks above require a following byte.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Derives the contact from the organisation name by dropping spaces and lowering the case, so "Mon
// Entreprise" contributes "monentreprise". Accents are kept. The callers pass the name after its
// default is applied, so the middle part is not empty when no organisation was given.
std::string DPOContact(std::string_view organisation) {
  std::string compact;
  for (char c : organisation) {
    if (c != ' ') {
      compact.push_back(c);
    }
  }
  return "dpo@" + ToLower(compact) + ".fr";
}

// Lets callers write the cells and widths of a table row as braced lists. The spans point into
// those lists without copying, which holds because the lists live until the call returns. Texts
// and widths pair up by position, so both need the same number of items.
void Row(pdf::Document& doc, std::initializer_list<std::string_view> texts,
         std::initializer_list<double> widths, bool filled) {
  tableRow(doc, std::span<const std::string_view>(texts.begin(), texts.size()),
           std::span<const double>(widths.begin(), widths.size()), filled);
}

// A check-marked line of the fixed measures.
void CheckLine(pdf::Document& doc, std::string_view text) {
  // The font is set here so that a line looks the same whatever was drawn before it. MultiCell
  // lets a long measure wrap, while the mark keeps its own narrow cell.
  setFont(doc, Style::kRegular, 9, colBlack);
  doc.Cell(5, 6, "✓");
  doc.MultiCell(0, 6, text);
}

// Last step of each generator. On failure the error is passed on and the caller's string keeps its
// previous content; on success the finished bytes are moved in, replacing it.
Error Deliver(pdf::Document& doc, std::string& out) {
  auto bytes = FinishReport(doc);
  if (!bytes.ok()) {
    return bytes.error();
  }
  out = std::move(bytes).value();
  return Error();
}

}  // namespace

Colour riskColor(std::string_view level) {
  if (level == kRiskHigh) return colOrange;
  if (level == kRiskLimited) return colAmber;
  if (level == kRiskMinimal) return colGreen;
  if (level == kRiskForbidden) return colRed;
  // Reached by a level that equals none of the four constants, such as one not yet classified.
  return colGray;
}

// An empty register still gives a full document: section 2 prints a placeholder line, section 3
// falls back to built-in names and section 4 omits its table. The entries appear in the order
// given.
Error GenerateArticle30(const std::vector<ProcessingEntry>& entries, std::string_view organisation,
                        std::string& out, const ReportContext& rc) {
  // A view of either the caller's text or a literal, so nothing is copied and the caller's buffer
  // must last for the whole call.
  const std::string_view org = organisation.empty() ? "Organisation" : organisation;
  auto doc = BeginReport(rc, "Registre des Activités de Traitement",
                         "Conformément à l'Article 30 du Règlement (UE) 2016/679 (RGPD)", org);
  pdf::Document& d = *doc;

  sectionHeader(d, "1. Identification du Responsable de Traitement");
  d.Ln(2);
  labelValue(d, "Organisation", org);
  labelValue(d, "Plateforme IA", "Ostrane IA — Proxy IA multi-fournisseurs");
  labelValue(d, "DPO / Contact", DPOContact(org));
  labelValue(d, "Cadre réglementaire", "RGPD (UE) 2016/679, Loi Informatique et Libertés");

  sectionHeader(d, "2. Activités de Traitement");
  d.Ln(2);
  if (entries.empty()) {
    setFont(d, Style::kItalic, 9, colGray);
    d.Cell(0, 8, "Aucun traitement enregistré.", "", Next::kNewLine, Align::kLeft);
  } else {
    // The column widths add up to 165, as in the other tables of these reports. Widening one
    // column means narrowing another to keep the tables aligned.
    const auto widths = {55.0, 40.0, 30.0, 40.0};
    setFont(d, Style::kBold, 9, colBlack);
    Row(d, {"Cas d'usage", "Finalité", "Base légale", "Catégories de données"}, widths, true);
    // The flag flips after each row, so the first, third and fifth entries are shaded and those
    // between are plain.
    bool filled = true;
    for (const auto& e : entries) {
      // The header row was drawn in bold 9, so the data rows need their own font.
      setFont(d, Style::kRegular, 8, colBlack);
      // A code without a label is printed as stored, so the column does not go blank for it.
      std::string_view basis = LegalBasisLabel(e.LegalBasis);
      if (basis.empty()) {
        basis = e.LegalBasis;
      }
      const std::string purpose = TruncateChars(e.Purpose, 38, 35);
      const std::string categories = TruncateChars(Join(e.DataCategories), 35, 32);
      Row(d, {e.UseCaseName, purpose, basis, categories}, widths, filled);
      filled = !filled;
    }
  }

  sectionHeader(d, "3. Destinataires et Sous-Traitants (Fournisseurs LLM)");
  d.Ln(2);
  // The set merges processors and recipients of all entries, dropping duplicates and sorting by
  // byte value. Entries naming {A, B} and {B, C} give three bullets: A, B, C. Names must match
  // exactly to merge, so a difference in case gives two bullets.
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.insert(e.Processors.begin(), e.Processors.end());
    names.insert(e.Recipients.begin(), e.Recipients.end());
  }
  // Reached when there are no entries, and also when none of them names a processor or recipient.
  if (names.empty()) {
    names = {"OpenAI (GPT-4o)", "Anthropic (Claude)"};
  }
  for (const auto& name : names) {
    setFont(d, Style::kRegular, 9, colBlack);
    d.Cell(5, 6, "•");
    d.Cell(0, 6, name + " — fournisseur LLM (sous-traitant au sens de l'Art. 28 RGPD)", "",
           Next::kNewLine);
  }

  sectionHeader(d, "4. Durées de Conservation");
  d.Ln(2);
  // A table header without rows would be pointless, so the empty register gets just the note
  // below, whose periods are fixed text and do not come from the entries.
  if (!entries.empty()) {
    const auto widths = {85.0, 80.0};
    setFont(d, Style::kBold, 9, colBlack);
    Row(d, {"Cas d'usage", "Durée de conservation"}, widths, true);
    bool filled = true;
    for (const auto& e : entries) {
      setFont(d, Style::kRegular, 8, colBlack);
      Row(d, {e.UseCaseName, e.RetentionPeriod}, widths, filled);
      filled = !filled;
    }
  }
  d.Ln(3);
  setFont(d, Style::kItalic, 8, colGray);
  d.MultiCell(0, 5,
              "Architecture Ostrane IA : journaux chauds 90 jours (ClickHouse), archives tièdes 1 "
              "an, archives froides 5 ans (TTL automatique).");

  sectionHeader(d, "5. Mesures de Sécurité Techniques et Organisationnelles");
  d.Ln(2);
  // These lines are the same for every register. An entry's own SecurityMeasures text is printed
  // in its DPIA instead.
  for (std::string_view m : {
           "Chiffrement AES-256-GCM des prompts avant stockage",
           "Pseudonymisation automatique des données personnelles (PII) avant transmission aux LLM",
           "Contrôle d'accès RBAC (Admin, Manager, Utilisateur, Auditeur)",
           "Authentification forte via Keycloak (OIDC/SAML 2.0 / MFA)",
           "Journaux d'audit immuables (ClickHouse append-only, TTL uniquement)",
           "TLS 1.3 pour toutes les communications externes",
           "Circuit breaker pour la résilience des fournisseurs",
           "Séparation logique multi-locataires (Row-Level Security PostgreSQL)",
       }) {
    CheckLine(d, m);
  }

  sectionHeader(d, "6. Droits des Personnes Concernées");
  d.Ln(2);
  {
    const auto widths = {20.0, 145.0};
    setFont(d, Style::kBold, 9, colBlack);
    Row(d, {"Article", "Description"}, widths, true);
    // Article and description are literals with static storage, so the views in this table stay
    // valid for as long as the program runs.
    static constexpr std::pair<std::string_view, std::string_view> kRights[] = {
        {"Art. 15", "Droit d'accès — Endpoint GET /v1/admin/compliance/gdpr/access/{user_id}"},
        {"Art. 16", "Droit de rectification — via l'interface d'administration"},
        {"Art. 17",
         "Droit à l'effacement — Endpoint DELETE /v1/admin/compliance/gdpr/erase/{user_id}"},
        {"Art. 18", "Droit à la limitation — contact DPO"},
        {"Art. 20", "Droit à la portabilité — export JSON/CSV disponible"},
        {"Art. 21", "Droit d'opposition — contact DPO"},
        {"Art. 22",
         "Droit à ne pas faire l'objet d'une décision automatisée — supervision humaine "
         "obligatoire"},
    };
    bool filled = true;
    for (const auto& [article, text] : kRights) {
      setFont(d, Style::kRegular, 8, colBlack);
      Row(d, {article, text}, widths, filled);
      filled = !filled;
    }
  }
  return Deliver(d, out);
}

// The summary table is drawn even for an empty register, with zero in each row, whereas the detail
// section is left out. Both parts use riskColor, so a level has the same colour in the summary and
// in an entry's block.
Error GenerateAiActReport(const std::vector<ProcessingEntry>& entries,
                          std::string_view organisation, std::string& out,
                          const ReportContext& rc) {
  const std::string_view org = organisation.empty() ? "Organisation" : organisation;
  auto doc =
      BeginReport(rc, "Rapport de Classification AI Act",
                  "Conformément au Règlement (UE) 2024/1689 sur l'Intelligence Artificielle", org);
  pdf::Document& d = *doc;

  sectionHeader(d, "Synthèse de la Classification");
  d.Ln(2);
  // The empty key counts entries that have no level yet. Three entries with levels "high", "high"
  // and "" give high 2, unclassified 1 and zero for the rest.
  std::map<std::string, int> counts = {
      {"forbidden", 0}, {"high", 0}, {"limited", 0}, {"minimal", 0}, {"", 0}};
  for (const auto& e : entries) {
    ++counts[e.RiskLevel];
  }
  setFont(d, Style::kBold, 9, colBlack);
  Row(d, {"Niveau de risque", "Nb systèmes", "Obligations réglementaires"}, {50.0, 30.0, 85.0},
      true);
  // The first element is not printed: it is the key into counts and the input of riskColor, so it
  // has to match the stored level exactly. The other two are the label and the duty shown in the
  // row.
  static constexpr std::array<std::array<std::string_view, 3>, 5> kSummary = {{
      {"forbidden", "Interdit", "INTERDIT — blocage automatique requis"},
      {"high", "Haut risque", "DPIA obligatoire · supervision humaine · journalisation renforcée"},
      {"limited", "Risque limité", "Obligation de transparence (Art. 50) · mention IA requise"},
      {"minimal", "Risque minimal", "Journalisation standard uniquement"},
      {"", "Non classifié", "Non classifié — questionnaire à compléter"},
  }};
  // Drawn cell by cell and not through Row, because the label takes the colour of its level and
  // the count is centred. The widths 50, 30 and 85 must stay equal to those of the header row
  // above.
  for (size_t i = 0; i < kSummary.size(); ++i) {
    const auto& [level, label, duty] = kSummary[i];
    // Rows 0, 2 and 4 are shaded, rows 1 and 3 are white. The fill colour has to be set before the
    // cells that use it.
    const bool filled = i % 2 == 0;
    SetFill(d, filled ? colLightBg : colWhite);
    setFont(d, Style::kBold, 8, riskColor(level));
    d.Cell(50, 6, label, "1", Next::kRight, Align::kLeft, filled);
    setFont(d, Style::kRegular, 8, colBlack);
    d.Cell(30, 6, std::to_string(counts[std::string(level)]), "1", Next::kRight, Align::kCenter,
           filled);
    d.Cell(85, 6, duty, "1", Next::kNewLine, Align::kLeft, filled);
  }

  if (!entries.empty()) {
    sectionHeader(d, "Détail par Système IA");
    d.Ln(2);
    for (const auto& e : entries) {
      SetFill(d, colLightBg);
      setFont(d, Style::kBold, 10, colNavy);
      // The border letters name the sides to draw. This cell takes left, right and top, the two
      // cells below take left-bottom and right-bottom, and together they form one closed frame
      // around the entry's heading.
      d.Cell(0, 8, "  " + e.UseCaseName, "LRT", Next::kNewLine, Align::kLeft, true);
      std::string_view risk = RiskLabel(e.RiskLevel);
      setFont(d, Style::kBold, 9, riskColor(e.RiskLevel));
      d.Cell(40, 6, "  Niveau : " + std::string(risk.empty() ? "Non classifié" : risk), "LB",
             Next::kRight, Align::kLeft, true);
      setFont(d, Style::kRegular, 9, colBlack);
      d.Cell(0, 6, "  Base légale : " + std::string(LegalBasisLabel(e.LegalBasis)), "RB",
             Next::kNewLine, Align::kLeft, true);
      d.Ln(1);
      labelValue(d, "Finalité", e.Purpose);
      labelValue(d, "Données traitées", Join(e.DataCategories));
      labelValue(d, "Durée conservation", e.RetentionPeriod);
      std::vector<std::string_view> selected;
      // Walking the questions and not the answers prints the criteria in questionnaire order and
      // ignores stored keys that match no question. A missing answer counts the same as a false
      // one.
      for (const auto& [key, question] : AiActQuestions) {
        auto it = e.AiActAnswers.find(std::string(key));
        if (it != e.AiActAnswers.end() && it->second) {
          selected.push_back(question);
        }
      }
      // The heading is tied to the list, so an entry with no positive answer shows neither.
      if (!selected.empty()) {
        setFont(d, Style::kBold, 9, colGray);
        d.Cell(55, 6, "Critères AI Act :", "", Next::kNewLine);
        for (std::string_view q : selected) {
          setFont(d, Style::kRegular, 8, colBlack);
          d.MultiCell(0, 5, "  • " + std::string(q));
        }
      }
      d.Ln(4);
    }
  }

  sectionHeader(d, "Note Réglementaire");
  d.Ln(2);
  setFont(d, Style::kRegular, 9, colBlack);
  d.MultiCell(0, 6,
              "Ce rapport est généré conformément au Règlement (UE) 2024/1689 sur l'Intelligence "
              "Artificielle (AI Act), entré en vigueur le 1er août 2024. Les systèmes classifiés "
              "\"Haut risque\" sont soumis à une évaluation de conformité avant déploiement. Les "
              "systèmes \"Interdits\" ne peuvent être mis en service sur le territoire de l'Union "
              "Européenne. Ce document doit être mis à jour à chaque modification substantielle "
              "d'un système IA.");
  return Deliver(d, out);
}

// Covers a single entry, which comes after the output string in the parameter list, unlike the
// entries of the other two generators. The entry supplies the description, the retention wording
// and any specific measures; the risk ratings and the conclusion are fixed text.
Error GenerateDPIA(std::string_view organisation, std::string& out, const ProcessingEntry& e,
                   const ReportContext& rc) {
  const std::string_view org = organisation.empty() ? "Organisation" : organisation;
  auto doc = BeginReport(rc, "Analyse d'Impact relative à la Protection des Données",
                         "Data Protection Impact Assessment (DPIA) — Article 35 RGPD", org);
  pdf::Document& d = *doc;

  sectionHeader(d, "1. Description du Traitement");
  d.Ln(2);
  labelValue(d, "Cas d'usage", e.UseCaseName);
  labelValue(d, "Finalité", e.Purpose);
  labelValue(d, "Base légale", LegalBasisLabel(e.LegalBasis));
  labelValue(d, "Catégories de données", Join(e.DataCategories));
  labelValue(d, "Destinataires", Join(e.Recipients));
  labelValue(d, "Sous-traitants LLM", Join(e.Processors));
  labelValue(d, "Durée de conservation", e.RetentionPeriod);
  labelValue(d, "Classification AI Act", RiskLabel(e.RiskLevel));

  sectionHeader(d, "2. Nécessité et Proportionnalité");
  d.Ln(2);
  setFont(d, Style::kRegular, 9, colBlack);
  d.MultiCell(0, 6,
              "Le traitement est nécessaire pour atteindre la finalité identifiée. La "
              "pseudonymisation automatique des données personnelles par Ostrane IA (avant "
              "transmission aux fournisseurs LLM) constitue une mesure de minimisation des données "
              "conforme à l'Art. 5(1)(c) RGPD. Seules les catégories de données strictement "
              "nécessaires sont traitées.");

  sectionHeader(d, "3. Évaluation des Risques");
  d.Ln(2);
  {
    const auto widths = {60.0, 22.0, 22.0, 61.0};
    setFont(d, Style::kBold, 9, colBlack);
    Row(d, {"Risque", "Probabilité", "Impact", "Mesure d'atténuation"}, widths, true);
    // Kept in a named string because rows stores only views: a temporary built inside the
    // initialiser would be gone before the table is drawn. With "24 mois" the text ends in
    // "définie (24 mois)".
    const std::string retention =
        "TTL automatique ClickHouse, politique de rétention définie (" + e.RetentionPeriod + ")";
    const std::array<std::array<std::string_view, 4>, 5> rows = {{
        {"Accès non autorisé aux données", "Faible", "Élevé",
         "RBAC strict, MFA, TLS 1.3, chiffrement AES-256-GCM"},
        {"Fuite de données vers fournisseur LLM", "Très faible", "Élevé",
         "Pseudonymisation PII avant envoi, contrats DPA avec fournisseurs (Art. 28)"},
        {"Rétention excessive des données", "Faible", "Moyen", retention},
        {"Décision automatisée non supervisée", "Moyen", "Élevé",
         "Supervision humaine obligatoire pour décisions à impact légal"},
        {"Indisponibilité du service", "Faible", "Moyen",
         "Circuit breaker, failover multi-fournisseurs, monitoring Prometheus"},
    }};
    bool filled = true;
    for (const auto& r : rows) {
      setFont(d, Style::kRegular, 8, colBlack);
      Row(d, {r[0], r[1], r[2], r[3]}, widths, filled);
      filled = !filled;
    }
  }

  sectionHeader(d, "4. Mesures d'Atténuation Implémentées");
  d.Ln(2);
  // Measures entered for this processing come before the standard ones, and the label is omitted
  // when there are none.
  if (!e.SecurityMeasures.empty()) {
    labelValue(d, "Mesures spécifiques", e.SecurityMeasures);
  }
  // Also viewed by the loop below, so it must outlive it. This is the one line of the standard
  // list that varies with the entry.
  const std::string audit = "Journaux d'audit immuables avec conservation " + e.RetentionPeriod;
  for (std::string_view m : {
           std::string_view("Pseudonymisation automatique des PII (regex + NER + validation LLM)"),
           std::string_view("Chiffrement AES-256-GCM au repos et TLS 1.3 en transit"),
           std::string_view("RBAC avec 4 niveaux (Admin, Manager, Utilisateur, Auditeur)"),
           std::string_view(audit),
           std::string_view("Tests de sécurité SAST/DAST en pipeline CI/CD"),
           std::string_view("Contrats de sous-traitance (DPA) avec chaque fournisseur LLM"),
       }) {
    CheckLine(d, m);
  }

  sectionHeader(d, "5. Risque Résiduel et Conclusion");
  d.Ln(2);
  setFont(d, Style::kRegular, 9, colBlack);
  d.MultiCell(0, 6,
              "Après application des mesures d'atténuation identifiées, le risque résiduel est "
              "évalué comme ACCEPTABLE. Ce traitement peut être mis en œuvre sous réserve du "
              "respect continu des mesures de sécurité décrites. Une réévaluation annuelle ou lors "
              "de toute modification substantielle du traitement est recommandée.");

  sectionHeader(d, "6. Approbation");
  d.Ln(4);
  setFont(d, Style::kBold, 9, colBlack);
  // Signature block in two columns of 85: the left cell keeps the position on the same line, the
  // right one ends it. The later pairs repeat these widths so that signature and date stand under
  // their title.
  d.Cell(85, 6, "Responsable de traitement", "", Next::kRight, Align::kCenter);
  d.Cell(85, 6, "Délégué à la Protection des Données", "", Next::kNewLine, Align::kCenter);
  d.Ln(10);
  setFont(d, Style::kRegular, 9, colGray);
  d.Cell(85, 6, "Signature : ________________________", "", Next::kRight, Align::kCenter);
  d.Cell(85, 6, "Signature : ________________________", "", Next::kNewLine, Align::kCenter);
  d.Ln(3);
  d.Cell(85, 6, "Date : ____/____/________", "", Next::kRight, Align::kCenter);
  d.Cell(85, 6, "Date : ____/____/________", "", Next::kNewLine, Align::kCenter);
  return Deliver(d, out);
}

}  // namespace ostrane::compliance
