#pragma once
// Padded Base64 (RFC 4648) in the standard ("+/") and URL-safe ("-_")
// alphabets. Decoding is strict: the other alphabet, missing padding,
// white space and non-zero trailing bits are errors.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace ostrane::crypto {

enum class Alphabet { kStd, kURL };

std::string Base64Encode(std::string_view data, Alphabet a);
// Error text: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Alphabet a);

}  // namespace ostrane::crypto
