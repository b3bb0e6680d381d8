#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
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

// Number of plain bytes at the start of [p, p + n): sixteen at a time where
// SSE2 is there (a signed compare below 0x20 also catches every byte of
// 0x80 and above), then byte by byte.
size_t PlainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    if (mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  while (i < n && kPlain.plain[static_cast<unsigned char>(p[i])]) {
    ++i;
  }
  return i;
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
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.reserve(out.size() + n + 8);
  out.push_back('"');
  out.append(s.data(), i);
  // Here s[i] is a byte that needs escaping or starts a multi-byte sequence;
  // the plain run after it is copied as one piece.
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
    } else {
      const auto [cp, len] = DecodeUTF8(s, i);
      if (len == 0) {
        // Each byte that does not start a well-formed sequence becomes one U+FFFD.
        out.append("\\ufffd");
        ++i;
      } else {
        if (cp == 0x2028 || cp == 0x2029) {
          AppendUnicodeEscape(out, cp);
        } else {
          out.append(s.data() + i, len);
        }
        i += len;
      }
    }
    size_t run = PlainRun(s.data() + i, n - i);
    out.append(s.data() + i, run);
    i += run;
  }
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
  // Keys are short and plain: checked and copied byte by byte inline, then
  // the comma, quotes, key and colon go out in one append.
  const size_t n = key.size();
  if (n <= kShortKey) {
    char buf[kShortKey + 4];
    size_t k = 0;
    buf[0] = ',';
    k += need_comma_ ? 1 : 0;
    buf[k++] = '"';
    bool plain = true;
    for (size_t i = 0; i < n; ++i) {
      const char c = key[i];
      plain &= kPlain.plain[static_cast<unsigned char>(c)];
      buf[k + i] = c;
    }
    if (plain) {
      k += n;
      buf[k++] = '"';
      buf[k++] = ':';
      out_.append(buf, k);
      need_comma_ = false;
      return *this;
    }
  }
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
