#pragma once
// A ClickHouse client over the native TCP protocol: handshake with revision
// negotiation, queries, batch inserts, ping, and a small connection pool.
// Blocks travel uncompressed. Column types: String, FixedString(N), Int8..64,
// UInt8..64, Float32/64, Date, DateTime (with or without a zone) and
// Nullable of these.
//
// The protocol of the servers this targets (revision 54412 and older) has no
// server-side query parameters, so values are bound on the client: each "?"
// of the statement is replaced by the literal of its value, written by
// Literal(), the one function that turns outside text into SQL.
//
// Every call is blocking and takes an optional deadline; run them on a
// worker thread, never on an I/O thread.
//
// Thread-safety: Pool is safe for concurrent use; a Batch belongs to one
// thread. Passwords are never part of an error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace ostrane::platform::clickhouse {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using TimePoint = std::chrono::system_clock::time_point;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 9000;
  std::string database = "default";
  std::string user = "default";
  std::string password;
  std::chrono::milliseconds dialTimeout{10000};
  // Bound of every read or write when the call has no deadline.
  std::chrono::milliseconds readTimeout{300000};
  int maxOpenConns = 10;
  int maxIdleConns = 5;
  std::string clientName = "Ostrane IA";
};

// clickhouse://[user[:password]@]host[:port][/database][?options]
// (scheme "tcp" too). Options: dial_timeout, read_timeout (Go-style
// durations such as "5s", "250ms", or whole seconds), max_open_conns,
// max_idle_conns, and compress / secure when false. Anything else is an error.
Result<Options> ParseDSN(std::string_view dsn);
// The DSN with its password replaced by "xxxxx" (for logs).
std::string MaskDSN(std::string_view dsn);

// A value to bind or to append to an insert. Strings are views: the text
// must outlive the call that takes the value.
using Value =
    std::variant<std::nullptr_t, std::string_view, int64_t, uint64_t, double, bool, TimePoint>;

// The SQL literal of a value: strings single-quoted with "\" and "'"
// backslash-escaped and every control byte as \xHH; times as
// toDateTime(<unix seconds>); bools as 1/0; null as NULL.
std::string Literal(const Value& v);
// `sql` with each "?" outside quotes and comments replaced by the literal of
// the next value. Fails when the counts differ.
Result<std::string> Bind(std::string_view sql, std::span<const Value> params);

// Payload of errors the server sent (see Error::As).
struct ServerException {
  int32_t code = 0;
  std::string name;  // e.g. "DB::Exception"
};
// The server's error code inside `err`, or 0.
int32_t ExceptionCode(const Error& err);

// One column of a result or of an insert, stored by kind.
namespace wire {
class Reader;
}

class Column {
 public:
  enum class Kind {
    kString,
    kFixedString,
    kInt8,
    kInt16,
    kInt32,
    kInt64,
    kUInt8,
    kUInt16,
    kUInt32,
    kUInt64,
    kFloat32,
    kFloat64,
    kDate,
    kDateTime,
  };

  // Parses a server type name ("UInt32", "Nullable(String)",
  // "DateTime('UTC')", ...).
  static Result<Column> OfType(std::string name, std::string type);

  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  Kind kind() const { return kind_; }
  bool nullable() const { return nullable_; }
  size_t size() const { return nulls_.empty() ? size_of_values() : nulls_.size(); }

  // Typed reads; an error when the column's kind does not convert.
  bool IsNull(size_t row) const { return nullable_ && nulls_[row] != 0; }
  Result<std::string_view> String(size_t row) const;
  Result<uint64_t> UInt(size_t row) const;   // unsigned kinds, Date, DateTime
  Result<int64_t> Int(size_t row) const;     // every integer kind that fits
  Result<double> Float(size_t row) const;    // float kinds
  Result<TimePoint> Time(size_t row) const;  // Date, DateTime

  // Appends one value converted to the column's type; an error (and no
  // change) when it does not convert or is out of range.
  Error Append(const Value& v);
  // Removes the last value (undoes an Append).
  void PopBack();

  // Wire form of the values (after name and type).
  void Encode(std::string& out) const;
  // Appends `rows` values read in wire form.
  Error Decode(wire::Reader& in, size_t rows);

 private:
  size_t size_of_values() const;
  std::string name_;
  std::string type_;
  Kind kind_ = Kind::kString;
  bool nullable_ = false;
  size_t fixed_ = 0;  // FixedString(N)
  std::vector<uint8_t> nulls_;
  // String values back to back, and where each one ends: no allocation per
  // value on insert or read.
  std::string bytes_;
  std::vector<size_t> ends_;
  std::vector<uint64_t> uints_;  // unsigned kinds, Date (days), DateTime (seconds)
  std::vector<int64_t> ints_;
  std::vector<double> floats_;
};

// The rows of a query: every column of every data block, concatenated.
struct Rows {
  std::vector<Column> columns;
  size_t rows = 0;
};

class Conn;

// An insert in progress on one pooled connection. The server has sent the
// table's columns; rows are converted to them as they are appended and sent
// together by Send. A Batch dropped without Send closes its connection, so
// nothing of it is written.
class Batch {
 public:
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  const std::vector<Column>& columns() const { return columns_; }
  size_t rows() const { return rows_; }
  // One row, one value per column in table order.
  Error Append(std::span<const Value> row);
  // Sends every row and waits for the server's acknowledgement.
  Error Send(Deadline deadline);

 private:
  friend class Pool;
  Batch() = default;
  std::shared_ptr<class Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::vector<Column> columns_;
  size_t rows_ = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Prepares the pool; connects lazily.
  static std::shared_ptr<Pool> Open(Options options);
  ~Pool();

  const Options& options() const { return options_; }

  // One round trip on a pooled connection.
  Error Ping(Deadline deadline);
  // Runs a statement that returns no rows (DDL and the like).
  Error Exec(std::string_view sql, Deadline deadline);
  // Runs a query and reads every row.
  Result<Rows> Query(std::string_view sql, Deadline deadline);
  // Starts `insert` ("INSERT INTO t" or "INSERT INTO t (a, b)"; " VALUES" is
  // added) and reads the table's columns.
  Result<std::unique_ptr<Batch>> PrepareBatch(std::string_view insert, Deadline deadline);

  // Connections currently open (idle or in use).
  int OpenConns() const;

 private:
  friend class Batch;
  explicit Pool(Options options);
  Result<std::unique_ptr<Conn>> acquire(Deadline deadline);
  void release(std::unique_ptr<Conn> conn);

  const Options options_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrane::platform::clickhouse
