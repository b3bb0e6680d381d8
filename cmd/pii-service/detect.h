#pragma once
// Detection of personal data in French text, without any model: pattern
// rules with validators (EMAIL, PHONE_FR, PHONE_INTL, IBAN mod 97,
// CREDIT_CARD Luhn, FR_SSN key) and, when entity recognition is asked for,
// gazetteers (PERSON from first names and titles, LOCATION, ORGANIZATION).
//
// Offsets are UTF-8 byte offsets into the input. Overlapping candidates are
// resolved longest first, then by confidence; candidates below the
// threshold are dropped before that.
//
// Thread-safety: Detect is a pure function over read-only tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrane::piiservice {

struct Found {
  std::string_view type;  // "EMAIL", "PERSON", ...
  uint32_t start = 0;     // byte offsets, end exclusive
  uint32_t end = 0;
  float confidence = 0;
  std::string_view layer;  // "pattern" or "ner"
};

struct DetectOptions {
  bool enable_ner = true;
  float confidence_threshold = 0;
};

// Entities in `text`, by start offset, never overlapping.
std::vector<Found> Detect(std::string_view text, const DetectOptions& options);

// Validators, exposed for tests. Inputs are compact (no separators).
bool ValidIBAN(std::string_view compact);  // ISO 13616 mod 97 and country length
bool ValidLuhn(std::string_view digits);
bool ValidNIR(std::string_view compact);  // 15 characters, Corsica as 2A/2B

}  // namespace ostrane::piiservice
