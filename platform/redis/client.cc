/*
 * Pipelines RESP commands over one connection per I/O context and hands each caller the reply to
 * its last command. Client::Exec finds the connection of the calling coroutine's context and
 * passes the bytes to Submit, which queues them together with a Pending entry. MaybeWrite sends
 * the bytes, and StartRead and OnData match parsed replies to the front of that queue, while a
 * single timer enforces deadlines. Fail drops a broken connection, fails its queue and begins a
 * back-off, which a later Submit ends by connecting again.
 */
#include "platform/redis/client.h"

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstring>
#include <deque>

namespace ostrane::platform::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using ReplyHandler = asio::any_completion_handler<void(Result<Reply>)>;

const Error ErrConnecting = Error::Sentinel("redis: still connecting");

Result<Endpoint> ParseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    return Error("redis: invalid URL");
  }
  if (u->scheme() != "redis") {
    return Error("redis: unsupported URL scheme \"" + std::string(u->scheme()) + "\" (want redis)");
  }
  Endpoint ep;
  ep.host = u->host_address();
  if (ep.host.empty()) {
    return Error("redis: URL has no host");
  }
  // Bracketed IPv6 literals come without their brackets from host_address.
  if (u->has_port()) {
    // port_number also gives 0 for an empty port or one too large for 16 bits, so those are
    // rejected here too.
    if (u->port_number() == 0) {
      return Error("redis: invalid port in URL");
    }
    ep.port = u->port_number();
  }
  if (u->has_userinfo()) {
    ep.user = u->user();
    ep.password = u->password();
  }
  std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") {
    std::string_view db = path.substr(1);
    auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), ep.db);
    // The number must fill the whole path: "/2" selects 2, "/2x" is refused for its leftover text
    // and "/-1" for its sign.
    if (ec != std::errc() || p != db.data() + db.size() || ep.db < 0) {
      return Error("redis: invalid database number in URL");
    }
  }
  // Other parameters are ignored, and when timeout_ms is repeated the last value wins.
  for (auto param : u->params()) {
    if (param.key == "timeout_ms" && param.has_value) {
      int64_t ms = 0;
      auto [p, ec] =
          std::from_chars(param.value.data(), param.value.data() + param.value.size(), ms);
      if (ec != std::errc() || p != param.value.data() + param.value.size() || ms <= 0) {
        return Error("redis: invalid timeout_ms in URL");
      }
      ep.timeout = std::chrono::milliseconds(ms);
    }
  }
  return ep;
}

std::string MaskPassword(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    return "(invalid URL)";
  }
  // The parsed result is a view into the caller's text, so editing needs an owned copy.
  boost::urls::url copy(*u);
  if (copy.has_password()) {
    copy.set_password("xxxxx");
  }
  return std::string(copy.buffer());
}

// Held by the client and by each of its connections, so a connection kept alive by pending
// callbacks can outlive the Client.
struct Client::Shared {
  Endpoint endpoint;
  ClientOptions options;
  std::string handshake;  // AUTH, SELECT and on_connect, RESP-encoded
  // Replies to expect before the connection counts as set up: a password, database 3 and one
  // on_connect command make 3.
  size_t handshake_count = 0;
  // Successful hand-shakes of every connection of the client: a connection
  // in back-off that sees this move knows the server is back.
  std::atomic<uint64_t> connects{0};
};

// One TCP connection, touched only on its own executor's thread. The reply
// queue is FIFO: Redis answers commands of one connection in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<Client::Shared> shared)
      : ex_(std::move(ex)),
        shared_(std::move(shared)),
        socket_(ex_),
        timer_(ex_),
        backoff_(shared_->options.backoff_min) {}

  void Submit(std::string&& commands, size_t count, ReplyHandler handler);

 private:
  // Commands are queued in kConnecting and written in kReady. Leaving kBackoff takes a new
  // command; no timer does it.
  enum class State { kIdle, kConnecting, kReady, kBackoff };
  // One Submit call, or the hand-shake. Entries stand in the same order as their bytes in the
  // stream, which is what pairs replies with callers.
  struct Pending {
    ReplyHandler handler;  // empty for the hand-shake
    Clock::time_point sent;
    Clock::time_point deadline;
    size_t remaining;
    Reply last;
    // Set when the caller has been given a time-out. The entry stays queued to absorb its late
    // replies; removing it would shift every later reply to the wrong caller.
    bool done = false;
  };

  // Posts the handler instead of calling it, so a resumed caller that submits again cannot change
  // pending_ while OnData or OnTimer is working on it.
  void Complete(ReplyHandler h, Result<Reply> r) {
    asio::post(ex_, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
  void StartConnect();
  asio::awaitable<void> Connect(uint64_t epoch);
  void MaybeWrite();
  void StartRead();
  void OnData();
  void Arm(Clock::time_point at);
  void OnTimer();
  void Fail(const Error& err);

  asio::any_io_executor ex_;
  std::shared_ptr<Client::Shared> shared_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  State state_ = State::kIdle;
  // Bumped whenever the socket is dropped: callbacks of an older connection
  // see the change and leave.
  uint64_t epoch_ = 0;
  std::deque<Pending> pending_;
  std::string out_;      // queued, not yet written
  std::string writing_;  // being written
  bool write_active_ = false;
  std::vector<char> in_;
  size_t in_len_ = 0;
  bool timer_armed_ = false;
  Clock::time_point timer_at_;
  uint64_t timer_gen_ = 0;
  Clock::time_point retry_at_;
  std::chrono::milliseconds backoff_;
  uint64_t connects_seen_ = 0;
};

void Connection::Submit(std::string&& commands, size_t count, ReplyHandler handler) {
  const auto now = Clock::now();
  if (state_ == State::kBackoff) {
    // Another connection's success cuts the wait short: if connects was 4 when this one failed and
    // is now 5, the command tries to connect before retry_at_.
    if (now < retry_at_ && shared_->connects.load(std::memory_order_relaxed) == connects_seen_) {
      Complete(std::move(handler), Error("redis: unavailable"));
      return;
    }
    state_ = State::kIdle;
  }
  if (state_ == State::kIdle) {
    StartConnect();
  }
  if (out_.empty()) {
    out_.swap(commands);
  } else {
    out_.append(commands);
  }
  const auto deadline = now + shared_->options.timeout;
  // Must follow StartConnect, which puts the hand-shake at the front of both out_ and pending_.
  // The deadline runs from submission, so time spent connecting counts against it.
  pending_.push_back(Pending{std::move(handler), now, deadline, count, {}, false});
  Arm(deadline);
  MaybeWrite();
}

void Connection::StartConnect() {
  state_ = State::kConnecting;
  ++epoch_;
  in_len_ = 0;
  // The hand-shake goes first on the new connection, ahead of anything
  // queued while it opens.
  if (shared_->handshake_count > 0) {
    out_.insert(0, shared_->handshake);
    const auto now = Clock::now();
    // Counted from the start of the connect, so resolving, connecting and the hand-shake replies
    // share one connect_timeout.
    const auto deadline = now + shared_->options.connect_timeout;
    pending_.push_front(Pending{{}, now, deadline, shared_->handshake_count, {}, false});
    Arm(deadline);
  }
  asio::co_spawn(ex_, Connect(epoch_), [self = shared_from_this()](std::exception_ptr e) {
    if (e) {
      self->Fail(Error("redis: connect failed"));
    }
  });
}

asio::awaitable<void> Connection::Connect(uint64_t epoch) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  const auto& ep = shared_->endpoint;
  tcp::resolver resolver(ex_);
  // One timer covers both steps: with 1000 ms, a resolve that takes 300 leaves 700 for the
  // connect.
  asio::steady_timer limit(ex_, shared_->options.connect_timeout);
  // The first operation to finish cancels the other, and index 0 means the resolver won. as_tuple
  // turns an error into a plain value; as an exception, it would leave || waiting for the timer to
  // succeed.
  auto resolved = co_await (resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                   asio::as_tuple(asio::use_awaitable)) ||
                            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // While this was suspended the hand-shake deadline may have failed the connection and a new
  // attempt may have begun, so socket_ and state_ are no longer this coroutine's to touch.
  if (epoch != epoch_) {
    co_return;
  }
  if (resolved.index() != 0) {
    Fail(Error("redis: resolving " + ep.host + " timed out"));
    co_return;
  }
  auto [rec, results] = std::get<0>(resolved);
  if (rec) {
    Fail(Error("redis: resolve " + ep.host + ": " + rec.message()));
    co_return;
  }
  auto connected =
      co_await (asio::async_connect(socket_, results, asio::as_tuple(asio::use_awaitable)) ||
                limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (epoch != epoch_) {
    co_return;
  }
  if (connected.index() != 0) {
    Fail(Error("redis: connect to " + ep.host + ":" + std::to_string(ep.port) + " timed out"));
    co_return;
  }
  if (auto [cec, endpoint] = std::get<0>(connected); cec) {
    Fail(Error("redis: connect to " + ep.host + ":" + std::to_string(ep.port) + ": " +
               cec.message()));
    co_return;
  }
  error_code ec;
  // Sends small commands without waiting for earlier data to be acknowledged. An error costs only
  // latency and is ignored.
  socket_.set_option(tcp::no_delay(true), ec);
  state_ = State::kReady;
  // With no hand-shake the TCP connect itself is the success; otherwise OnData records it at the
  // last hand-shake reply.
  if (shared_->handshake_count == 0) {
    backoff_ = shared_->options.backoff_min;
    shared_->connects.fetch_add(1, std::memory_order_relaxed);
  }
  StartRead();
  MaybeWrite();
}

void Connection::MaybeWrite() {
  // Writes must not overlap on a socket. Commands arriving during one gather in out_ and leave
  // together when it completes.
  if (state_ != State::kReady || write_active_ || out_.empty()) {
    return;
  }
  write_active_ = true;
  // The buffer being sent must stay unchanged while out_ grows. After a lost connection writing_
  // can still hold old bytes, which the swap moves into out_, hence the clear.
  writing_.swap(out_);
  out_.clear();
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this(), epoch = epoch_](error_code ec, size_t) {
                      // A stale callback must not reset write_active_, as the newer connection may
                      // have a write in flight.
                      if (epoch != self->epoch_) {
                        return;
                      }
                      self->write_active_ = false;
                      self->writing_.clear();
                      if (ec) {
                        self->Fail(Error("redis: write: " + ec.message()));
                        return;
                      }
                      self->MaybeWrite();
                    });
}

void Connection::StartRead() {
  // Keeps at least 4096 bytes free. The first call allocates 16384; with 13000 of them holding an
  // unfinished reply, 3384 are free and the buffer doubles to 32768.
  if (in_.size() - in_len_ < 4096) {
    in_.resize(std::max<size_t>(in_.size() * 2, 16384));
  }
  socket_.async_read_some(
      asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
      [self = shared_from_this(), epoch = epoch_](error_code ec, size_t n) {
        if (epoch != self->epoch_) {
          return;
        }
        if (ec) {
          self->Fail(Error(ec == asio::error::eof
                               ? std::string("redis: connection closed by server")
                               : "redis: read: " + ec.message()));
          return;
        }
        self->in_len_ += n;
        self->OnData();
        if (epoch == self->epoch_) {
          self->StartRead();
        }
      });
}

void Connection::OnData() {
  size_t at = 0;
  const uint64_t epoch = epoch_;
  while (at < in_len_) {
    Reply reply;
    const size_t n = ParseReply(std::string_view(in_.data() + at, in_len_ - at), reply);
    // The reply is incomplete: its bytes are kept, and parsing starts over from its beginning
    // after the next read.
    if (n == 0) {
      break;
    }
    if (n == kProtocolError) {
      Fail(Error("redis: protocol error in reply"));
      return;
    }
    at += n;
    if (pending_.empty()) {
      Fail(Error("redis: reply without a command"));
      return;
    }
    Pending& p = pending_.front();
    // A timed-out command has an empty handler too, since it was moved out, so `done` is needed to
    // tell the two apart.
    const bool handshake = !p.handler && !p.done;
    if (handshake && reply.is_error()) {
      Fail(Error("redis: connection set-up refused: " + reply.str));
      return;
    }
    // For SET and INCR sent with count 2, the SET reply takes this to 1 and is dropped, even if it
    // is an error; the INCR reply takes it to 0 and goes to the caller.
    if (--p.remaining > 0) {
      continue;
    }
    if (handshake) {
      backoff_ = shared_->options.backoff_min;
      shared_->connects.fetch_add(1, std::memory_order_relaxed);
    } else if (!p.done) {
      Complete(std::move(p.handler), std::move(reply));
    }
    pending_.pop_front();
    if (epoch != epoch_) {
      return;
    }
  }
  if (at > 0) {
    std::memmove(in_.data(), in_.data() + at, in_len_ - at);
    in_len_ -= at;
  }
}

void Connection::Arm(Clock::time_point at) {
  // An earlier wake-up is enough, because OnTimer works out the next time again: armed for 5 ms, a
  // request for 8 is picked up when 5 fires.
  if (timer_armed_ && timer_at_ <= at) {
    return;
  }
  timer_armed_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code) {
    // Moving the expiry cancels the old wait, but its callback may already be queued without an
    // error, so the generation decides.
    if (gen != self->timer_gen_) {
      return;
    }
    self->timer_armed_ = false;
    self->OnTimer();
  });
}

void Connection::OnTimer() {
  if (pending_.empty()) {
    return;
  }
  const auto now = Clock::now();
  const auto& opts = shared_->options;
  // Replies already in the socket buffer are not late: the thread was busy.
  error_code ec;
  if (state_ == State::kReady && socket_.available(ec) > 0 && !ec) {
    Arm(now + std::chrono::milliseconds(1));
    return;
  }
  // The oldest entry counts even if its caller has already timed out, so a silent server is
  // noticed.
  if (state_ == State::kReady && pending_.front().sent + opts.stall_timeout <= now) {
    Fail(Error("redis: no reply for " + std::to_string(opts.stall_timeout.count()) + " ms"));
    return;
  }
  Clock::time_point next = Clock::time_point::max();
  for (Pending& p : pending_) {
    if (p.done) {
      continue;
    }
    if (p.deadline <= now) {
      if (!p.handler) {
        // Fail empties pending_, so the loop must not go on.
        Fail(Error("redis: connection set-up timed out"));
        return;
      }
      p.done = true;
      Complete(std::move(p.handler),
               state_ == State::kReady ? Error("redis: timeout") : ErrConnecting);
    } else {
      next = std::min(next, p.deadline);
    }
  }
  // Needed when all entries are done: with a 5 ms time-out and a 1000 ms stall limit, a lone
  // command fails at 5, and this wakes the timer at 1000 to drop the connection.
  if (state_ == State::kReady) {
    next = std::min(next, pending_.front().sent + opts.stall_timeout);
  }
  if (next != Clock::time_point::max()) {
    Arm(next);
  }
}

void Connection::Fail(const Error& err) {
  // A second report of the same loss must not double the delay again.
  if (state_ == State::kBackoff || state_ == State::kIdle) {
    return;
  }
  ++epoch_;
  error_code ec;
  socket_.close(ec);
  state_ = State::kBackoff;
  // With the defaults, failures in a row wait 25, 50, 100, 200, 400, 800 and then 1000 ms.
  retry_at_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, shared_->options.backoff_max);
  connects_seen_ = shared_->connects.load(std::memory_order_relaxed);
  out_.clear();
  write_active_ = false;
  in_len_ = 0;
  std::deque<Pending> failed;
  failed.swap(pending_);
  for (Pending& p : failed) {
    if (p.handler && !p.done) {
      Complete(std::move(p.handler), err);
    }
  }
}

namespace {
// Starts at 1 so that an empty ThreadCache matches no client. Ids are not reused, unlike
// addresses, so a stale entry cannot match a later client.
std::atomic<uint64_t> next_client_id{1};

// The last connection this thread used: most calls find theirs here
// without taking the client's lock.
struct ThreadCache {
  uint64_t client = 0;
  const void* context = nullptr;
  // Not owned: conns_ keeps it alive, and it is used only after the id matches the client being
  // called.
  Connection* conn = nullptr;
};
thread_local ThreadCache tl_cache;
}  // namespace

Client::Client(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), id_(next_client_id.fetch_add(1)) {}

Result<std::shared_ptr<Client>> Client::Create(std::string_view url, ClientOptions options) {
  auto ep = ParseURL(url);
  if (!ep.ok()) {
    return ep.error();
  }
  auto shared = std::make_shared<Shared>();
  shared->endpoint = std::move(*ep);
  shared->options = std::move(options);
  const Endpoint& e = shared->endpoint;
  if (e.timeout) {
    shared->options.timeout = *e.timeout;
  }
  // A user name without a password sends no AUTH.
  if (!e.password.empty()) {
    if (e.user.empty()) {
      AppendCommand(shared->handshake, {"AUTH", e.password});
    } else {
      AppendCommand(shared->handshake, {"AUTH", e.user, e.password});
    }
    ++shared->handshake_count;
  }
  if (e.db != 0) {
    AppendCommand(shared->handshake, {"SELECT", std::to_string(e.db)});
    ++shared->handshake_count;
  }
  // Comes last so that these commands run authenticated and in the selected database.
  shared->handshake.append(shared->options.on_connect);
  shared->handshake_count += shared->options.on_connect_count;
  return std::shared_ptr<Client>(new Client(std::move(shared)));
}

Client::~Client() = default;

const Endpoint& Client::endpoint() const { return shared_->endpoint; }

Connection& Client::ConnectionFor(const asio::any_io_executor& ex) {
  const void* ctx = &asio::query(ex, asio::execution::context);
  ThreadCache& tc = tl_cache;
  if (tc.client == id_ && tc.context == ctx) {
    return *tc.conn;
  }
  // Guards the map, which threads of several contexts may extend; the connection itself needs no
  // lock.
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = conns_[ctx];
  if (!slot) {
    slot = std::make_shared<Connection>(ex, shared_);
  }
  tc = ThreadCache{id_, ctx, slot.get()};
  return *slot;
}

// `count` must equal the number of commands in the string, or later replies reach the wrong
// callers.
Task<Result<Reply>> Client::Exec(std::string commands, size_t count) {
  auto ex = co_await asio::this_coro::executor;
  Connection& conn = ConnectionFor(ex);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Reply>)>(
      [&conn, &commands, count](auto handler) {
        conn.Submit(std::move(commands), count, ReplyHandler(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace ostrane::platform::redis
