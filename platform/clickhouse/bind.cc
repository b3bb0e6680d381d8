#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/clickhouse/clickhouse.h"

namespace ostrane::platform::clickhouse {

namespace {

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\'');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\'' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      // NUL, line breaks and other control bytes never reach the parser raw.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\'');
}

}  // namespace

std::string Literal(const Value& v) {
  std::string out;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = "NULL";
  } else if (const auto* s = std::get_if<std::string_view>(&v)) {
    appendQuoted(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) {
      out = "nan";
    } else if (std::isinf(*d)) {
      out = *d > 0 ? "inf" : "-inf";
    } else {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof(buf), *d);
      out.assign(buf, r.ptr);
    }
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out = *b ? "1" : "0";
  } else if (const auto* t = std::get_if<TimePoint>(&v)) {
    // Unix seconds are independent of the server's time zone. A DateTime
    // holds 1970 to 2106; a time outside is clamped to that range, since the
    // server would wrap it round (1960 would read as 2096).
    auto secs = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
    secs = std::clamp<int64_t>(secs, 0, 4294967295);
    out = "toDateTime(" + std::to_string(secs) + ")";
  }
  return out;
}

Result<std::string> Bind(std::string_view sql, std::span<const Value> params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 16);
  size_t next = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Copy a quoted part as it is, backslash escapes included.
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) {
        j += sql[j] == '\\' ? 2 : 1;
      }
      if (j >= sql.size()) {
        return Error("unterminated quote in statement");
      }
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      j = j == std::string_view::npos ? sql.size() : j;
      out.append(sql.substr(i, j - i));
      i = j - 1;
    } else if (c == '?') {
      if (next >= params.size()) {
        return Error("statement has more placeholders than the " + std::to_string(params.size()) +
                     " values given");
      }
      out += Literal(params[next++]);
    } else {
      out.push_back(c);
    }
  }
  if (next != params.size()) {
    return Error("statement has " + std::to_string(next) + " placeholders for " +
                 std::to_string(params.size()) + " values");
  }
  return out;
}

int32_t ExceptionCode(const Error& err) {
  const ServerException* e = err.As<ServerException>();
  return e == nullptr ? 0 : e->code;
}

}  // namespace ostrane::platform::clickhouse
