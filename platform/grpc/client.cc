/*
 * Makes unary gRPC calls over cleartext HTTP/2, with nghttp2 doing the framing and Asio the
 * sockets and timers. Channel::Call wraps the request in a Stream, looks up the channel's
 * Connection in the current I/O context and suspends; Connection hands the stream to its current
 * Session or dials a new one. Session submits the stream, nghttp2's callbacks collect headers and
 * data into it, and finish() posts the reply that resumes the caller. Connections, sessions and
 * streams carry no locks, so they must be used on their context's one thread; what contexts share
 * is Channel::Shared. Deadlines, cancellations, resets and lost connections also end in finish(),
 * where the first outcome wins.
 */
#include "platform/grpc/client.h"

#include <nghttp2/nghttp2.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace ostrane::platform::grpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using ReplyHandler = asio::any_completion_handler<void(Reply)>;

// Longest server text kept from a header (grpc-message, content-type).
constexpr size_t kMaxHeaderText = 16 * 1024;

// Shared by every context that uses the channel. Create fills the fields before the channel exists
// and they are read-only afterwards; closed is the exception, hence atomic.
struct Channel::Shared {
  std::string target;
  std::string host;
  std::string port;
  std::string authority;
  ChannelOptions options;
  std::atomic<bool> closed{false};
  // Key of this channel's Connection in each context's ConnectionService. It comes from a counter,
  // so a new channel does not inherit the entry of a destroyed one, as it could if the key were an
  // address.
  uint64_t id = 0;
};

namespace {

class Session;

// One call. Owned by the session's stream table while HTTP/2 knows the
// stream (nghttp2 holds raw pointers to it until the stream closes), and by
// the timer and cancellation hooks through weak references.
struct Stream {
  explicit Stream(const asio::any_io_executor& ex) : ex(ex), timer(ex) {}

  asio::any_io_executor ex;
  asio::steady_timer timer;
  // Emplaced, never assigned: Boost 1.81's any_completion_handler
  // move-assignment wraps itself.
  std::optional<ReplyHandler> handler;
  // A finished stream can stay in the session's table until nghttp2 closes it, so the callbacks
  // check this flag before touching the stream.
  bool done = false;  // the caller has its answer
  // Empty until Session::Add. The deadline and cancellation hooks go through Abort when it can be
  // locked and call finish() directly when it cannot.
  std::weak_ptr<Session> session;
  // Stays -1 while the stream is queued; Abort uses that to tell that there is nothing to reset on
  // the wire.
  int32_t id = -1;  // HTTP/2 stream id once submitted

  std::string path;
  // Byte 0 stays 0, meaning uncompressed; Call writes the body length into bytes 1 to 4,
  // big-endian.
  char prefix[5] = {};  // the message's length prefix
  std::string body;     // the serialized request
  // Treats both as one sequence: 0 to 4 lie in the prefix, and 5 is the first byte of body.
  size_t sent = 0;      // bytes of prefix + body handed to nghttp2
  Clock::time_point deadline;

  int http_status = 0;
  std::string content_type;
  // Kept apart from grpc_status because 0 there means success: a response without trailers must
  // not pass for one.
  bool has_grpc_status = false;
  int grpc_status = 0;
  std::string grpc_message;
  // Grows chunk by chunk in OnData and keeps the prefix until evaluate() strips it.
  std::string in;  // response DATA: prefix + message
  bool prefix_checked = false;
  // Meaningful once prefix_checked is set, which happens as soon as five bytes are in.
  size_t message_size = 0;
};

// Hands the caller its reply, once; the coroutine resumes from the context's
// queue, never inside nghttp2.
void finish(Stream& s, Reply r) {
  // Reply, deadline, cancellation and connection loss can all reach the same stream. The handler
  // is moved out below, so a second pass would invoke an empty one.
  if (s.done) {
    return;
  }
  s.done = true;
  // The cancelled wait returns on its error code; if the timer had already expired and its handler
  // is queued, that handler stops at done.
  s.timer.cancel();
  asio::post(s.ex, [h = std::move(*s.handler), r = std::move(r)]() mutable {
    std::move(h)(std::move(r));
  });
}

Reply failure(Code code, std::string message) {
  return Reply{Status{code, std::move(message)}, {}};
}

// The reply of a stream that ended normally (END_STREAM from the server).
Reply evaluate(Stream& s) {
  // An explicit grpc-status takes precedence: HTTP 503 with grpc-status 14 is reported as 14. The
  // HTTP status and content type are consulted to explain why no gRPC status came.
  if (!s.has_grpc_status) {
    if (s.http_status != 200) {
      return failure(
          CodeForHTTPStatus(s.http_status),
          "unexpected HTTP status code received from server: " + std::to_string(s.http_status));
    }
    // A prefix match, so that "application/grpc+proto" is accepted too.
    if (s.content_type.rfind("application/grpc", 0) != 0) {
      return failure(Code::kInternal,
                     "unexpected content-type \"" + s.content_type + "\" received from server");
    }
    return failure(Code::kInternal, "server closed the stream without sending trailers");
  }
  if (s.grpc_status != 0) {
    return failure(static_cast<Code>(s.grpc_status), PercentDecode(s.grpc_message));
  }
  // Status 0 with less than a full length prefix: the server claimed success but sent no message.
  if (s.in.size() < 5) {
    return failure(Code::kInternal, "no response message received for a unary call");
  }
  // Surplus bytes were already refused in OnData, so this catches a message cut short: a prefix
  // announcing 100 bytes needs 105 in the buffer.
  if (s.in.size() != 5 + s.message_size) {
    return failure(Code::kInternal, "response message truncated");
  }
  s.in.erase(0, 5);
  return Reply{Status{}, std::move(s.in)};
}

// gRPC allows at most eight digits in grpc-timeout, so the finest unit that fits is used. 1.5 s
// becomes "1500000u"; 250 s is 250,000,000 us, too long, and becomes "250000m"; 200,000 s becomes
// "200000S". The divisions round down.
std::string timeoutHeader(Clock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  if (us < 100'000'000) {
    // Less than a microsecond left would truncate to 0, so the value is raised to 1.
    return std::to_string(std::max<int64_t>(us, 1)) + "u";
  }
  auto ms = us / 1000;
  if (ms < 100'000'000) {
    return std::to_string(ms) + "m";
  }
  return std::to_string(std::min<int64_t>(ms / 1000, 99'999'999)) + "S";
}

}  // namespace

// The per-context state: the current session and, after a failed connection
// attempt, the instant until which calls fail at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // backoff_ is initialised from the member shared_, which works because shared_ is declared
  // before it; the parameter has been moved from by then.
  Connection(asio::any_io_executor ex, std::shared_ptr<Channel::Shared> shared)
      : ex_(std::move(ex)), shared_(std::move(shared)), backoff_(shared_->options.backoff_min) {}

  void Start(std::shared_ptr<Stream> s);
  void Shutdown();

  // From a session: its connection attempt failed, it opened, it is gone.
  void OnConnectFailed(Session* s, const std::string& why);
  void OnConnected();
  void OnGone(Session* s);

  const asio::any_io_executor& executor() const { return ex_; }
  const Channel::Shared& shared() const { return *shared_; }

  // Calls that may poll for their answer (CallOptions::busy_poll) start
  // and end here. One poller per context serves every polling call in flight
  // on it. A call polls when the recent answers came within the budget (and
  // now and then to look again): a peer that is farther away is slept on,
  // not spun for.
  bool BeginCall(std::chrono::microseconds budget, Clock::time_point now);
  // Pass what BeginCall returned as `polled`, once per call, or polling_ loses its balance and the
  // poller stops early or spins for nobody.
  void EndCall(bool polled, Clock::duration took);

 private:
  void Poll();

  asio::any_io_executor ex_;
  std::shared_ptr<Channel::Shared> shared_;
  // The session that gets new calls, or null. A replaced session lives on through the references
  // its pending reads and writes hold, until its remaining streams have ended.
  std::shared_ptr<Session> current_;
  // The zero default lies in the past, so the first call may dial.
  Clock::time_point down_until_{};
  std::string down_error_;
  // The pause after the next failed attempt: doubled by each failure up to backoff_max, and reset
  // by a successful connection.
  std::chrono::milliseconds backoff_;
  int polling_ = 0;  // calls in flight that poll for their answer
  Clock::time_point poll_until_{};
  bool poller_running_ = false;
  Clock::duration typical_{};  // moving average of recent answer times
  // Advances while typical_ is over the budget, to pick the calls that look again.
  uint32_t calls_ = 0;
};

namespace {

// One HTTP/2 connection and its streams.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const std::shared_ptr<Connection>& owner)
      : owner_(owner),
        ex_(owner->executor()),
        shared_(owner->shared()),
        socket_(ex_),
        connect_timer_(ex_) {}
  ~Session() {
    if (h2_ != nullptr) {
      nghttp2_session_del(h2_);
    }
  }

  // False once the session takes no new streams (gone, or told to go away).
  bool open() const { return state_ != State::kGone && !going_away_; }

  void Connect();
  // Reads what arrived while no call was waiting (SETTINGS, PING, GOAWAY,
  // or the end of the connection), without blocking.
  void Poll();
  void Add(std::shared_ptr<Stream> s);
  // Ends `s` with `status` and resets its stream.
  void Abort(const std::shared_ptr<Stream>& s, Status status);
  // Fails every stream with Unavailable and closes the socket.
  void Lose(const std::string& why);

 private:
  // Moves forward only: kConnecting to kReady, or from either to kGone. Dial rechecks it after
  // each wait, and work on the socket or on nghttp2 depends on kReady.
  enum class State { kConnecting, kReady, kGone };

  asio::awaitable<void> Dial();
  bool Init();
  void Submit(const std::shared_ptr<Stream>& s);
  void Flush();
  // Reads while calls are in flight: an idle connection keeps no read
  // pending, so it does not hold its I/O context busy.
  void Read();
  // Keeps at most one read pending, since every read uses the one buffer in_. Call it after
  // anything that may have added a stream or ended a read.
  void EnsureReading() {
    if (!read_active_ && state_ == State::kReady && !streams_.empty()) {
      read_active_ = true;
      Read();
    }
  }
  bool Feed(size_t n);
  void AfterIO();
  // Null once the stream has closed. The raw pointer is good until the table entry is erased.
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The callbacks are static because nghttp2 takes plain C function pointers. `user` is the
  // Session given to nghttp2 in Init; ReadBody instead finds its Stream through the data source.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user);

  // Weak because the Connection holds the session: a strong reference back would keep both alive
  // forever.
  std::weak_ptr<Connection> owner_;
  asio::any_io_executor ex_;
  const Channel::Shared& shared_;
  tcp::socket socket_;
  asio::steady_timer connect_timer_;
  nghttp2_session* h2_ = nullptr;
  State state_ = State::kConnecting;
  bool going_away_ = false;
  std::vector<std::shared_ptr<Stream>> queued_;  // waiting for the connection
  // Keeps alive the streams that nghttp2 knows by raw pointer. Entries leave in OnClose or Lose,
  // which may be after the caller got its answer.
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::string out_;      // framed by nghttp2, not yet written
  // Separate from out_ because Asio needs the buffer of a pending write to stay put while Flush
  // goes on appending new frames.
  std::string writing_;  // being written asynchronously
  bool write_active_ = false;
  bool read_active_ = false;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);
};

void Session::Connect() { asio::co_spawn(ex_, Dial(), asio::detached); }

// Resolves, connects, then starts HTTP/2 and submits the queued calls. connect_timer_ is armed
// once for both waits, so with a 5 s timeout, 2 s spent resolving leaves 3 s to connect. In each
// race index 0 is the operation and index 1 the timer, and the loser is cancelled.
asio::awaitable<void> Session::Dial() {
  using namespace asio::experimental::awaitable_operators;
  // The Connection may drop its reference while this coroutine is suspended.
  auto self = shared_from_this();
  const std::string where = shared_.host + ":" + shared_.port;
  connect_timer_.expires_after(shared_.options.connect_timeout);
  error_code ec;
  tcp::endpoint ep;
  std::vector<tcp::endpoint> eps;
  // A literal address needs no resolver. The std::stoi below relies on Create having checked that
  // the port is a number from 1 to 65535.
  auto addr = asio::ip::make_address(shared_.host, ec);
  if (!ec) {
    eps.emplace_back(addr, static_cast<uint16_t>(std::stoi(shared_.port)));
  } else {
    tcp::resolver resolver(ex_);
    auto r = co_await (
        resolver.async_resolve(shared_.host, shared_.port, asio::as_tuple(asio::use_awaitable)) ||
        connect_timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Lose may have run during the wait and already failed the queued calls. It also cancels the
    // timer, so without this test first, the result could be mistaken for a time-out or failure
    // and start a backoff.
    if (state_ != State::kConnecting) {
      co_return;
    }
    if (r.index() != 0) {
      if (auto o = owner_.lock())
        o->OnConnectFailed(this, "resolving " + shared_.host + " timed out");
      co_return;
    }
    auto [rec, results] = std::get<0>(r);
    if (rec) {
      if (auto o = owner_.lock())
        o->OnConnectFailed(this, "resolve " + shared_.host + ": " + rec.message());
      co_return;
    }
    for (const auto& e : results) {
      eps.push_back(e.endpoint());
    }
  }
  // Tries the endpoints in order until one accepts.
  auto c = co_await (asio::async_connect(socket_, eps, asio::as_tuple(asio::use_awaitable)) ||
                     connect_timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (state_ != State::kConnecting) {
    co_return;
  }
  if (c.index() != 0) {
    if (auto o = owner_.lock()) o->OnConnectFailed(this, "dial tcp " + where + ": timed out");
    co_return;
  }
  if (auto [cec, e] = std::get<0>(c); cec) {
    if (auto o = owner_.lock())
      o->OnConnectFailed(this, "dial tcp " + where + ": " + cec.message());
    co_return;
  }
  // Turns off Nagle's algorithm, which could hold back a small request frame while earlier data is
  // unacknowledged.
  socket_.set_option(tcp::no_delay(true), ec);
  // Lets the direct write_some in Flush and read_some in Poll return would_block where they would
  // otherwise stall the whole context.
  socket_.non_blocking(true, ec);
  if (!Init()) {
    if (auto o = owner_.lock()) o->OnConnectFailed(this, "http2 session set-up failed");
    co_return;
  }
  // Must come before the submissions: Flush and EnsureReading do nothing in any other state.
  state_ = State::kReady;
  if (auto o = owner_.lock()) o->OnConnected();
  std::vector<std::shared_ptr<Stream>> queued;
  queued.swap(queued_);
  for (auto& s : queued) {
    // A call cancelled or timed out while connecting was answered by Abort but left in the queue.
    if (!s->done) {
      Submit(s);
    }
  }
  // Also sends the connection preface and the SETTINGS prepared by Init, ahead of the requests.
  Flush();
  EnsureReading();
}

bool Session::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_header_callback(cb, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::OnClose);
  int rv = nghttp2_session_client_new(&h2_, cb, this);
  // nghttp2_session_client_new copies the callbacks, so the table can go whether or not it
  // succeeded.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    h2_ = nullptr;
    return false;
  }
  // A whole message fits the stream window, so the server never waits for
  // a WINDOW_UPDATE on a normal answer.
  const auto window = static_cast<uint32_t>(
      std::min<size_t>(shared_.options.max_message_size + 5 + 16384, (1u << 31) - 1));
  // The window has room for the 5-byte prefix and 16384 spare bytes: a 4 MiB limit gives 4194304 +
  // 5 + 16384 = 4210693. 2^31 - 1 is the largest window HTTP/2 allows. Push is off because no call
  // would be there to take a pushed stream.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024},
  };
  if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  // Stream 0 means the connection as a whole. SETTINGS changes stream windows only, so without
  // this all answers together would be held to the default 65535 bytes between updates.
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window));
  return true;
}

// The back reference is set first so that the stream's hooks can Abort it from now on. Streams
// added before the connection is ready wait in queued_, which Dial submits and Lose fails.
void Session::Add(std::shared_ptr<Stream> s) {
  s->session = weak_from_this();
  if (state_ == State::kReady) {
    Submit(s);
    Flush();
    EnsureReading();
  } else {
    queued_.push_back(std::move(s));
  }
}

// Needs kReady, and leaves sending to the caller's Flush. The deadline is tested again because
// connecting may have used it up, and the server is told the time left now, not the time the call
// began with.
void Session::Submit(const std::shared_ptr<Stream>& s) {
  const auto left = s->deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    finish(*s, failure(Code::kDeadlineExceeded, "context deadline exceeded"));
    return;
  }
  const std::string timeout = timeoutHeader(left);
  // The casts are there because nghttp2_nv has non-const pointers. With NGHTTP2_NV_FLAG_NONE
  // nghttp2 copies names and values, so the local `timeout` need not outlive this function.
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "http"),
      nv(":path", s->path),
      nv(":authority", shared_.authority),
      nv("content-type", "application/grpc"),
      nv("te", "trailers"),
      nv("grpc-timeout", timeout),
      nv("user-agent", "ostrane-grpc/1"),
  };
  // nghttp2 keeps the raw stream pointer and asks for the body later, during Flush. By then the
  // streams_ entry made at the end of this function holds the stream.
  nghttp2_data_provider body;
  body.source.ptr = s.get();
  body.read_callback = &Session::ReadBody;
  const int32_t id =
      nghttp2_submit_request(h2_, nullptr, headers, std::size(headers), &body, s.get());
  if (id < 0) {
    // Stream ids used up, or the session is ending: the next call opens a
    // new connection.
    going_away_ = true;
    if (auto o = owner_.lock()) o->OnGone(this);
    finish(*s,
           failure(Code::kUnavailable, std::string("connection error: ") + nghttp2_strerror(id)));
    return;
  }
  s->id = id;
  streams_.emplace(id, s);
}

// Finishing before the reset matters: when the stream then closes, OnClose finds it done and does
// not report the reset as the result. A queued stream has no id and is just marked done, for Dial
// to skip.
void Session::Abort(const std::shared_ptr<Stream>& s, Status status) {
  if (s->done) {
    return;
  }
  finish(*s, Reply{std::move(status), {}});
  if (state_ == State::kReady && s->id > 0) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    Flush();
  }
}

void Session::Lose(const std::string& why) {
  if (state_ == State::kGone) {
    return;
  }
  // Set before anything else, so that a nested call returns at once and pending handlers see that
  // the session is over.
  state_ = State::kGone;
  error_code ec;
  socket_.close(ec);
  connect_timer_.cancel();
  // OnGone below may drop the Connection's reference, which could be the last one.
  auto self = shared_from_this();
  const Reply r = failure(Code::kUnavailable, "connection error: " + why);
  for (auto& s : queued_) {
    finish(*s, r);
  }
  // finish() posts the handler and does not run it, so no caller can change the table during this
  // loop.
  for (auto& [id, s] : streams_) {
    finish(*s, r);
  }
  queued_.clear();
  // nghttp2 still holds raw pointers to these streams. That is harmless because the state checks
  // keep it from being run again before the destructor frees it.
  streams_.clear();
  out_.clear();
  if (auto o = owner_.lock()) {
    o->OnGone(this);
  }
}

// Moves everything nghttp2 has ready into out_, then to the socket. Call it after each submission
// or receive, since those merely queue frames. It can end in Lose, so check the state afterwards.
void Session::Flush() {
  if (state_ != State::kReady) {
    return;
  }
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) {
      Lose(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) {
      break;
    }
    // The bytes belong to nghttp2 and are valid until its next send call, so they are copied.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // One write at a time keeps the bytes in order. A pending write calls Flush again on completion,
  // which picks up what gathered in out_.
  if (write_active_ || out_.empty()) {
    AfterIO();
    return;
  }
  // Try the socket at once; only what it does not take waits for Asio.
  error_code ec;
  size_t n = socket_.write_some(asio::buffer(out_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    Lose("write: " + ec.message());
    return;
  }
  // On would_block n is 0 and everything stays for the asynchronous write.
  out_.erase(0, n);
  if (out_.empty()) {
    AfterIO();
    return;
  }
  write_active_ = true;
  // writing_ was cleared by the previous completion, so the swap also leaves out_ empty for new
  // frames.
  writing_.swap(out_);
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](error_code ec, size_t) {
                      self->write_active_ = false;
                      self->writing_.clear();
                      if (self->state_ != State::kReady) {
                        return;
                      }
                      if (ec) {
                        self->Lose("write: " + ec.message());
                        return;
                      }
                      self->Flush();
                    });
}

// With no call left (ended by a deadline or a cancellation), the pending
// read is withdrawn; a session told to go away closes.
void Session::AfterIO() {
  if (state_ != State::kReady || !streams_.empty() || write_active_ || !out_.empty()) {
    return;
  }
  // The last stream on a connection the server is retiring has ended and all output is written, so
  // nothing is cut off.
  if (going_away_) {
    Lose("closed after GOAWAY");
    return;
  }
  if (read_active_) {
    error_code ec;
    socket_.cancel(ec);
  }
}

// The handler's `self` keeps a session that was replaced after GOAWAY alive until its streams have
// their answers.
void Session::Read() {
  socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](error_code ec, size_t n) {
    self->read_active_ = false;
    if (self->state_ != State::kReady || ec == asio::error::operation_aborted) {
      return;
    }
    if (ec) {
      self->Lose(ec == asio::error::eof ? std::string("connection closed by server")
                                        : "read: " + ec.message());
      return;
    }
    if (!self->Feed(n)) {
      return;
    }
    // Receiving makes nghttp2 queue answers of its own, such as SETTINGS and PING acknowledgements
    // and window updates. Flush may also lose the session, which EnsureReading then notices.
    self->Flush();
    self->EnsureReading();
  });
}

// Hands `n` bytes of in_ to nghttp2; false when the session is lost.
bool Session::Feed(size_t n) {
  // Runs OnHeader, OnData, OnFrame and OnClose before it returns, so streams may be finished and
  // erased during this call.
  ssize_t rv = nghttp2_session_mem_recv(h2_, in_.data(), n);
  if (rv < 0) {
    Lose(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  return true;
}

void Session::Poll() {
  // A pending read owns in_ and will deliver the data itself.
  if (state_ != State::kReady || read_active_) {
    return;
  }
  for (;;) {
    error_code ec;
    size_t n = socket_.read_some(asio::buffer(in_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      break;
    }
    if (ec) {
      Lose(ec == asio::error::eof ? std::string("connection closed by server")
                                  : "read: " + ec.message());
      return;
    }
    if (!Feed(n)) {
      return;
    }
  }
  Flush();
}

// Copies the next part of prefix + body into nghttp2's buffer, resuming at `sent`. With a 20-byte
// body and len 16, the first call gives 5 prefix and 11 body bytes, the second the last 9 and the
// end flag. An empty body still sends its 5-byte prefix.
ssize_t Session::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  const size_t total = 5 + s->body.size();
  size_t n = 0;
  while (n < len && s->sent < total) {
    if (s->sent < 5) {
      size_t k = std::min(len - n, 5 - s->sent);
      std::copy_n(s->prefix + s->sent, k, buf + n);
      n += k;
      s->sent += k;
    } else {
      size_t k = std::min(len - n, total - s->sent);
      std::copy_n(s->body.data() + (s->sent - 5), k, buf + n);
      n += k;
      s->sent += k;
    }
  }
  if (s->sent == total) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Frees the request's memory while the answer is awaited. body.size() changes here, but
    // nghttp2 does not ask again after the end flag.
    std::string().swap(s->body);
  }
  return static_cast<ssize_t>(n);
}

// Called once per field, for the leading headers and the trailers alike, so a response that
// consists of trailers alone fills the same members.
int Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  if (f->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  Stream* s = self->Find(f->hd.stream_id);
  if (s == nullptr || s->done) {
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    // Text that is not a number leaves http_status as it was, 0 at first, which evaluate() treats
    // as not 200.
    std::from_chars(v.data(), v.data() + v.size(), s->http_status);
  } else if (n == "content-type") {
    s->content_type.assign(v.substr(0, kMaxHeaderText));
  } else if (n == "grpc-status") {
    int code = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    // The whole value must be a number: "12abc" parses as 12 but stops short of the end, so it
    // counts as malformed.
    if (ec == std::errc() && p == v.data() + v.size() && code >= 0) {
      s->has_grpc_status = true;
      s->grpc_status = code;
    } else {
      // Marked as present so that evaluate() reports the malformed value, not missing trailers.
      s->has_grpc_status = true;
      s->grpc_status = static_cast<int>(Code::kUnknown);
      s->grpc_message = "malformed grpc-status \"" + std::string(v) + "\"";
    }
  } else if (n == "grpc-message") {
    s->grpc_message.assign(v.substr(0, kMaxHeaderText));
  }
  return 0;
}

int Session::OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->Find(id);
  if (s == nullptr || s->done) {
    return 0;
  }
  const size_t max = self->shared_.options.max_message_size;
  s->in.append(reinterpret_cast<const char*>(data), len);
  Status bad;
  // DATA chunks may split anywhere, even inside the prefix, so the check waits for five bytes and
  // then runs once.
  if (!s->prefix_checked && s->in.size() >= 5) {
    s->prefix_checked = true;
    const auto* p = reinterpret_cast<const unsigned char*>(s->in.data());
    // The length is big-endian: bytes 00 00 01 2C give 256 + 44 = 300.
    s->message_size = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    if (p[0] == 1) {
      bad = {Code::kInternal, "compressed response message, but no compression was asked for"};
    } else if (p[0] != 0) {
      bad = {Code::kInternal, "invalid message flag " + std::to_string(p[0])};
    } else if (s->message_size > max) {
      bad = {Code::kResourceExhausted, "received message larger than max (" +
                                           std::to_string(s->message_size) + " vs. " +
                                           std::to_string(max) + ")"};
    }
  }
  // Tested on every chunk: for a 300-byte message, the 306th byte is already too much.
  if (bad.ok() && s->prefix_checked && s->in.size() > 5 + s->message_size) {
    bad = {Code::kInternal, "more than one response message for a unary call"};
  }
  if (!bad.ok()) {
    finish(*s, Reply{std::move(bad), {}});
    // The reset is only queued here, inside nghttp2's receive call; the Flush that follows Feed in
    // Read and in Poll sends it.
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return 0;
}

int Session::OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<Session*>(user);
  if (f->hd.type == NGHTTP2_GOAWAY) {
    // Streams above last_stream_id were not processed: nghttp2 closes them
    // as refused (Unavailable). The others may still finish here; new calls
    // go to a new connection.
    if (!self->going_away_) {
      self->going_away_ = true;
      if (auto o = self->owner_.lock()) {
        // The Connection drops its reference here, while the running Read handler or
        // Connection::Start still holds the session.
        o->OnGone(self);
      }
    }
    return 0;
  }
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    // nghttp2 reports a frame after its header and data callbacks, so the stream has everything
    // evaluate() needs. OnClose erases it later.
    if (Stream* s = self->Find(f->hd.stream_id); s != nullptr && !s->done) {
      finish(*s, evaluate(*s));
    }
  }
  return 0;
}

int Session::OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<Session*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) {
    return 0;
  }
  // Holds the stream to the end of this function, as the table may have had the last reference.
  std::shared_ptr<Stream> s = std::move(it->second);
  self->streams_.erase(it);
  // Closed without a complete answer, so the error code decides. A refused stream was not
  // processed by the server, which is why it maps to Unavailable.
  if (!s->done) {
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      finish(*s, failure(Code::kUnavailable, "stream refused by server (connection going away)"));
    } else {
      finish(*s, failure(CodeForResetError(error_code),
                         "stream terminated by RST_STREAM with error code: " +
                             std::to_string(error_code)));
    }
  }
  return 0;
}

}  // namespace

bool Connection::BeginCall(std::chrono::microseconds budget, Clock::time_point now) {
  // typical_ starts at zero, so the first calls poll. While it is over the budget every 16th call
  // polls anyway; calls_ advances only then, as && skips it otherwise.
  if (typical_ > budget && ++calls_ % 16 != 0) {
    return false;
  }
  ++polling_;
  // Overlapping calls share one poller, which runs to the latest of their limits.
  poll_until_ = std::max(poll_until_, now + budget);
  if (!poller_running_) {
    poller_running_ = true;
    // Posted, not called, because the poller runs other handlers inside its loop and the caller
    // has yet to submit its request and suspend.
    asio::post(ex_, [self = shared_from_this()] { self->Poll(); });
  }
  return true;
}

void Connection::EndCall(bool polled, Clock::duration took) {
  if (polled) {
    --polling_;
  }
  // Each answer moves the average by an eighth of the difference: 80 us followed by 160 us gives
  // 90 us. Calls that slept count too, so a peer that becomes faster is polled again.
  typical_ += (took - typical_) / 8;
}

// Runs as a handler of its own: the nested poll() runs the context's ready
// handlers and checks its sockets without blocking (Asio supports polling
// from inside a handler of a context run by one thread). Any other kind of
// executor is slept on.
void Connection::Poll() {
  const auto* io = ex_.target<asio::io_context::executor_type>();
  asio::io_context* ioc = io != nullptr ? &io->context() : nullptr;
  // Reset even when a handler run here throws (the I/O loop carries on).
  struct Done {
    bool& running;
    ~Done() { running = false; }
  } done{poller_running_};
  // The handlers run by poll() resume the callers, whose EndCall lowers polling_ and so ends the
  // loop. If the time runs out first, the calls are completed by the normal event loop.
  while (ioc != nullptr && polling_ > 0 && !ioc->stopped() && Clock::now() < poll_until_) {
    if (ioc->poll() == 0) {
      // Nothing was ready, so other threads get a chance at the processor.
      sched_yield();
    }
  }
}

void Connection::Start(std::shared_ptr<Stream> s) {
  if (shared_->closed.load(std::memory_order_relaxed)) {
    Shutdown();
    finish(*s, failure(Code::kCanceled, "grpc: the client connection is closing"));
    return;
  }
  const auto now = Clock::now();
  // Applies only without a session: once the pause is over the first call dials, and later calls
  // queue on that attempt.
  if (!current_ && now < down_until_) {
    finish(*s, failure(Code::kUnavailable, "connection error: " + down_error_));
    return;
  }
  // The deadline holds from here, through connecting and the answer.
  s->timer.expires_at(s->deadline);
  // The weak reference keeps the timer, itself part of the stream, from holding the stream alive.
  s->timer.async_wait([w = std::weak_ptr<Stream>(s)](error_code ec) {
    if (ec) {
      return;
    }
    if (auto s = w.lock(); s && !s->done) {
      Status st{Code::kDeadlineExceeded, "context deadline exceeded"};
      if (auto sess = s->session.lock()) {
        sess->Abort(s, std::move(st));
      } else {
        finish(*s, Reply{std::move(st), {}});
      }
    }
  });
  if (current_) {
    // What came in while idle may end the connection.
    auto keep = current_;
    // `keep` is needed because Poll can end in OnGone, which resets current_ while the session's
    // own method is still running.
    keep->Poll();
  }
  if (!current_ || !current_->open()) {
    current_ = std::make_shared<Session>(shared_from_this());
    current_->Connect();
  }
  current_->Add(std::move(s));
}

// With a minimum of 100 ms the pauses are 100, 200, 400 ms and so on up to backoff_max. Lose then
// fails the waiting calls and, through OnGone, clears current_, which makes Start apply the pause.
void Connection::OnConnectFailed(Session* s, const std::string& why) {
  down_until_ = Clock::now() + backoff_;
  down_error_ = why;
  backoff_ = std::min(backoff_ * 2, shared_->options.backoff_max);
  s->Lose(why);
}

void Connection::OnConnected() {
  backoff_ = shared_->options.backoff_min;
  down_until_ = {};
}

void Connection::OnGone(Session* s) {
  // An old session may report its end after it was replaced, and must not take its successor with
  // it.
  if (current_.get() == s) {
    current_.reset();
  }
}

void Connection::Shutdown() {
  if (current_) {
    // A copy, since Lose resets current_ through OnGone.
    auto s = current_;
    s->Lose("grpc: the client connection is closing");
  }
}

namespace {

std::atomic<uint64_t> next_channel_id{1};

// The connections of one I/O context, one per channel. Owned by the context:
// they are dropped when it is destroyed, so a later context at the same
// address never sees them.
class ConnectionService final : public asio::execution_context::service {
 public:
  // Asio identifies a service by this object, so use_service finds the same instance on each call
  // in a context.
  static asio::execution_context::id id;
  explicit ConnectionService(asio::execution_context& ctx) : service(ctx) {}

  // Touched only on the context's own thread.
  std::unordered_map<uint64_t, std::shared_ptr<Connection>> conns;

 private:
  // Asio shuts down all services before it destroys any, so sockets and timers are released here
  // while the services they depend on still exist.
  void shutdown() override { conns.clear(); }
};
asio::execution_context::id ConnectionService::id;

}  // namespace

Channel::Channel(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Channel::~Channel() = default;

Result<std::shared_ptr<Channel>> Channel::Create(std::string_view target, ChannelOptions options) {
  std::string_view t = target;
  if (t.rfind("dns:///", 0) == 0) {
    t.remove_prefix(7);
  }
  if (t.empty()) {
    return Error("missing address");
  }
  auto shared = std::make_shared<Shared>();
  shared->target.assign(target);
  std::string_view host;
  std::string_view port;
  if (t.front() == '[') {
    auto close = t.find(']');
    // A bracketed host must be followed directly by a colon; the size test comes first so that the
    // index stays in range.
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
      return Error("invalid address \"" + std::string(target) + "\": want [host]:port");
    }
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("invalid address \"" + std::string(target) + "\": missing port");
    }
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // `end` must reach the end of the text, or "80a" would pass as 80; a number too large for
  // unsigned shows up in ec.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 ||
      p > 65535) {
    return Error("invalid address \"" + std::string(target) + "\"");
  }
  shared->host.assign(host);
  shared->port.assign(port);
  shared->authority.assign(t);
  shared->options = options;
  shared->id = next_channel_id.fetch_add(1);
  return std::shared_ptr<Channel>(new Channel(std::move(shared)));
}

const std::string& Channel::target() const { return shared_->target; }

// Sets the flag and leaves the sessions alone, as they belong to their contexts' threads. Calls
// already started run on to their own end.
void Channel::Close() { shared_->closed.store(true); }

// The text behind `method` must stay valid until it is copied into the stream. Checks that need no
// connection come first and answer without suspending.
Task<Reply> Channel::Call(std::string_view method, std::string request, CallOptions options) {
  if (shared_->closed.load(std::memory_order_relaxed)) {
    co_return failure(Code::kCanceled, "grpc: the client connection is closing");
  }
  if (request.size() > shared_->options.max_message_size) {
    co_return failure(Code::kResourceExhausted,
                      "trying to send message larger than max (" + std::to_string(request.size()) +
                          " vs. " + std::to_string(shared_->options.max_message_size) + ")");
  }
  Context* ctx = options.context;
  if (ctx != nullptr && ctx->cancelled()) {
    co_return failure(Code::kCanceled, "context canceled");
  }
  const auto started = Clock::now();
  if (options.deadline <= started) {
    co_return failure(Code::kDeadlineExceeded, "context deadline exceeded");
  }
  auto ex = co_await asio::this_coro::executor;
  auto& service = asio::use_service<ConnectionService>(asio::query(ex, asio::execution::context));
  // Creates an empty slot on the channel's first call in this context. Each context has its own
  // connection, which is why none of this needs a lock.
  auto& slot = service.conns[shared_->id];
  if (!slot) {
    slot = std::make_shared<Connection>(ex, shared_);
  }
  Connection& conn = *slot;
  auto s = std::make_shared<Stream>(conn.executor());
  s->path.assign(method);
  s->deadline = options.deadline;
  const auto size = static_cast<uint32_t>(request.size());
  // Big-endian: a 300-byte request gives 00 00 01 2C. prefix[0] keeps its initial 0.
  s->prefix[1] = static_cast<char>(size >> 24);
  s->prefix[2] = static_cast<char>(size >> 16);
  s->prefix[3] = static_cast<char>(size >> 8);
  s->prefix[4] = static_cast<char>(size);
  s->body = std::move(request);
  uint64_t hook = 0;
  if (ctx != nullptr) {
    // Holds the stream weakly, as the timer does, so a long-lived context does not keep a finished
    // call's memory.
    hook = ctx->OnCancel([w = std::weak_ptr<Stream>(s)] {
      if (auto s = w.lock(); s && !s->done) {
        Status st{Code::kCanceled, "context canceled"};
        if (auto sess = s->session.lock()) {
          sess->Abort(s, std::move(st));
        } else {
          finish(*s, Reply{std::move(st), {}});
        }
      }
    });
  }
  const bool timed = options.busy_poll > std::chrono::microseconds::zero();
  auto keep = timed ? slot : nullptr;  // the poller's state outlives the wait
  const bool polled = timed && conn.BeginCall(options.busy_poll, started);
  // References only: GCC 12 may destroy a co_await operand's captures twice.
  Reply r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      [&conn, &s](auto handler) {
        // Stored before Start, which may finish the stream on the spot; finish() takes the handler
        // from here.
        s->handler.emplace(std::move(handler));
        conn.Start(s);
      },
      asio::use_awaitable);
  // Runs for calls that did not poll as well, since their times feed the average.
  if (timed) {
    keep->EndCall(polled, Clock::now() - started);
  }
  if (ctx != nullptr) {
    // The context may outlive this call and would otherwise gather one stale hook per call.
    ctx->RemoveOnCancel(hook);
  }
  co_return r;
}

}  // namespace ostrane::platform::grpc
