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
// Inline: JSON quoting and the PII wire check call it for every character
// outside ASCII.
inline DecodedCodePoint DecodeUTF8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {};  // a continuation byte, or a lead byte no sequence has
  }
  if (s.size() - i < len) {
    return {};
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return {};
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {};
  }
  return {cp, len};
}

// Whether `s` is well-formed UTF-8 in the sense above. ASCII is skipped
// sixteen bytes at a time.
bool IsValidUTF8(std::string_view s);

}  // namespace ostrane
