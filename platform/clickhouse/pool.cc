/*
 * Shares a bounded set of connections between threads and runs statements and batch inserts on
 * them. Each operation takes a connection with acquire and gives it back through release, which
 * keeps it idle or closes it. A Batch holds its connection from PrepareBatch until Send or its
 * destructor, so an unfinished batch occupies one place in the pool. The idle list and the count
 * of open connections are shared state, guarded by one mutex.
 */
#include <condition_variable>
#include <mutex>

#include "platform/clickhouse/clickhouse.h"
#include "platform/clickhouse/conn.h"

namespace ostrane::platform::clickhouse {

struct Pool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  // Counts idle connections, those handed out and those still being dialled, so each path that
  // drops a connection must lower it by one.
  int open = 0;
};

std::shared_ptr<Pool> Pool::Open(Options options) {
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

Pool::Pool(Options options) : options_(std::move(options)), state_(std::make_unique<State>()) {}

Pool::~Pool() = default;

int Pool::OpenConns() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

Result<std::unique_ptr<Conn>> Pool::acquire(Deadline deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // Without a deadline, the wait for a free place is bounded by the read timeout.
  const Clock::time_point until = deadline ? *deadline : Clock::now() + options_.readTimeout;
  for (;;) {
    while (!s.idle.empty()) {
      // The most recently returned connection is tried first.
      std::unique_ptr<Conn> c = std::move(s.idle.back());
      s.idle.pop_back();
      // A connection the server closed while idle (restart, idle time-out)
      // is replaced instead of failing the caller's statement.
      if (c->Alive()) {
        return c;
      }
      --s.open;
    }
    if (options_.maxOpenConns <= 0 || s.open < options_.maxOpenConns) {
      // The place is reserved before the lock is released, so parallel callers cannot exceed the
      // limit while dialling, and a slow dial does not block the other users of the pool. A failed
      // dial gives the place back and wakes a waiter.
      ++s.open;
      lock.unlock();
      Result<std::unique_ptr<Conn>> c = Conn::Dial(options_, deadline);
      if (!c.ok()) {
        lock.lock();
        --s.open;
        s.cv.notify_one();
      }
      return c;
    }
    // A time-out counts only if there is still nothing to take; otherwise the loop goes round
    // again. That also covers spurious wake-ups.
    if (s.cv.wait_until(lock, until) == std::cv_status::timeout && s.idle.empty() &&
        s.open >= options_.maxOpenConns) {
      return Error("timed out waiting for a free connection");
    }
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // A negative maxIdleConns acts as 0: connections are then closed on return.
  if (conn->broken() || static_cast<int>(s.idle.size()) >= std::max(options_.maxIdleConns, 0)) {
    conn.reset();
    --s.open;
  } else {
    s.idle.push_back(std::move(conn));
  }
  // Either branch makes room for one waiter: an idle connection to reuse, or a place to dial a new
  // one.
  s.cv.notify_one();
}

Error Pool::Ping(Deadline deadline) {
  Result<std::unique_ptr<Conn>> c = acquire(deadline);
  if (!c.ok()) {
    return c.error();
  }
  Error e = (*c)->Ping(deadline);
  release(std::move(*c));
  return e;
}

Result<Rows> Pool::Query(std::string_view sql, Deadline deadline) {
  Result<std::unique_ptr<Conn>> c = acquire(deadline);
  if (!c.ok()) {
    return c.error();
  }
  Result<Rows> rows = (*c)->Query(sql, deadline);
  release(std::move(*c));
  return rows;
}

Error Pool::Exec(std::string_view sql, Deadline deadline) {
  Result<Rows> rows = Query(sql, deadline);
  return rows.ok() ? Error() : rows.error();
}

Result<std::unique_ptr<Batch>> Pool::PrepareBatch(std::string_view insert, Deadline deadline) {
  Result<std::unique_ptr<Conn>> c = acquire(deadline);
  if (!c.ok()) {
    return c.error();
  }
  std::string sql(insert);
  // The caller passes the INSERT without its VALUES keyword.
  sql += " VALUES";
  Result<std::vector<Column>> columns = (*c)->BeginInsert(sql, deadline);
  if (!columns.ok()) {
    release(std::move(*c));
    return columns.error();
  }
  std::unique_ptr<Batch> b(new Batch());
  // The batch shares ownership of the pool, because Send and the destructor still need its state.
  b->pool_ = shared_from_this();
  b->conn_ = std::move(*c);
  b->columns_ = std::move(*columns);
  return b;
}

Batch::~Batch() {
  if (conn_) {
    // The insert is half done: the connection cannot be reused.
    conn_.reset();
    std::lock_guard lock(pool_->state_->mu);
    --pool_->state_->open;
    pool_->state_->cv.notify_one();
  }
}

Error Batch::Append(std::span<const Value> row) {
  if (row.size() != columns_.size()) {
    return Error("expected " + std::to_string(columns_.size()) + " values, got " +
                 std::to_string(row.size()));
  }
  // A row is added to all columns or to none, and rows_ grows only after the last value is in.
  for (size_t i = 0; i < row.size(); ++i) {
    if (Error e = columns_[i].Append(row[i]); !e.ok()) {
      // Keep every column the same length: drop this row's earlier values.
      for (size_t j = 0; j < i; ++j) {
        columns_[j].PopBack();
      }
      return e;
    }
  }
  ++rows_;
  return Error();
}

Error Batch::Send(Deadline deadline) {
  if (!conn_) {
    return Error("batch already sent");
  }
  Error e = conn_->FinishInsert(columns_, rows_, deadline);
  // Moving the connection out leaves conn_ null, whatever the result: a second Send is refused and
  // the destructor has nothing to give back.
  pool_->release(std::move(conn_));
  return e;
}

}  // namespace ostrane::platform::clickhouse
