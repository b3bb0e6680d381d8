#pragma once
// The pieces of the audit record that the chat handler computes: hashes,
// token estimates, the provider inferred from a model name, the error type.
// fireAuditEntry itself is a Handler member (handler.h), defined in audit.cc.
//
// Thread-safety: pure functions over read-only tables.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/provider/provider.h"
#include "internal/routing/sensitivity.h"
#include "platform/base/error.h"

namespace ostrane::proxy {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256hex(std::string_view text);
// Sum over every message of its content length in bytes / 4 (per message,
// remainder dropped).
int64_t estimateTokens(const provider::ChatRequest& req);
// Every choice's message content, in order, without separator.
std::string responseContent(const provider::ChatResponse& resp);
// The APIError's type, or "upstream_error" for an error without one.
std::string errorType(const Error& err);
// The provider a model name implies by its prefix; "openai" when none.
std::string_view inferProvider(std::string_view model);
// "none" ... "critical"; "unknown" for a value outside the scale.
std::string_view SensitivityName(routing::Sensitivity s);

}  // namespace ostrane::proxy
