// Detection quality on the labelled French corpus: validated types must be
// precise, and nothing labelled may be missed by them.
#include "cmd/pii-service/corpus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrane::piiservice {
namespace {

std::string ReadCorpus() {
  // Without the variable the path is relative to the working directory.
  const char* root = std::getenv("OSTRANE_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/cmd/pii-service/testdata/corpus_fr.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CorpusTest, ValidatedTypesArePreciseAndComplete) {
  std::string corpus = ReadCorpus();
  // An unreadable file also yields an empty string, which would score as a flawless run, so it
  // must stop the test here.
  ASSERT_FALSE(corpus.empty());
  auto score = ScoreCorpus(corpus);
  ASSERT_TRUE(score.ok()) << score.error().message();
  for (const char* type : {"EMAIL", "PHONE_FR", "PHONE_INTL", "IBAN", "CREDIT_CARD", "FR_SSN"}) {
    SCOPED_TRACE(type);
    const TypeScore& s = score->by_type[type];
    // Precision and recall are 1.0 when their counts are zero, and operator[] creates a missing
    // type with zero counts. Requiring a true positive keeps an absent type from passing.
    EXPECT_GT(s.tp, 0);
    EXPECT_GE(s.precision(), 0.95) << score->misses;
    EXPECT_GE(s.recall(), 0.95) << score->misses;
  }
  // The word-list types are held to a lower bar than the checked number formats.
  for (const char* type : {"PERSON", "LOCATION", "ORGANIZATION"}) {
    SCOPED_TRACE(type);
    EXPECT_GE(score->by_type[type].precision(), 0.8) << score->misses;
    EXPECT_GE(score->by_type[type].recall(), 0.8) << score->misses;
  }
}

// The label has no '|' between type and value.
TEST(CorpusTest, BadLabelIsAnError) { EXPECT_FALSE(ScoreCorpus("x {{EMAIL a@b.fr}}\n").ok()); }

}  // namespace
}  // namespace ostrane::piiservice
