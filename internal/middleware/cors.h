#pragma once
// CORS for the /v1 API: admits browser origins from a fixed allow-list (or
// every origin when the list holds "*") and answers preflight requests
// itself with 204, before authentication.

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace ostrane::middleware {

// `origins` are compared byte for byte with the request's Origin header.
// An empty list gives a middleware that passes every request on unchanged.
platform::http::Middleware CORS(std::vector<std::string> origins);

}  // namespace ostrane::middleware
