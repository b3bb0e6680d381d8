#include "platform/base/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrane {
namespace {

// Bytes before the first one with its high bit set: sixteen at a time where
// SSE2 is there, eight otherwise.
size_t AsciiRun(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ull) != 0) {
      break;
    }
  }
  while (i < n && p[i] < 0x80) {
    ++i;
  }
  return i;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // Prose is mostly ASCII: skipped in runs up to the next byte above it.
    i += AsciiRun(bytes + i, s.size() - i);
    if (i == s.size()) {
      break;
    }
    const size_t n = DecodeUTF8(s, i).length;
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace ostrane
