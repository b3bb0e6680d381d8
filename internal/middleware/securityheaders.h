#pragma once
// Hardening headers on every answer of the service, set before the rest of
// the chain runs so a handler may still replace one on its own answers.

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace ostrane::middleware {

// Strict-Transport-Security is added only when `env` is exactly "production".
platform::http::Middleware SecurityHeaders(std::string env);

// The same headers as "Name: value\r\n" lines, for the answers the HTTP
// server makes itself before any handler runs.
std::string SecurityHeaderLines(std::string_view env);

}  // namespace ostrane::middleware
