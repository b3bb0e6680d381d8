/*
 * Runs SQL against PostgreSQL over a pool of libpq connections and turns the text replies into C++
 * values. A call enters through PgPool; Core takes a connection, executes, copies the reply into
 * Rows and gives the connection back. Exec and Ping block the calling thread, while Query hands
 * the same work to a Workers thread and posts the answer to the awaiting coroutine's executor. The
 * connection accounting is shared under Core's mutex, but an acquired connection belongs to one
 * caller until it is released. The free functions mask passwords in connection strings and parse
 * text values.
 */
#include "platform/pg/pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrane::platform::pg {

namespace asio = boost::asio;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libpq messages span several lines (DETAIL, HINT, "Is the server running");
// the first line carries the message itself.
std::string FirstLine(const char* msg) {
  if (msg == nullptr) {
    return std::string();
  }
  // Trimming before the search keeps a leading newline from producing an empty first line. Without
  // a newline, find returns npos and substr keeps the whole text.
  std::string_view s = Trim(msg);
  return std::string(Trim(s.substr(0, s.find('\n'))));
}

// A move-only unit of work for the worker threads.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

// Holds the callable by value, so lambdas with move-only captures work; std::function would
// require them to be copyable.
template <class F>
class FnJob final : public Job {
 public:
  explicit FnJob(F f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<Job> MakeJob(F f) {
  return std::make_unique<FnJob<F>>(std::move(f));
}

// Threads that run Query's blocking Exec calls. Queued jobs are finished
// before the threads end.
class Workers {
 public:
  explicit Workers(int n) {
    threads_.reserve(n);
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] { Loop(); });
    }
  }

  ~Workers() {
    {
      // Setting the flag under the mutex means a worker cannot check the condition, miss the
      // change and then sleep through the notification.
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  void Submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        // After the wait, an empty queue can only mean stop_ is set. While jobs remain, a stopping
        // worker keeps taking them, which is how the queue gets drained.
        if (queue_.empty()) {
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock so other workers can take jobs meanwhile. The job is destroyed at
      // the end of this iteration, which drops its captures before the thread waits again.
      job->Run();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One server connection. The server announces a forced disconnect
// (termination, shutdown) with a FATAL message that may arrive while the
// connection sits idle; libpq hands it to the notice receiver.
struct Conn {
  PGconn* pg = nullptr;
  // Once set it stays set; Reusable and Release both refuse such a connection.
  bool fatal = false;

  static void OnNotice(void* arg, const PGresult* res) {
    // The ordinary severity field is translated to the server's language, so only the
    // non-localized one can be compared with fixed words. It may be absent, hence the null check.
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
      static_cast<Conn*>(arg)->fatal = true;
    }
  }
};

void Close(Conn* c) {
  // The connection goes first, because libpq holds the Conn pointer as the argument of its notice
  // receiver.
  PQfinish(c->pg);
  delete c;
}

// Connections and their accounting; shared with in-flight jobs so a job
// never outlives what it uses.
class Core {
 public:
  Core(std::string url, PoolOptions options) : url_(std::move(url)) {
    // Zero and negative limits both become 0. The idle limit is then capped by a finite open
    // limit: max_open 4 with max_idle 10 keeps at most 4 idle connections. A max_idle of 0 makes
    // Release close each connection.
    max_open_ = options.max_open > 0 ? options.max_open : 0;
    max_idle_ = options.max_idle > 0 ? options.max_idle : 0;
    if (max_open_ > 0) {
      max_idle_ = std::min(max_idle_, max_open_);
    }
  }

  ~Core() {
    for (Conn* c : idle_) {
      Close(c);
    }
  }

  int max_open() const { return max_open_; }

  Result<Rows> Exec(std::string_view sql, const std::vector<Param>& params) {
    // The protocol carries the parameter count in 16 bits. This check and the NUL check come
    // before Acquire, so bad input never occupies a connection.
    if (params.size() > 65535) {
      return Error("pg: too many parameters");
    }
    // Entries left null are sent as SQL NULL. The others point into `params`, which must stay
    // unchanged until PQexecParams returns.
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (!params[i]) {
        continue;
      }
      // libpq takes C strings: a NUL byte would silently cut the value.
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): looks for a NUL inside
      if (std::memchr(params[i]->data(), '\0', params[i]->size()) != nullptr) {
        return Error("pg: parameter $" + std::to_string(i + 1) + " contains a NUL byte");
      }
      values[i] = params[i]->c_str();
    }
    // A string_view need not end in a NUL, which libpq requires, so the text is copied.
    const std::string query(sql);

    Result<Conn*> acquired = Acquire();
    if (!acquired.ok()) {
      return acquired.error();
    }
    Conn* conn = *acquired;
    // The null type array lets the server infer parameter types, and the final 0 asks for results
    // as text, the form the Parse functions read.
    PGresult* res = PQexecParams(conn->pg, query.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    // Convert must come before PQclear and Release: it reads cells from the result and may read
    // the error text from the connection, which another thread can use once released.
    Result<Rows> out = Convert(conn->pg, res);
    PQclear(res);
    Release(conn);
    return out;
  }

 private:
  static Result<Rows> Convert(PGconn* conn, PGresult* res) {
    // libpq returns no result when it runs out of memory or cannot send the command; the reason is
    // then on the connection.
    if (res == nullptr) {
      return Error(FirstLine(PQerrorMessage(conn)));
    }
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        return Error("pg: COPY is not supported");
      default: {
        std::string msg = FirstLine(PQresultErrorMessage(res));
        if (msg.empty()) {
          msg = FirstLine(PQerrorMessage(conn));
        }
        // Errors raised by libpq itself, such as a lost connection, carry no SQLSTATE. They are
        // returned without a ServerError payload, so SQLState gives an empty view for them.
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (state != nullptr && *state != '\0') {
          return Error::WithPayload(std::move(msg), ServerError{state});
        }
        return Error(std::move(msg));
      }
    }
    Rows rows;
    const int ncols = PQnfields(res);
    const int nrows = PQntuples(res);
    rows.columns.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
      rows.columns.emplace_back(PQfname(res, c));
    }
    rows.rows.resize(nrows);
    for (int r = 0; r < nrows; ++r) {
      auto& row = rows.rows[r];
      row.reserve(ncols);
      for (int c = 0; c < ncols; ++c) {
        // PQgetvalue returns an empty string for NULL too, so only this test keeps NULL and ''
        // apart.
        if (PQgetisnull(res, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        }
      }
    }
    // PQcmdTuples gives an empty string for commands without a row count. ParseInt rejects that,
    // and `affected` keeps its initial value.
    if (Result<int64_t> n = ParseInt(PQcmdTuples(res)); n.ok()) {
      rows.affected = *n;
    }
    return rows;
  }

  // An idle connection is reusable when the server has not closed it in the
  // meantime (restart, idle timeout, pg_terminate_backend). PQconsumeInput
  // reads what arrived without blocking (libpq keeps its socket
  // non-blocking); PQisBusy parses it, which reports a FATAL notice.
  static bool Reusable(Conn* c) {
    if (PQstatus(c->pg) != CONNECTION_OK || PQconsumeInput(c->pg) != 1) {
      return false;
    }
    (void)PQisBusy(c->pg);
    // The status is read again because consuming and parsing input may have changed it since the
    // first test. OnNotice runs inside those calls, on this thread, so `fatal` is up to date here.
    return !c->fatal && PQstatus(c->pg) == CONNECTION_OK &&
           PQtransactionStatus(c->pg) == PQTRANS_IDLE;
  }

  Result<Conn*> Connect() {
    PGconn* c = PQconnectdb(url_.c_str());
    if (c == nullptr) {
      return Error("pg: out of memory");
    }
    // A failed attempt still returns an object that needs PQfinish, and its message must be copied
    // before that call frees it.
    if (PQstatus(c) != CONNECTION_OK) {
      Error err(FirstLine(PQerrorMessage(c)));
      PQfinish(c);
      return err;
    }
    // Allocated on the heap so that the address given to the notice receiver stays valid while the
    // pointer moves between idle_ and callers.
    auto* conn = new Conn{c};
    // Notices are not written to stderr; only a forced disconnect matters.
    PQsetNoticeReceiver(c, &Conn::OnNotice, conn);
    // Timestamps are read back as text; fix their format.
    const char* style = PQparameterStatus(c, "DateStyle");
    // The reported value also names the field order, as in "ISO, MDY", so only the first three
    // characters are compared. ParseTimestamp depends on the year-first ISO form.
    if (style == nullptr || std::strncmp(style, "ISO", 3) != 0) {
      PGresult* res = PQexec(c, "SET DateStyle TO ISO");
      const bool ok = res != nullptr && PQresultStatus(res) == PGRES_COMMAND_OK;
      Error err = ok ? Error() : Error(FirstLine(PQerrorMessage(c)));
      PQclear(res);
      if (!ok) {
        Close(conn);
        return err;
      }
    }
    return conn;
  }

  // Prefers an idle connection, then opens a new one if the limit allows, and otherwise waits. The
  // caller must hand the result back through Release, or its slot stays counted in open_.
  Result<Conn*> Acquire() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (!idle_.empty()) {
        // The most recently released connection is taken first, so the ones at the front stay idle
        // longest.
        Conn* c = idle_.back();
        idle_.pop_back();
        if (Reusable(c)) {
          return c;
        }
        --open_;
        Close(c);
      }
      if (max_open_ == 0 || open_ < max_open_) {
        // The slot is counted before the lock is dropped, since connecting blocks on the network.
        // With max_open 2 and one connection open, open_ becomes 2 at once and a third caller
        // waits instead of exceeding the limit.
        ++open_;
        lk.unlock();
        Result<Conn*> c = Connect();
        if (!c.ok()) {
          lk.lock();
          // A failed attempt returns its slot and wakes one waiter, which may otherwise sleep
          // although there is room again.
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      // Wakes when Release or a failed Connect notifies; the loop then checks everything again, as
      // another caller may have been quicker.
      cv_.wait(lk);
    }
  }

  // Broken connections and ones left inside a transaction or COPY are closed
  // rather than handed to the next caller.
  void Release(Conn* c) {
    // Can be computed without the lock because the caller still owns the connection exclusively.
    const bool healthy =
        !c->fatal && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE;
    Conn* close = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (healthy && static_cast<int>(idle_.size()) < max_idle_) {
        idle_.push_back(c);
      } else {
        // The slot is freed under the lock, but the connection is closed after it, so other
        // callers do not wait for PQfinish.
        --open_;
        close = c;
      }
    }
    // Needed in both cases: a waiter can use either the idle connection or the freed slot.
    cv_.notify_one();
    if (close != nullptr) {
      Close(close);
    }
  }

  // Constant, so Connect can read it without holding mu_.
  const std::string url_;
  int max_open_ = 0;  // 0 = unlimited
  int max_idle_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;
  int open_ = 0;  // idle + in use + being opened
};

// Adapts the blocking Core::Exec to an Asio completion token. `workers` is passed on as a raw
// pointer and must still exist when the operation starts; the Core is kept alive by the job's own
// shared_ptr.
template <class Token>
auto AsyncExec(std::shared_ptr<Core> core, Workers& workers, std::string sql,
               std::vector<Param> params, Token&& token) {
  return asio::async_initiate<Token, void(Result<Rows>)>(
      [](auto handler, std::shared_ptr<Core> core, Workers* workers, std::string sql,
         std::vector<Param> params) {
        // Keeps the caller's executor alive until the answer is posted back.
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        workers->Submit(
            MakeJob([core = std::move(core), handler = std::move(handler), ex = std::move(ex),
                     sql = std::move(sql), params = std::move(params)]() mutable {
              Result<Rows> result = core->Exec(sql, params);
              // The handler is posted rather than called here, so the caller's continuation runs
              // on its own executor and does not occupy a database worker.
              asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
              });
            }));
      },
      token, std::move(core), &workers, std::move(sql), std::move(params));
}

class PgPool final : public Pool {
 public:
  PgPool(std::string url, PoolOptions options)
      : core_(std::make_shared<Core>(std::move(url), options)) {}

  Error Ping() override {
    // Goes through the same pool as other calls, so it may wait for a free connection.
    Result<Rows> r = core_->Exec("SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  Result<Rows> Exec(std::string_view sql, const std::vector<Param>& params) override {
    return core_->Exec(sql, params);
  }

  Task<Result<Rows>> Query(std::string sql, std::vector<Param> params) override {
    // Never more threads than connections: a worker blocks at most on the
    // pool's own limit.
    std::call_once(workers_once_, [this] {
      // Created on the first Query, so a pool used only through Exec starts no threads. A max_open
      // of 4 gives 4 threads; with no limit, at most 16 queries from Query run at once.
      workers_ = std::make_unique<Workers>(core_->max_open() > 0 ? core_->max_open() : 16);
    });
    co_return co_await AsyncExec(core_, *workers_, std::move(sql), std::move(params),
                                 asio::use_awaitable);
  }

 private:
  std::shared_ptr<Core> core_;
  std::once_flag workers_once_;
  std::unique_ptr<Workers> workers_;
};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// key=value form: every "password = value" gets its value masked; quoted
// values ('...' with backslash escapes) are masked whole.
std::string MaskKeyValue(std::string_view dsn) {
  // Everything except masked values is copied byte for byte, which WithoutSecrets relies on. For
  // example, "host=db password='a b' port=1" becomes "host=db password=xxxxx port=1".
  std::string out;
  out.reserve(dsn.size());
  size_t i = 0;
  while (i < dsn.size()) {
    while (i < dsn.size() && IsSpace(dsn[i])) {
      out.push_back(dsn[i++]);
    }
    size_t key_start = i;
    while (i < dsn.size() && !IsSpace(dsn[i]) && dsn[i] != '=') {
      ++i;
    }
    std::string_view key = dsn.substr(key_start, i - key_start);
    out.append(key);
    while (i < dsn.size() && IsSpace(dsn[i])) {
      out.push_back(dsn[i++]);
    }
    // A word without '=' is already copied, so scanning resumes at the next word.
    if (i >= dsn.size() || dsn[i] != '=') {
      continue;
    }
    out.push_back(dsn[i++]);
    while (i < dsn.size() && IsSpace(dsn[i])) {
      out.push_back(dsn[i++]);
    }
    size_t value_start = i;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') {
        // An escaped quote does not end the value. The bound on i + 1 keeps a trailing backslash
        // from moving i past the end. With no closing quote, the value runs to the end of the
        // string.
        i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
      }
      if (i < dsn.size()) {
        ++i;
      }
    } else {
      while (i < dsn.size() && !IsSpace(dsn[i])) {
        i += (dsn[i] == '\\' && i + 1 < dsn.size()) ? 2 : 1;
      }
    }
    if (key == "password") {
      out.append("xxxxx");
    } else {
      out.append(dsn.substr(value_start, i - value_start));
    }
  }
  return out;
}

std::string MaskURL(std::string_view url, size_t authority_start) {
  std::string out(url.substr(0, authority_start));
  // The authority ends at the path, query or fragment; user information ends
  // at its last '@', so a stray '@' inside the password stays masked too.
  size_t end = url.find_first_of("/?#", authority_start);
  std::string_view authority =
      url.substr(authority_start, end == std::string_view::npos ? url.npos : end - authority_start);
  size_t at = authority.rfind('@');
  size_t rest = authority_start;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1));
      out.append("xxxxx");
    } else {
      out.append(userinfo);
    }
    // Points at the '@' itself, so the separator is copied along with the tail.
    rest = authority_start + at;
  }
  std::string_view tail = url.substr(rest);
  size_t q = tail.find('?');
  if (q == std::string_view::npos) {
    out.append(tail);
    return out;
  }
  out.append(tail.substr(0, q + 1));
  std::string_view query = tail.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) {
      out.push_back('&');
    }
    first = false;
    if (StartsWith(pair, "password=")) {
      out.append("password=xxxxx");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Reads exactly n digits at `pos`. On failure neither `pos` nor `out` changes; on success `pos`
// stands just after the digits.
bool ParseDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// `text` with every copy of the secret parts of `url` masked: libpq quotes
// the connection string (or a piece of it) in its parse errors.
std::string WithoutSecrets(std::string text, std::string_view url) {
  const std::string masked = MaskPassword(url);
  // What masking changed lies between the common prefix and suffix.
  size_t pre = 0;
  while (pre < url.size() && pre < masked.size() && url[pre] == masked[pre]) {
    ++pre;
  }
  size_t suf = 0;
  // Subtracting `pre` keeps the suffix from overlapping the prefix. For "password=abc host=h" the
  // prefix has 9 characters and the suffix 7, which leaves "abc" of the 19.
  while (suf < url.size() - pre && suf < masked.size() - pre &&
         url[url.size() - 1 - suf] == masked[masked.size() - 1 - suf]) {
    ++suf;
  }
  const std::string_view secret = url.substr(pre, url.size() - pre - suf);
  // An empty needle would match at every position and fill the message with masks.
  if (secret.empty()) {
    return text;
  }
  // Resuming 5 characters on skips the mask just written; a secret of "x" would otherwise be found
  // inside it endlessly.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Open(std::string url, PoolOptions options) {
  char* errmsg = nullptr;
  // Checks only the syntax. No connection is made here, so an unreachable server shows up at the
  // first Ping, Exec or Query.
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg != nullptr ? FirstLine(errmsg) : "out of memory";
    PQfreemem(errmsg);
    return Error("pg: invalid connection string: " + WithoutSecrets(std::move(msg), url));
  }
  PQconninfoFree(opts);
  return std::shared_ptr<Pool>(std::make_shared<PgPool>(std::move(url), options));
}

std::string_view SQLState(const Error& err) {
  const ServerError* e = err.As<ServerError>();
  // The view does not own its characters, so it must not be used after the error's payload is
  // gone.
  return e != nullptr ? std::string_view(e->sqlstate) : std::string_view();
}

std::string MaskPassword(std::string_view url) {
  // Any "scheme://" URL (postgres, postgresql, clickhouse, ...); otherwise a
  // key=value connection string.
  size_t sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0) {
    bool scheme = true;
    for (char c : url.substr(0, sep)) {
      scheme = scheme &&
               (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (scheme) {
      return MaskURL(url, sep + 3);
    }
  }
  return MaskKeyValue(url);
}

bool ParseBool(std::string_view s) {
  // Matching is exact: "f", an empty string and "True" all give false, and bad input is not
  // reported.
  return s == "t" || s == "true" || s == "TRUE" || s == "1" || s == "on" || s == "yes";
}

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // The whole string must be consumed, so "12a" fails, as do a leading space or '+'. Values beyond
  // 64 bits are reported through `ec`.
  if (s.empty() || ec != std::errc() || ptr != end) {
    return Error("pg: invalid integer \"" + std::string(s) + "\"");
  }
  return v;
}

// Returns the instant in UTC: "2024-03-01 12:30:15.25+02" gives 10:30:15.25 on that day. The time
// of day is required, while the fraction and zone are optional.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return Error("pg: invalid timestamp \"" + std::string(s) + "\""); };
  // Years may have more than four digits.
  size_t pos = 0;
  int64_t year = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    year = year * 10 + (s[pos] - '0');
    if (++pos > 6) {
      return bad();
    }
  }
  // This also turns away PostgreSQL's "infinity" and "-infinity", which begin with no digits.
  if (pos < 4) {
    return bad();
  }
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The conditions run left to right and stop at the first failure, so each read is preceded by
  // its bounds check and `pos` advances in step. Reordering them would break both.
  if (pos >= s.size() || s[pos++] != '-' || !ParseDigits(s, pos, 2, month) || pos >= s.size() ||
      s[pos++] != '-' || !ParseDigits(s, pos, 2, day) || pos >= s.size() ||
      (s[pos] != ' ' && s[pos] != 'T') || !ParseDigits(s, ++pos, 2, hour) || pos >= s.size() ||
      s[pos++] != ':' || !ParseDigits(s, pos, 2, minute) || pos >= s.size() || s[pos++] != ':' ||
      !ParseDigits(s, pos, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is truncated, not
      // rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) {
      return bad();
    }
    // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more factors of ten make
    // 250000000.
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  // Text without a zone keeps offset 0 and is therefore read as UTC.
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!ParseDigits(s, pos, 2, oh)) {
      return bad();
    }
    if (pos < s.size() && s[pos] == ':') {
      if (!ParseDigits(s, ++pos, 2, om)) {
        return bad();
      }
      if (pos < s.size() && s[pos] == ':' && !ParseDigits(s, ++pos, 2, os)) {
        return bad();
      }
    }
    // The sign covers all parts: "-03:30" gives -12600, not -10800 + 1800.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (pos != s.size()) {
    return bad();  // " BC" and anything else unexpected
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects dates such as February 29 in a common year. Second 60 is accepted and carries
  // into the next minute through the sum below.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  // The offset is subtracted because local time is ahead of UTC for positive zones: 01:00 at +01
  // is 00:00 UTC.
  const int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 +
                       minute * 60 + second - offset;
  // system_clock counts nanoseconds in 64 bits: about 1677..2262.
  constexpr int64_t kLimit = 9'000'000'000;
  if (secs > kLimit || secs < -kLimit) {
    return Error("pg: timestamp out of range \"" + std::string(s) + "\"");
  }
  // The fraction is added forward even before 1970: 23:59:59.5 on 1969-12-31 is -1 s plus 0.5 s.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs)) +
                                  duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

}  // namespace ostrane::platform::pg
