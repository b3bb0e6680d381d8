/*
 * Checks the restoration of tokens against a small fixed map, then the building of such a map from
 * detected entities. The table pairs each input with the exact text expected, so it covers both
 * what is replaced and what has to survive untouched.
 */
#include "internal/proxy/depseudo.h"

#include <gtest/gtest.h>

#include "internal/proxy/handler.h"

namespace ostrane::proxy {
namespace {

// Malformed tokens must come back unchanged even though the map holds some of them as keys, which
// shows that the scanner decides before any lookup. In "failed token then a real one" the first
// match breaks at the '[' at offset 16; the scan resumes there, so the 16 characters before it are
// kept.
TEST(DepseudonymizeTest, Table) {
  const EntityMap m = {
      {"[PII:PERSON:1a2b3c4d]", "Marie Dupont"},
      {"[PII:EMAIL:00ff00ff]", "marie@exemple.fr"},
      // Keys that are not tokens are never looked up.
      {"[PII:PERSON:1A2B3C4D]", "UPPER"},
      {"[PII:person:1a2b3c4d]", "lower"},
      {"[PII:PERSON2:1a2b3c4d]", "digit"},
      {"[PII:PERSON:1a2b3c4]", "seven"},
  };
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"one token", "Bonjour [PII:PERSON:1a2b3c4d] !", "Bonjour Marie Dupont !"},
      {"whole text", "[PII:PERSON:1a2b3c4d]", "Marie Dupont"},
      {"back to back", "[PII:PERSON:1a2b3c4d][PII:EMAIL:00ff00ff]", "Marie Dupontmarie@exemple.fr"},
      {"repeated", "[PII:EMAIL:00ff00ff] et [PII:EMAIL:00ff00ff]",
       "marie@exemple.fr et marie@exemple.fr"},
      {"well-formed, not in the map", "[PII:PERSON:ffffffff]", "[PII:PERSON:ffffffff]"},
      {"upper-case hex", "[PII:PERSON:1A2B3C4D]", "[PII:PERSON:1A2B3C4D]"},
      {"lower-case type", "[PII:person:1a2b3c4d]", "[PII:person:1a2b3c4d]"},
      {"digit in the type", "[PII:PERSON2:1a2b3c4d]", "[PII:PERSON2:1a2b3c4d]"},
      {"seven digits", "[PII:PERSON:1a2b3c4]", "[PII:PERSON:1a2b3c4]"},
      {"nine digits", "[PII:PERSON:1a2b3c4d0]", "[PII:PERSON:1a2b3c4d0]"},
      {"empty type", "[PII::1a2b3c4d]", "[PII::1a2b3c4d]"},
      {"cut at the end", "voir [PII:PERSON:1a2b3c4d", "voir [PII:PERSON:1a2b3c4d"},
      {"brackets before a token", "[[PII:PERSON:1a2b3c4d]]", "[Marie Dupont]"},
      {"failed token then a real one", "[PII:PERSON:1a2b[PII:PERSON:1a2b3c4d]",
       "[PII:PERSON:1a2bMarie Dupont"},
      {"UTF-8 around", "Élève « [PII:PERSON:1a2b3c4d] » à Montréal",
       "Élève « Marie Dupont » à Montréal"},
      {"no token at all", "rien à restaurer [ici]", "rien à restaurer [ici]"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Depseudonymize(c.in, &m), c.want);
  }
}

// Both calls take the early return, so even a well-formed token stays in the text.
TEST(DepseudonymizeTest, AbsentOrEmptyMapReturnsTheText) {
  const EntityMap empty;
  EXPECT_EQ(Depseudonymize("[PII:PERSON:1a2b3c4d]", nullptr), "[PII:PERSON:1a2b3c4d]");
  EXPECT_EQ(Depseudonymize("[PII:PERSON:1a2b3c4d]", &empty), "[PII:PERSON:1a2b3c4d]");
}

TEST(BuildEntityMapTest, SkipsEmptyPseudonymsAndLaterWins) {
  std::vector<pii::Entity> ents = {
      {"PERSON", "Marie", "[PII:PERSON:1a2b3c4d]", 0, 5, 0.9f, "ner"},
      {"EMAIL", "m@x.fr", "", 6, 12, 0.9f, "regex"},
      {"PERSON", "Marie D.", "[PII:PERSON:1a2b3c4d]", 13, 21, 0.9f, "ner"},
  };
  EntityMap m = BuildEntityMap(ents);
  // Three entities give one entry: the second has no pseudonym, and the third overwrites the first
  // under their shared key.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("[PII:PERSON:1a2b3c4d]"), "Marie D.");
}

}  // namespace
}  // namespace ostrane::proxy
