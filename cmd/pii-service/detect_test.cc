#include "cmd/pii-service/detect.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cmd/pii-service/analyze.h"

namespace ostrane::piiservice {
namespace {

// "TYPE=value" of every entity, in order.
std::vector<std::string> Found(std::string_view text, bool ner = true, float threshold = 0.85f) {
  std::vector<std::string> out;
  for (const auto& f : Detect(text, {ner, threshold})) {
    out.push_back(std::string(f.type) + "=" + std::string(text.substr(f.start, f.end - f.start)));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(DetectTest, ValidatedPatterns) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      // E-mail addresses.
      {"Écrivez à marie.dupont@exemple.fr.", {"EMAIL=marie.dupont@exemple.fr"}},
      {"contact: j_doe+rh@sub.mairie-lyon.gouv.fr", {"EMAIL=j_doe+rh@sub.mairie-lyon.gouv.fr"}},
      {"pas une adresse: user@localhost, a@b.c, @exemple.fr, x..y@exemple.fr", {}},
      // French phone numbers.
      {"Appelez le 06 12 34 56 78 ou le 01.23.45.67.89.",
       {"PHONE_FR=06 12 34 56 78", "PHONE_FR=01.23.45.67.89"}},
      {"+33 6 12 34 56 78, +33612345678, +33 (0)6 12 34 56 78, 0612345678",
       {"PHONE_FR=+33 6 12 34 56 78", "PHONE_FR=+33612345678", "PHONE_FR=+33 (0)6 12 34 56 78",
        "PHONE_FR=0612345678"}},
      {"commande 06 123 456 78, date 01.02.2023, code 0012345678, 061234567890", {}},
      // International numbers.
      {"Londres: +44 20 7946 0958, New York: +1 (212) 555-0147",
       {"PHONE_INTL=+44 20 7946 0958", "PHONE_INTL=+1 (212) 555-0147"}},
      {"score +12 34", {}},
      // IBAN, any country, spaced or not; look-alikes fail mod 97 or length.
      {"IBAN FR76 3000 6000 0112 3456 7890 189 EUR", {"IBAN=FR76 3000 6000 0112 3456 7890 189"}},
      {"DE89370400440532013000 et GB82 WEST 1234 5698 7654 32",
       {"IBAN=DE89370400440532013000", "IBAN=GB82 WEST 1234 5698 7654 32"}},
      {"faux: FR76 3000 6000 0112 3456 7890 188, FR7630006000011234567890 ", {}},
      // Cards: Luhn and a known issuer.
      {"carte 4111 1111 1111 1111 exp 12/27", {"CREDIT_CARD=4111 1111 1111 1111"}},
      {"5555-5555-5555-4444 / 378282246310005",
       {"CREDIT_CARD=5555-5555-5555-4444", "CREDIT_CARD=378282246310005"}},
      {"commande 4111 1111 1111 1112, suivi 1234567812345670, 0000000000000000", {}},
      // NIR, with its key; Corsica as 2A / 2B.
      {"NIR 1 85 05 78 006 084 91.", {"FR_SSN=1 85 05 78 006 084 91"}},
      {"sécu 290122A00412367 et 1 85 07 2B 123 456 92",
       {"FR_SSN=290122A00412367", "FR_SSN=1 85 07 2B 123 456 92"}},
      {"faux NIR 1 85 05 78 006 084 90, 1 85 13 78 006 084 03", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Found(c.text), c.want);
  }
}

// The number rules skip to the next digit in blocks of sixteen bytes: each
// kind found at every offset across two blocks, with prose before it that
// holds no digit and a letter outside ASCII.
TEST(DetectTest, NumbersFoundAtEveryOffset) {
  const std::pair<const char*, const char*> kinds[] = {
      {"06 12 34 56 78", "PHONE_FR"},
      {"+44 20 7946 0958", "PHONE_INTL"},
      {"FR76 3000 6000 0112 3456 7890 189", "IBAN"},
      {"4111 1111 1111 1111", "CREDIT_CARD"},
      {"1 85 05 78 006 084 91", "FR_SSN"},
  };
  for (const auto& [value, type] : kinds) {
    for (size_t before = 0; before <= 40; ++before) {
      std::string prose;
      for (size_t k = 0; k < before; ++k) {
        prose += k % 7 == 6 ? ' ' : 'x';
      }
      const std::string text = prose + (before > 0 ? " é " : "") + value + " ok";
      EXPECT_EQ(Found(text, /*ner=*/false), V{std::string(type) + "=" + value})
          << type << " after " << before << " bytes";
    }
  }
}

TEST(DetectTest, NamesPlacesAndOrganisations) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"Bonjour, je suis Marie Dupont.", {"PERSON=Marie Dupont"}},
      {"Jean-Pierre LEFÈVRE et Hélène Martin-Roux",
       {"PERSON=Jean-Pierre LEFÈVRE", "PERSON=Hélène Martin-Roux"}},
      {"Rendez-vous avec M. Bernard et Mme Durand, puis Dr Jean Moulin.",
       {"PERSON=Bernard", "PERSON=Durand", "PERSON=Jean Moulin"}},
      // A first name alone is below the threshold; titles need a capitalised name.
      {"Merci Marie, à lundi. M. le maire.", {}},
      {"Il habite 12 rue de la Paix à Paris.", {"LOCATION=12 rue de la Paix", "LOCATION=Paris"}},
      {"Hospitalisé au CHU de Bordeaux puis à l'Hôpital Necker.",
       {"ORGANIZATION=CHU de Bordeaux", "ORGANIZATION=Hôpital Necker"}},
      {"Virement à la Société Générale depuis BNP Paribas (Le Havre).",
       {"ORGANIZATION=Société Générale", "ORGANIZATION=BNP Paribas", "LOCATION=Le Havre"}},
      {"Caisse d'Épargne et L'Oréal", {"ORGANIZATION=Caisse d'Épargne", "ORGANIZATION=L'Oréal"}},
      // Lower-case words are not names.
      {"la nice idée de paris et de marie", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Found(c.text), c.want);
  }
}

TEST(DetectTest, NEROffThresholdAndOverlaps) {
  const std::string text = "Marie Dupont <marie.dupont@exemple.fr>, Marie";
  EXPECT_EQ(Found(text, /*ner=*/false), V{"EMAIL=marie.dupont@exemple.fr"});
  // Threshold 0 keeps the lone first name too; the e-mail hides the name in it.
  EXPECT_EQ(Found(text, true, 0),
            (V{"PERSON=Marie Dupont", "EMAIL=marie.dupont@exemple.fr", "PERSON=Marie"}));
  EXPECT_EQ(Found(text, true, 0.99f), V{});
  // Offsets are bytes of the UTF-8 text.
  auto f = Detect("Élève: Hélène Durand", {true, 0.85f});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].start, 9u);
  EXPECT_EQ(f[0].end, 24u);
}

TEST(ValidatorsTest, Table) {
  EXPECT_TRUE(ValidIBAN("FR7630006000011234567890189"));
  EXPECT_TRUE(ValidIBAN("CH9300762011623852957"));
  EXPECT_FALSE(ValidIBAN("FR763000600001123456789018"));   // FR is 27 long
  EXPECT_FALSE(ValidIBAN("FR7630006000011234567890188"));  // mod 97
  EXPECT_TRUE(ValidLuhn("4012888888881881"));
  EXPECT_FALSE(ValidLuhn("4012888888881882"));
  EXPECT_TRUE(ValidNIR("277069901234523"));
  EXPECT_FALSE(ValidNIR("277069901234524"));
  EXPECT_FALSE(ValidNIR("2770699012345A3"));
}

TEST(AnalyzeTest, PseudonymsAreStablePerTenantAndReplaceEveryEntity) {
  Pseudonymizer p("test-key");
  const std::string text = "Marie Dupont, marie@exemple.fr, encore Marie Dupont";
  Analysis a = Analyze(p, text, "t-1", {true, 0.85f});
  ASSERT_EQ(a.entities.size(), 3u);
  const std::string tok = a.entities[0].Pseudonym;
  EXPECT_EQ(tok.rfind("[PII:PERSON:", 0), 0u);
  EXPECT_EQ(tok.size(), std::string("[PII:PERSON:12345678]").size());
  EXPECT_EQ(a.entities[2].Pseudonym, tok);
  EXPECT_EQ(a.entities[1].OriginalValue, "marie@exemple.fr");
  EXPECT_EQ(a.anonymized, tok + ", " + a.entities[1].Pseudonym + ", encore " + tok);
  // Same tenant, same token; another tenant or key, another token.
  EXPECT_EQ(p.Token("PERSON", "t-1", "Marie Dupont"), tok);
  EXPECT_NE(p.Token("PERSON", "t-2", "Marie Dupont"), tok);
  EXPECT_NE(Pseudonymizer("other").Token("PERSON", "t-1", "Marie Dupont"), tok);
  EXPECT_NE(p.Token("PERSON", "t-1", "Marie Dupont", 1), tok);

  Analysis none = Analyze(p, "rien ici", "t-1", {true, 0.85f});
  EXPECT_EQ(none.anonymized, "rien ici");
  EXPECT_TRUE(none.entities.empty());
}

// Tokens are the first 32 bits of HMAC-SHA-256(key, tenant US type US value),
// whatever the key's length (keys over a block are hashed first).
TEST(PseudonymizerTest, TokenIsTheHMACOfTenantTypeAndValue) {
  for (const std::string& key : {std::string("k"), std::string(64, 'x'), std::string(100, 'y')}) {
    SCOPED_TRACE(key.size());
    const std::string msg = std::string("t-1") + '\x1f' + "EMAIL" + '\x1f' + "marie@exemple.fr";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3]);
    EXPECT_EQ(Pseudonymizer(key).Token("EMAIL", "t-1", "marie@exemple.fr"),
              std::string("[PII:EMAIL:") + hex + "]");
  }
}

}  // namespace
}  // namespace ostrane::piiservice
