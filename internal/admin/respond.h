#pragma once
// Package-internal answer helpers shared by the admin operations.

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/json/writer.h"

namespace boost::json {
class object;
}

namespace ostrane::admin {

namespace http = platform::http;

// Content-Type application/json, `status`, then `value` (written by the
// house encoder, not yet finished) and its final line feed.
void writeJSON(http::ResponseWriter& w, int status, platform::json::Writer&& value);

// The rule store's not-found error: 404 not_found_error "policy not found"
// (empty code); any other error: 502 api_error upstream_error with its text.
void writeStoreError(http::ResponseWriter& w, const Error& err);

// The query parameter `key` as a decimal integer >= 0; `def` when it is
// absent, empty, not a decimal integer or negative.
int64_t parseIntParam(const http::Request& req, std::string_view key, int64_t def);

// Decodes the request body as one JSON object into *out. On failure writes
// 400 invalid_request_error "invalid JSON: <reader's text>" and returns
// false.
bool readJSONObject(http::ResponseWriter& w, const http::Request& req, boost::json::object* out);

// 400 invalid_request_error invalid_request with `message`.
void WriteBadRequest(http::ResponseWriter& w, std::string message);

}  // namespace ostrane::admin
