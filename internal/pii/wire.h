#pragma once
// The protobuf wire form of the two pii.v1 messages the gateway exchanges
// (PiiRequest out, PiiResponse in), written by hand so that the gateway does
// not load the protobuf runtime for six small messages. Field numbers and
// types follow proto/pii/v1/pii.proto; the tests check every field against
// the generated classes.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pii/types.h"
#include "platform/base/result.h"

namespace ostrane::pii::wire {

struct Request {
  std::string_view text;
  std::string_view tenant_id;
  std::string_view request_id;
  // PiiOptions, always sent.
  bool enable_ner = false;
  float confidence_threshold = 0;
  bool zero_retention = false;
};

// Appends the encoded PiiRequest to `out` (fields at their default value
// are left out, as protobuf does).
void AppendRequest(std::string& out, const Request& req);

// Decodes a PiiResponse. Unknown fields are skipped; a truncated or
// malformed message, a field of the wrong wire type or a string that is not
// UTF-8 fails with "proto: …".
Error ParseResponse(std::string_view in, DetectResult& out);

}  // namespace ostrane::pii::wire
