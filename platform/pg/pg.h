#pragma once
// PostgreSQL connection pool over libpq. Values are always bound as $n
// parameters (text format); libpq headers stay in pg.cc.
//
// Thread-safety: safe for concurrent use. Query() runs the blocking libpq
// call on the pool's own worker threads (at most max_open at once), so the
// awaiting coroutine's I/O thread never blocks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task.h"

namespace ostrane::platform::pg {

// A bound parameter: text, or SQL NULL.
using Param = std::optional<std::string>;

struct Rows {
  std::vector<std::string> columns;
  // Text values; nullopt for SQL NULL.
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t affected = 0;  // rows affected by INSERT/UPDATE/DELETE

  bool empty() const { return rows.empty(); }
};

// max_open <= 0: no limit on open connections. max_idle <= 0: no idle
// connection is kept; it is capped at max_open.
struct PoolOptions {
  int max_open = 25;
  int max_idle = 5;
};

// Payload of errors reported by the server (see Error::As): the SQLSTATE
// code, e.g. "23505" for a unique violation.
struct ServerError {
  std::string sqlstate;
};
// The SQLSTATE inside `err`, or empty when the error did not come from the
// server.
std::string_view SQLState(const Error& err);

class Pool {
 public:
  // Validates the URL and prepares the pool; connects lazily (like
  // database/sql). Fails only for a URL libpq cannot parse.
  static Result<std::shared_ptr<Pool>> Open(std::string url, PoolOptions options);
  virtual ~Pool() = default;

  // Connects (if needed) and runs a trivial round trip. Blocking.
  virtual Error Ping() = 0;
  // Runs one statement with bound parameters. Blocking; safe on any thread.
  virtual Result<Rows> Exec(std::string_view sql, const std::vector<Param>& params) = 0;
  // The same, run on the pool's worker threads and awaited.
  virtual Task<Result<Rows>> Query(std::string sql, std::vector<Param> params) = 0;
};

// The URL with any password replaced by "xxxxx" (for logs).
std::string MaskPassword(std::string_view url);

// Values helpers.
inline Param Text(std::string_view s) { return std::string(s); }
inline Param NullIfEmpty(std::string_view s) { return s.empty() ? Param() : Param(std::string(s)); }
bool ParseBool(std::string_view pg_text);  // "t"/"true" -> true
// A whole decimal number ("42", "-7"); anything else is an error.
Result<int64_t> ParseInt(std::string_view pg_text);
// A timestamp as the server writes it with DateStyle ISO (the pool sets it):
// "2026-01-05 09:30:00.123456+00", "+05:30" offsets, or no offset for a
// timestamp without time zone (read as UTC). 'infinity' and BC dates are
// errors.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view pg_text);

}  // namespace ostrane::platform::pg
