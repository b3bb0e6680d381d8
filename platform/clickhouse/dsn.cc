/*
 * Turns a ClickHouse connection URL into an Options value, and makes a printable form of such a
 * URL. ParseDSN goes through scheme, host, port, user info, database and query parameters in that
 * order and stops at the first bad one, so a caller gets either complete Options or an error. What
 * the URL leaves out keeps its Options default. MaskDSN works separately and also takes text that
 * does not parse.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "platform/clickhouse/clickhouse.h"

namespace ostrane::platform::clickhouse {

namespace {

// "5s", "250ms", "1m30s", "2.5s" or a whole number of seconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Error("invalid duration \"" + std::string(text) + "\""); };
  if (text.empty()) {
    return bad();
  }
  // Digits alone mean seconds, so "90" gives 90000 ms. The limit of 365 days is checked before the
  // multiplication, which therefore cannot overflow.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t s = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), s);
    if (r.ec != std::errc() || s > 86400 * 365) {
      return bad();
    }
    return std::chrono::milliseconds(s * 1000);
  }
  double total_ms = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Each turn takes one number and its unit: "1m30s" adds 60000, then 30000, for 90000 ms. Text
    // with no number in front, or a number with no unit behind it, is refused.
    size_t n = rest.find_first_not_of("0123456789.");
    if (n == 0 || n == std::string_view::npos) {
      return bad();
    }
    double v = 0;
    auto r = std::from_chars(rest.data(), rest.data() + n, v);
    // Catches runs such as "1.2.3", where from_chars stops before the end of the digits and dots.
    if (r.ec != std::errc() || r.ptr != rest.data() + n) {
      return bad();
    }
    rest.remove_prefix(n);
    size_t u = rest.find_first_of("0123456789.");
    std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(unit.size());
    if (unit == "ms") {
      total_ms += v;
    } else if (unit == "s") {
      total_ms += v * 1000;
    } else if (unit == "m") {
      total_ms += v * 60000;
    } else if (unit == "h") {
      total_ms += v * 3600000;
    } else {
      return bad();
    }
  }
  // Tested before the cast, because converting a double that does not fit int64_t is undefined.
  // The cast then drops any fraction of a millisecond.
  if (total_ms > 86400.0 * 365 * 1000) {
    return bad();
  }
  return std::chrono::milliseconds(static_cast<int64_t>(total_ms));
}

Result<int> ParseCount(std::string_view key, std::string_view text) {
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer test refuses trailing characters, as in "10x"; empty text already fails in
  // from_chars.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0) {
    return Error("invalid " + std::string(key) + " \"" + std::string(text) + "\"");
  }
  return v;
}

bool IsFalse(std::string_view v) { return v == "false" || v == "0" || v.empty(); }

}  // namespace

Result<Options> ParseDSN(std::string_view dsn) {
  auto parsed = boost::urls::parse_uri(dsn);
  if (!parsed) {
    // The text may hold a password: never echo it.
    return Error("invalid URL");
  }
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "clickhouse" && u.scheme() != "tcp") {
    return Error("unsupported scheme \"" + std::string(u.scheme()) + "\"");
  }
  Options o;
  o.host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    o.host = u.host_address();
  }
  if (o.host.empty()) {
    return Error("missing host");
  }
  if (u.has_port()) {
    auto n = ParseCount("port", u.port());
    // ParseCount lets through 0 and whatever an int can hold, so the port range is checked here,
    // before the narrowing to uint16_t.
    if (!n.ok() || *n == 0 || *n > 65535) {
      return Error("invalid port \"" + std::string(u.port()) + "\"");
    }
    o.port = static_cast<uint16_t>(*n);
  }
  if (u.has_userinfo()) {
    std::string user = u.user();
    // An empty user name keeps the default user, while the password is taken over even when empty.
    if (!user.empty()) {
      o.user = user;
    }
    o.password = u.password();
  }
  std::string path = u.path();
  while (!path.empty() && path.front() == '/') {
    path.erase(0, 1);
  }
  // The leading slashes are gone by now, so "/db" names the database "db" and "/a/b" is refused.
  if (path.find('/') != std::string::npos) {
    return Error("invalid database \"" + path + "\"");
  }
  if (!path.empty()) {
    o.database = path;
  }
  for (auto param : u.params()) {
    const std::string key = param.key;
    const std::string value = param.has_value ? std::string(param.value) : std::string();
    if (key == "dial_timeout" || key == "read_timeout") {
      auto d = ParseDuration(value);
      if (!d.ok()) {
        return Error(key + ": " + d.error().message());
      }
      (key == "dial_timeout" ? o.dialTimeout : o.readTimeout) = *d;
    } else if (key == "max_open_conns" || key == "max_idle_conns") {
      auto n = ParseCount(key, value);
      if (!n.ok()) {
        return n.error();
      }
      (key == "max_open_conns" ? o.maxOpenConns : o.maxIdleConns) = *n;
    } else if (key == "compress" || key == "secure") {
      // "false" and "0" ask for nothing and pass; a value such as "true" is an error instead of
      // being dropped silently.
      if (!IsFalse(value)) {
        return Error("option " + key + "=" + value + " is not supported");
      }
    } else {
      // Unknown keys fail, so a misspelled option does not quietly leave a default in force.
      return Error("unknown option \"" + key + "\"");
    }
  }
  return o;
}

std::string MaskDSN(std::string_view dsn) {
  auto parsed = boost::urls::parse_uri(dsn);
  if (!parsed) {
    // Unparseable: hide everything between "//" and the last "@".
    std::string s(dsn);
    size_t start = s.find("//");
    size_t at = s.rfind('@');
    if (start != std::string::npos && at != std::string::npos && at > start) {
      s.replace(start + 2, at - start - 2, "xxxxx");
    }
    return s;
  }
  boost::urls::url u(*parsed);
  // Only the password is replaced; a URL without one is returned with nothing added.
  if (u.has_password()) {
    u.set_password("xxxxx");
  }
  return std::string(u.buffer());
}

}  // namespace ostrane::platform::clickhouse
