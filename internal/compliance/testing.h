/*
 * Supplies the sample entries whose names, order and values the report tests repeat in their
 * expectations, so a change to a value here can call for a change there.
 */
#pragma once
// A fixture register for the report tests and benchmark: four entries, one
// per risk level, one of them with a long purpose and accented text.

#include <vector>

#include "internal/compliance/entry.h"

namespace ostrane::compliance {

// Builds a new vector on each call, so a test may alter its entries freely. Tests pick entries by
// index, which makes the order part of the contract: high, minimal, limited, forbidden.
inline std::vector<ProcessingEntry> FixtureRegister() {
  std::vector<ProcessingEntry> r(4);
  r[0].ID = "3f2a9c1e-0000-7000-8000-000000000001";
  r[0].UseCaseName = "Tri des candidatures";
  r[0].LegalBasis = "legitimate_interest";
  // Longer than the 38 characters a table cell accepts, so the Article 30 report cuts it, while
  // the DPIA test looks for its last clause.
  r[0].Purpose =
      "Présélection des candidatures reçues pour les postes ouverts, avec une analyse des "
      "expériences déclarées, des compétences et des lettres de motivation, afin que l'équipe "
      "des ressources humaines puisse se concentrer sur les entretiens et la décision finale, "
      "qui reste toujours humaine — jamais automatisée.";
  r[0].DataCategories = {"identité", "parcours professionnel", "coordonnées", "diplômes"};
  r[0].Recipients = {"Direction des ressources humaines"};
  r[0].Processors = {"OpenAI (GPT-4o)"};
  r[0].RetentionPeriod = "24 mois après la fin du recrutement";
  r[0].SecurityMeasures = "Accès restreint à l'équipe RH, revue trimestrielle des droits";
  r[0].RiskLevel = "high";
  // Mixes true and false answers, so that a report has something to leave out.
  r[0].AiActAnswers = {{"q1", true}, {"q3", true}, {"q4", true}, {"q2", false}, {"q5", false}};
  r[0].IsActive = true;

  r[1].ID = "5b7d0e42-0000-7000-8000-000000000002";
  r[1].UseCaseName = "Assistant de rédaction";
  r[1].LegalBasis = "contract";
  r[1].Purpose = "Aide à la rédaction de courriels";
  r[1].DataCategories = {"contenu des courriels"};
  // The second name repeats the processor of the first entry, which lets the tests see that
  // duplicates are listed once. Recipients and security measures stay empty here.
  r[1].Processors = {"Anthropic (Claude)", "OpenAI (GPT-4o)"};
  r[1].RetentionPeriod = "12 mois";
  r[1].RiskLevel = "minimal";
  // Answered, but with no to everything: the AI Act report then prints no criteria block.
  r[1].AiActAnswers = {{"q1", false}, {"q2", false}, {"q3", false}, {"q4", false}, {"q5", false}};
  r[1].IsActive = true;

  r[2].ID = "8c1f2a33-0000-7000-8000-000000000003";
  r[2].UseCaseName = "Chatbot du service client";
  r[2].LegalBasis = "consent";
  r[2].Purpose = "Réponses aux questions fréquentes des clients";
  r[2].DataCategories = {"identité", "historique des commandes"};
  r[2].Recipients = {"Service client"};
  r[2].Processors = {"Mistral AI (Mistral Large)"};
  r[2].RetentionPeriod = "6 mois";
  r[2].RiskLevel = "limited";
  // The other three questions are absent rather than answered with false.
  r[2].AiActAnswers = {{"q2", true}, {"q5", true}};
  r[2].IsActive = true;

  r[3].ID = "9d2e3b44-0000-7000-8000-000000000004";
  r[3].UseCaseName = "Reconnaissance des émotions en entretien";
  // A legal basis without a label: the AI Act report prints nothing for it.
  r[3].LegalBasis = "custom";
  r[3].Purpose = "Évaluation de l'état émotionnel des candidats";
  r[3].DataCategories = {"biométrie", "santé"};
  r[3].Processors = {"Ollama (local)"};
  r[3].RetentionPeriod = "1 mois";
  r[3].RiskLevel = "forbidden";
  r[3].AiActAnswers = {{"q1", true}, {"q2", true}, {"q3", true}, {"q4", true}, {"q5", true}};
  r[3].IsActive = true;
  return r;
}

}  // namespace ostrane::compliance
