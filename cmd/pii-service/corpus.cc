/*
 * Measures Detect against hand-labelled sentences. For each corpus line ScoreCorpus removes the
 * label marks while noting where each value lands in the plain sentence, runs Detect on that
 * sentence, and compares the two sets of type, start and end. Blank lines and lines starting with
 * '#' are skipped but still numbered, so messages give the real line.
 */
#include "cmd/pii-service/corpus.h"

#include <set>
#include <tuple>
#include <vector>

#include "cmd/pii-service/detect.h"

namespace ostrane::piiservice {

Result<CorpusScore> ScoreCorpus(std::string_view corpus) {
  CorpusScore score;
  size_t line_no = 0;
  while (!corpus.empty()) {
    size_t nl = corpus.find('\n');
    std::string_view line = corpus.substr(0, nl);
    corpus = nl == std::string_view::npos ? std::string_view() : corpus.substr(nl + 1);
    ++line_no;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // Strip the labels, keeping their spans in the plain sentence.
    std::string text;
    std::set<std::tuple<std::string, size_t, size_t>> want;
    size_t p = 0;
    while (p < line.size()) {
      size_t open = line.find("{{", p);
      if (open == std::string_view::npos) {
        text.append(line.substr(p));
        break;
      }
      // Spans are offsets into text, not line, so the plain part must be appended before the
      // value's start is taken from text.size().
      text.append(line.substr(p, open - p));
      size_t bar = line.find('|', open);
      size_t close = line.find("}}", open);
      // Both marks are searched from the same "{{", so a bar beyond the "}}" belongs to a later
      // label and this one has none.
      if (bar == std::string_view::npos || close == std::string_view::npos || bar > close) {
        return Error("corpus line " + std::to_string(line_no) + ": bad label");
      }
      std::string type(line.substr(open + 2, bar - open - 2));
      std::string_view value = line.substr(bar + 1, close - bar - 1);
      want.emplace(type, text.size(), text.size() + value.size());
      // Creates the entry, so a labelled type is listed even when nothing of it is detected.
      score.by_type[type];
      text.append(value);
      p = close + 2;
    }
    ++score.sentences;
    std::set<std::tuple<std::string, size_t, size_t>> got;
    for (const Found& f : Detect(text, {true, 0.85f})) {
      got.emplace(std::string(f.type), f.start, f.end);
    }
    for (const auto& g : got) {
      TypeScore& s = score.by_type[std::get<0>(g)];
      // A right span with the wrong type, or a span off by one byte, counts twice: as an fp here
      // and as an fn below.
      if (want.count(g)) {
        ++s.tp;
      } else {
        ++s.fp;
        score.misses += "line " + std::to_string(line_no) + ": extra " + std::get<0>(g) + " \"" +
                        text.substr(std::get<1>(g), std::get<2>(g) - std::get<1>(g)) + "\"\n";
      }
    }
    for (const auto& w : want) {
      if (!got.count(w)) {
        ++score.by_type[std::get<0>(w)].fn;
        score.misses += "line " + std::to_string(line_no) + ": missed " + std::get<0>(w) + " \"" +
                        text.substr(std::get<1>(w), std::get<2>(w) - std::get<1>(w)) + "\"\n";
      }
    }
  }
  return score;
}

}  // namespace ostrane::piiservice
