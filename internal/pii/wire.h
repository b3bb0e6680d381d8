#pragma once
// The protobuf wire form of the Detect exchange of pii.v1, both ways: the
// gateway writes a PiiRequest and reads a PiiResponse, the reference service
// reads the one and writes the other. Written by hand so that neither side
// pays the protobuf runtime (its allocations, its byte-at-a-time UTF-8 check)
// for four small messages on every call. Field numbers and types follow
// proto/pii/v1/pii.proto; the tests check every field and every verdict on
// malformed input against the generated classes.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pii/types.h"
#include "platform/base/result.h"

namespace ostrane::pii::wire {

// Views: into the caller's strings when writing, into the message when read.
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

// Decodes a PiiRequest, the views pointing into `in`. Options sent more than
// once merge field by field, as protobuf merges a repeated message field.
// Fails as ParseResponse does.
Error ParseRequest(std::string_view in, Request& out);

// A PiiResponse, appended piece by piece in field order as protobuf writes
// it: the text, each entity, then the processing time.
void AppendResponseText(std::string& out, std::string_view anonymized_text);
void AppendResponseEntity(std::string& out, const Entity& e);
void AppendProcessingTime(std::string& out, int64_t ms);

}  // namespace ostrane::pii::wire
