/*
 * Appends a value between double quotes, escaping it byte by byte; bytes from 0x80 up pass
 * unchanged, which keeps UTF-8 text readable.
 */
#include "platform/base/quote.h"

namespace ostrane {

void AppendQuotedText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += "\\x";
          // High digit first: byte 0x1b is written as \x1b.
          out.push_back(kHex[ch >> 4]);
          out.push_back(kHex[ch & 0xf]);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

}  // namespace ostrane
