#pragma once
// Scoring of the detector on a labelled corpus: one sentence per line, each
// personal datum written {{TYPE|value}}. A detection counts as right when
// its type and its exact span match a label.

#include <map>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace ostrane::piiservice {

struct TypeScore {
  int tp = 0;
  int fp = 0;
  int fn = 0;
  double precision() const { return tp + fp == 0 ? 1.0 : static_cast<double>(tp) / (tp + fp); }
  double recall() const { return tp + fn == 0 ? 1.0 : static_cast<double>(tp) / (tp + fn); }
};

struct CorpusScore {
  int sentences = 0;
  std::map<std::string, TypeScore> by_type;
  std::string misses;  // one line per wrong or missed detection, for diagnosis
};

// Scores the corpus text (threshold 0.85, entity recognition on).
Result<CorpusScore> ScoreCorpus(std::string_view corpus);

}  // namespace ostrane::piiservice
