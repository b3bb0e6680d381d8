#pragma once
// The records the PII client hands to its callers.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrane::pii {

// One detected item; a field-for-field copy of the service's PiiEntity.
struct Entity {
  std::string EntityType;
  std::string OriginalValue;
  std::string Pseudonym;
  int32_t Start = 0;
  int32_t End = 0;
  float Confidence = 0;
  std::string DetectionLayer;
};

struct DetectResult {
  std::string AnonymizedText;
  std::vector<Entity> Entities;  // empty when nothing was found or failing open
  int64_t ProcessingTimeMs = 0;  // 0 when failing open
};

}  // namespace ostrane::pii
