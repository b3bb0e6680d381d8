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
#include "internal/pii/types.h"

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

// A reported entity: the record the gateway's client reads back, field for
// field PiiEntity.
using Entity = pii::Entity;

struct Analysis {
  std::string anonymized;
  std::vector<Entity> entities;
};

Analysis Analyze(const Pseudonymizer& p, std::string_view text, std::string_view tenant,
                 const DetectOptions& options);

}  // namespace ostrane::piiservice
