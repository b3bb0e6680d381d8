#pragma once
// One detection request end to end: detect, then replace every entity by a
// pseudonym "[PII:TYPE:xxxxxxxx]", the first 32 bits of an HMAC-SHA-256
// over the tenant, the type and the value under the service's key, so a
// value gets the same pseudonym in every request of its tenant and a
// different one in another tenant. Nothing is kept after the answer.
//
// Thread-safety: Pseudonymizer is immutable; Analyze is reentrant.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pii-service/detect.h"

namespace ostrane::piiservice {

class Pseudonymizer {
 public:
  // REQUIRES: key non-empty. The key's HMAC pads are hashed once here, so a
  // token costs two SHA-256 finishes instead of a full HMAC set-up.
  explicit Pseudonymizer(std::string_view key);

  // The token of `value`; `salt` > 0 derives another one (collisions).
  // Safe to call from several threads at once.
  std::string Token(std::string_view type, std::string_view tenant, std::string_view value,
                    int salt = 0) const;

  struct Keyed;

 private:
  std::shared_ptr<const Keyed> keyed_;
};

struct Entity {
  std::string type;
  std::string value;
  std::string pseudonym;
  int32_t start = 0;
  int32_t end = 0;
  float confidence = 0;
  std::string layer;
};

struct Analysis {
  std::string anonymized;
  std::vector<Entity> entities;
};

Analysis Analyze(const Pseudonymizer& p, std::string_view text, std::string_view tenant,
                 const DetectOptions& options);

}  // namespace ostrane::piiservice
