#pragma once
// Double-quoted text for error messages that name an outside value (a model,
// a provider, a setting's text): quotes and backslashes escaped, \n \r \t as
// such, other control bytes as \xHH, so a value can never break the message.

#include <string>
#include <string_view>

namespace ostrane {

void AppendQuotedText(std::string& out, std::string_view s);

inline std::string QuotedText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedText(out, s);
  return out;
}

}  // namespace ostrane
