#pragma once
// Percent-decoding shared by query parsing and path parameters.

#include <string>
#include <string_view>

namespace ostrane::platform::http {

// Decodes %XX escapes (and '+' as a space when `plus_is_space`) into `out`.
// Returns false on a malformed escape; `out` is then unspecified.
bool PercentDecode(std::string_view in, bool plus_is_space, std::string* out);

}  // namespace ostrane::platform::http
