#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// past U+10FFFF.

#include <cstddef>
#include <string_view>

namespace ostrane {

struct DecodedCodePoint {
  char32_t code_point = 0;
  size_t length = 0;  // bytes; 0 when no well-formed sequence starts there
};

// The code point whose sequence starts at s[i] (REQUIRES: i < s.size()).
DecodedCodePoint DecodeUTF8(std::string_view s, size_t i);

}  // namespace ostrane
