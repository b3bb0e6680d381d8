/*
 * Converts between bytes and padded Base64 in two alphabets. Encoding packs three bytes into 24
 * bits and looks up four characters in the chosen table. Decoding maps characters back through
 * reverse tables built at compile time, one group of four at a time, and stops at the first error
 * with its byte offset.
 */
#include "internal/crypto/base64.h"

#include <array>
#include <cstdint>

namespace ostrane::crypto {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit value, or to -1 outside the alphabet; "=" is also -1. The
// index is cast to unsigned because a plain char may be negative.
constexpr std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return r;
}

constexpr auto kStdRev = reverse(kStd);
constexpr auto kURLRev = reverse(kURL);

Error illegal(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data, Alphabet a) {
  const char* tab = a == Alphabet::kStd ? kStd : kURL;
  // Filled with "=" in advance, so padding is simply what the code below leaves untouched. Four
  // bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((data.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    // "ABC" is 0x414243, which splits into 16, 20, 9 and 3: "QUJD".
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = tab[v >> 18 & 63];
    o[1] = tab[v >> 12 & 63];
    o[2] = tab[v >> 6 & 63];
    o[3] = tab[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // A single "A" becomes 0x410000, giving 16 and 16: "QQ==".
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) {
      v |= uint32_t{in[i + 1]} << 8;
    }
    o[0] = tab[v >> 18 & 63];
    o[1] = tab[v >> 12 & 63];
    if (rest == 2) {
      o[2] = tab[v >> 6 & 63];
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Alphabet a) {
  const auto& rev = a == Alphabet::kStd ? kStdRev : kURLRev;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // One quantum of four characters; only the last may carry padding.
    int v[4];
    int have = 0;
    for (; have < 4; ++have) {
      size_t at = i + have;
      if (at >= text.size()) {
        return illegal(at == 0 ? 0 : text.size());
      }
      char c = text[at];
      // Tested before the table lookup, which would report "=" as an illegal character.
      if (c == '=') {
        break;
      }
      int8_t d = rev[static_cast<unsigned char>(c)];
      if (d < 0) {
        return illegal(at);
      }
      v[have] = d;
    }
    // One character carries only 6 bits, less than a byte, so "Q===" fails at byte 1.
    if (have < 2) {
      return illegal(i + have);
    }
    if (have < 4) {
      // "xx==" or "xxx=": the padding must complete the quantum and end the text.
      size_t pad_end = i + 4;
      for (size_t at = i + have; at < pad_end; ++at) {
        if (at >= text.size() || text[at] != '=') {
          return illegal(at < text.size() ? at : text.size());
        }
      }
      // Padding inside the text, as in "QQ==QUJD", is reported at the first byte after it.
      if (pad_end != text.size()) {
        return illegal(pad_end);
      }
    }
    uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
    if (have >= 3) {
      bits |= static_cast<uint32_t>(v[2]) << 6;
    }
    if (have == 4) {
      bits |= static_cast<uint32_t>(v[3]);
    }
    out += static_cast<char>(bits >> 16 & 0xff);
    if (have >= 3) {
      out += static_cast<char>(bits >> 8 & 0xff);
    }
    if (have == 4) {
      out += static_cast<char>(bits & 0xff);
    }
    // Bits below the last full byte must be zero (canonical encoding).
    if ((have == 2 && (bits & 0xffff) != 0) || (have == 3 && (bits & 0xff) != 0)) {
      // In "QUJ=" the J is 9, binary 001001, and its low two bits belong to no byte; the error
      // names that character, byte 2.
      return illegal(i + have - 1);
    }
    i += 4;
  }
  return out;
}

}  // namespace ostrane::crypto
