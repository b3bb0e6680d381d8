// Prints the reference PII service's per-type precision and recall on the
// labelled French corpus as a markdown table.
//   bench_pii_corpus cmd/pii-service/testdata/corpus_fr.txt
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cmd/pii-service/corpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream ss;
  ss << in.rdbuf();
  // Takes the text of the whole corpus at once; the result holds either the scores or an error
  // message.
  auto score = ostrane::piiservice::ScoreCorpus(ss.str());
  if (!score.ok()) {
    std::fprintf(stderr, "%s\n", score.error().message().c_str());
    return 1;
  }
  std::printf("Detection on the labelled corpus (%d French sentences, threshold 0.85, NER on):\n\n",
              score->sentences);
  std::printf(
      "| type | labelled | found | correct | precision | recall |\n|---|---|---|---|---|---|\n");
  for (const auto& [type, s] : score->by_type) {
    // Labelled is tp + fn and found is tp + fp: 8 hits, 2 missed and 1 wrong find print as 10, 9
    // and 8.
    std::printf("| %s | %d | %d | %d | %.3f | %.3f |\n", type.c_str(), s.tp + s.fn, s.tp + s.fp,
                s.tp, s.precision(), s.recall());
  }
  if (!score->misses.empty()) {
    // The closing fence comes straight after the text, so `misses` has to end with a newline.
    std::printf("\nMisses:\n```\n%s```\n", score->misses.c_str());
  }
  return 0;
}
