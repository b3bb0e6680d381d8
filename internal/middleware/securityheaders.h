#pragma once
// Hardening headers on every answer of the service, set before the rest of
// the chain runs so a handler may still replace one on its own answers.

#include <string>

#include "platform/http/http.h"

namespace ostrane::middleware {

// Strict-Transport-Security is added only when `env` is exactly "production".
platform::http::Middleware SecurityHeaders(std::string env);

}  // namespace ostrane::middleware
