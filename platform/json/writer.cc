#include "platform/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/utf8.h"

namespace ostrane::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied to the output unchanged: printable ASCII other
// than '"', '\\', '<', '>' and '&'. Everything else takes the slow path.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int i = 0; i < 256; ++i) {
      plain[i] = IsPlain(static_cast<unsigned char>(i));
    }
  }
};
constexpr PlainTable kPlain;

// Copies n bytes, sizeof(T) <= n <= 2 * sizeof(T), in two moves of
// sizeof(T), one from each end (they overlap when n is less than twice it).
template <class T>
inline void CopyEnds(char* dst, const char* src, size_t n) {
  T head, tail;
  std::memcpy(&head, src, sizeof(T));
  std::memcpy(&tail, src + n - sizeof(T), sizeof(T));
  std::memcpy(dst, &head, sizeof(T));
  std::memcpy(dst + n - sizeof(T), &tail, sizeof(T));
}

// Copies n bytes as small copies are done inline (n up to 16), with a call
// to memcpy above.
inline void CopySmall(char* dst, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    CopyEnds<uint64_t>(dst, src, n);
  } else if (n >= 4) {
    CopyEnds<uint32_t>(dst, src, n);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

#if defined(__SSE2__)
// Bit k set where byte k of `v` is not plain (a signed compare below 0x20
// also catches every byte of 0x80 and above).
inline unsigned NotPlainMask(__m128i v) {
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}

// The n < 16 bytes at p in a 16-byte register, the rest filled with a plain
// byte: two overlapping loads of the widest size that fits, as small copies
// are done, with no read outside [p, p + n).
inline __m128i LoadShort(const char* p, size_t n) {
  alignas(16) char buf[16];
  std::memset(buf, 'a', sizeof(buf));
  CopySmall(buf, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
}
#endif

// Number of plain bytes at the start of [p, p + n): sixteen at a time where
// SSE2 is there, the last (or only) piece through one more compare.
size_t PlainRun(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n < 16) {
    unsigned mask = NotPlainMask(LoadShort(p, n));
    return mask == 0 ? n : std::min(n, static_cast<size_t>(__builtin_ctz(mask)));
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    unsigned mask = NotPlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  if (i < n) {
    // The last sixteen bytes, overlapping what was seen: only the new ones count.
    const size_t back = i + 16 - n;
    unsigned mask = NotPlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    mask >>= back;
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
  return n;
#else
  size_t i = 0;
  while (i < n && kPlain.plain[static_cast<unsigned char>(p[i])]) {
    ++i;
  }
  return i;
#endif
}

// Values with a few decimals (0.2, 0.95, 42) without the shortest-digits
// search: the fewest decimals k (up to six) for which some integer m has
// m / 10^k == v. Both are exact doubles (|m| < 2^53) and the division is
// correctly rounded, so the text of m / 10^k reads back to v; with fewer
// decimals none does, and the integer part is that of v, so no shorter text
// does either. Returns false when no such k exists.
bool AppendShortDecimal(std::string& out, double v) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};  // exact doubles
  const double a = std::fabs(v);
  if (!(a >= 1e-6 && a < 1e9)) {
    return false;
  }
  for (size_t k = 0; k < std::size(kPow10); ++k) {
    const int64_t m = std::llround(v * kPow10[k]);
    if (static_cast<double>(m) / kPow10[k] != v) {
      continue;
    }
    char buf[40];
    char* p = buf;
    const uint64_t mag = static_cast<uint64_t>(m < 0 ? -m : m);
    if (m < 0) {
      *p++ = '-';
    }
    const auto unit = static_cast<uint64_t>(kPow10[k]);
    p = std::to_chars(p, buf + sizeof(buf), mag / unit).ptr;
    if (k > 0) {
      *p++ = '.';
      uint64_t frac = mag % unit;
      for (size_t d = k; d > 0; --d) {
        p[d - 1] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      p += k;
    }
    out.append(buf, static_cast<size_t>(p - buf));
    return true;
  }
  return false;
}

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out.append(buf, sizeof(buf));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t n = s.size();
  size_t i = PlainRun(s.data(), n);
  if (i == n) {
    // Nothing to escape, the common case: one copy.
    if (n <= 62) {
      char buf[64];
      buf[0] = '"';
      CopySmall(buf + 1, s.data(), n);
      buf[n + 1] = '"';
      out.append(buf, n + 2);
      return;
    }
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.reserve(out.size() + n + 8);
  out.push_back('"');
  // Bytes from `from` to `i` are copied as they stand, in one piece when
  // something must be written differently or at the end; well-formed
  // multi-byte characters stay in the piece.
  size_t from = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [cp, len] = DecodeUTF8(s, i);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        i += PlainRun(s.data() + i, n - i);
        continue;
      }
      out.append(s.data() + from, i - from);
      if (len == 0) {
        // Each byte that does not start a well-formed sequence becomes one U+FFFD.
        out.append("\\ufffd");
        ++i;
      } else {
        AppendUnicodeEscape(out, cp);
        i += len;
      }
    } else {
      out.append(s.data() + from, i - from);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other control characters and < > &
          AppendUnicodeEscape(out, c);
          break;
      }
      ++i;
    }
    from = i;
    i += PlainRun(s.data() + i, n - i);
  }
  out.append(s.data() + from, n - from);
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  if (AppendShortDecimal(out, v)) {
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX[X].
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    // A negative exponent is written without padding ("1e-7", not
    // "1e-07"), as JavaScript and the usual JSON encoders write it.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.data(), n - 2);
      out.push_back(sci[n - 1]);
      return;
    }
    out.append(sci);
    return;
  }
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e_pos = sci.find('e');
  // Collect the significant digits without the decimal point.
  char digits[24];
  size_t nd = 0;
  for (size_t k = pos; k < e_pos; ++k) {
    if (sci[k] != '.') {
      digits[nd++] = sci[k];
    }
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  // value = d0.d1d2... * 10^exp
  if (exp >= 0) {
    size_t int_digits = static_cast<size_t>(exp) + 1;
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

void Writer::BeforeValue() {
  if (need_comma_) {
    out_.push_back(',');
  }
  need_comma_ = true;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // Keys are short and plain: checked inline, then copied as they stand.
  if (key.size() <= kShortKey) {
    bool plain = true;
    for (char c : key) {
      plain &= kPlain.plain[static_cast<unsigned char>(c)];
    }
    if (plain) {
      return PlainKey(key);
    }
  }
  return QuotedKey(key);
}

Writer& Writer::PlainKey(std::string_view key) {
  const size_t n = key.size();
  if (n > kShortKey) {
    return QuotedKey(key);
  }
  // The comma, quotes, key and colon in one append.
  char buf[kShortKey + 4];
  buf[0] = ',';
  size_t k = need_comma_ ? 1 : 0;
  buf[k++] = '"';
  CopySmall(buf + k, key.data(), n);
  k += n;
  buf[k++] = '"';
  buf[k++] = ':';
  out_.append(buf, k);
  need_comma_ = false;
  return *this;
}

Writer& Writer::QuotedKey(std::string_view key) {
  if (need_comma_) {
    out_.push_back(',');
  }
  AppendQuoted(out_, key);
  out_.push_back(':');
  // The value that follows takes no comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::Finish() {
  out_.push_back('\n');
  need_comma_ = false;
  return *this;
}

}  // namespace ostrane::platform::json
