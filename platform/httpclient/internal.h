#pragma once
// Private parts of the HTTP client shared by its .cc files: the pooled
// connection, the pool, and the guard that enforces time limits and
// cancellation on one exchange. Asio/Beast-heavy; never include from a
// public header.

#include <zlib.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/httpclient/client.h"

namespace ostrane::platform::httpclient::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(ErrorCode, size_t)>;

// Where a request goes, split out of its URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;
  std::string host_header;  // as sent in Host
  std::string target;       // path and query as on the request line
  std::string key;          // pool key: scheme://host:port
};

// One HTTP/1.1 connection, plain or TLS. Its socket is bound to the
// io_context's own executor, so completions run on the executor of whichever
// coroutine awaits them; only one coroutine uses a connection at a time.
// Models AsyncReadStream/AsyncWriteStream for Beast.
class Conn {
 public:
  using executor_type = asio::any_io_executor;

  Conn(tcp::socket socket, std::string key, const void* io_ctx);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  executor_type get_executor() { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }
  ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }
  // Wraps the connected socket in TLS (handshake still to be done).
  void UpgradeTLS(ssl::context& ctx);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, asio::mutable_buffer b) { StartRead(b, std::move(handler)); }, token,
        First<asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, asio::const_buffer b) { StartWrite(b, std::move(handler)); }, token,
        First<asio::const_buffer>(buffers));
  }

  // Ends pending and future I/O at once (the connection is dead afterwards).
  void Abort();
  // False when the idle peer has closed, reset or sent unsolicited bytes.
  bool LooksAlive();

  const std::string& key() const { return key_; }
  const void* io_ctx() const { return io_ctx_; }

  Clock::time_point idle_since;
  beast::flat_buffer buf;  // read buffer, kept across exchanges
  std::optional<beast::http::response_parser<beast::http::buffer_body>> parser;
  bool reused = false;

 private:
  template <class Buffer, class Seq>
  static Buffer First(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() > 0) {
        return b;
      }
    }
    return Buffer();
  }
  void StartRead(asio::mutable_buffer b, IoHandler h);
  void StartWrite(asio::const_buffer b, IoHandler h);

  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::string key_;
  const void* io_ctx_;
};

// The limit that ended an exchange.
enum class Limit { kNone, kConnect, kTLS, kHeader, kOverall, kCtxDeadline, kCanceled };

// Enforces the time limits and the Context's cancellation on one exchange:
// one timer for the nearest limit, and a Context::OnCancel hook. Both abort
// whatever I/O is current (resolver or connection). Everything runs on the
// calling coroutine's executor. Shared so a late timer callback is harmless.
class Guard : public std::enable_shared_from_this<Guard> {
 public:
  Guard(const asio::any_io_executor& ex, Context* ctx);
  ~Guard();  // NOLINT(bugprone-exception-escape): see transport.cc

  // Hooks into the Context. False when it is already done.
  bool Attach();
  // Unhooks from the Context and stops the timer.
  void Detach();

  // Arms the timer for the nearest of `phase_deadline` (reported as `why`),
  // the overall limit and the Context's deadline. False when one has already
  // passed: fired() then tells which.
  bool Arm(std::optional<Clock::time_point> phase_deadline, Limit why);
  // Aborts current I/O and records `why` (the first reason sticks).
  void Fire(Limit why);
  Limit fired() const { return fired_; }

  // Text of the fired limit; `host_port` for dial time-outs.
  std::string LimitText(std::string_view host_port) const;

  void set_overall(std::optional<Clock::time_point> t) { overall_ = t; }
  void set_head_done() { head_done_ = true; }
  void set_conn(Conn* c) { conn_ = c; }
  void set_resolver(tcp::resolver* r) { resolver_ = r; }

 private:
  asio::steady_timer timer_;
  Context* ctx_;
  uint64_t cancel_handle_ = 0;
  bool attached_ = false;
  std::optional<Clock::time_point> overall_;
  bool head_done_ = false;
  Limit fired_ = Limit::kNone;
  Conn* conn_ = nullptr;
  tcp::resolver* resolver_ = nullptr;
  // What the timer is armed for; re-arming for the same instant is skipped.
  // The limit in force (target_) and the timer's pending wait (armed_at_).
  // A wait that expires before the target re-arms itself, so moving the
  // limit later or dropping it costs no timer cancellation.
  bool armed_ = false;
  Clock::time_point armed_at_;
  bool has_target_ = false;
  Clock::time_point target_;
  Limit target_for_ = Limit::kNone;
  uint64_t generation_ = 0;

  void Wait(Clock::time_point at);
  void OnTimer();
};

class TransportImpl final : public Transport {
 public:
  explicit TransportImpl(TransportOptions options);
  ~TransportImpl() override;

  int IdleConnections() const override;
  int64_t ConnectionsOpened() const override;
  int DrainingConnections() const override;

  const TransportOptions& options() const { return options_; }
  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }

  // The most recently used live idle connection for `key` on `io_ctx`.
  std::unique_ptr<Conn> TakeIdle(const std::string& key, const void* io_ctx);
  // Keeps `c` for reuse, within the idle caps.
  void PutIdle(std::unique_ptr<Conn> c);
  // A connection whose body is being drained holds an idle slot meanwhile,
  // so that idle and draining sockets together stay within the caps. False
  // when there is no room (the connection is then closed).
  bool BeginDrain(const std::string& key);
  // Ends a drain: `c` (null when the drain failed) goes into the slot.
  void EndDrain(const std::string& key, std::unique_ptr<Conn> c);

  // Opens a connection (TLS handshake included) for `t`.
  Task<Result<std::unique_ptr<Conn>>> Dial(const Target& t, Guard& guard,
                                           asio::any_io_executor io_ex, const void* io_ctx);

 protected:
  Task<Result<StreamResponse>> RoundTrip(const Request& req, Context& ctx,
                                         std::chrono::milliseconds overall) override;

 private:
  // Drops expired idle connections into `out`. REQUIRES: mu_ held.
  void ExpireLocked(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& out) const;
  // Pools `c` within the caps, closing into `dead`. REQUIRES: mu_ held.
  void PutIdleLocked(std::unique_ptr<Conn> c, std::vector<std::unique_ptr<Conn>>& dead);

  // The TLS client context, built on the first TLS connection (a gateway
  // that only speaks plain HTTP never loads the CA store) and shared by
  // every transport with the same CA file (each copy of the store costs
  // about a MiB).
  ssl::context& TLSContext();

  TransportOptions options_;
  std::once_flag ssl_once_;
  std::shared_ptr<ssl::context> ssl_ctx_;
  std::atomic<int64_t> opened_{0};

  mutable platform::Mutex mu_;
  // Per key, oldest first.
  mutable std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  mutable int idle_total_ = 0;
  // Connections being drained, per key and in total.
  std::unordered_map<std::string, int> draining_;
  int draining_total_ = 0;
};

}  // namespace ostrane::platform::httpclient::detail

namespace ostrane::platform::httpclient {

// A response body still on the wire, with the connection it came on.
struct StreamResponse::Impl {
  Impl() = default;
  ~Impl();

  // Reads up to `n` decoded body bytes into `p`; 0 at the clean end.
  Task<Result<size_t>> Read(char* p, size_t n);
  // Reads up to `n` raw (still encoded) body bytes; 0 at the end.
  Task<Result<size_t>> ReadRaw(char* p, size_t n);
  // The body ended: hand the connection back or close it.
  void Finish();
  // Parses what is already buffered: the message ended there (and nothing
  // follows it), more is to come, or the connection is unusable.
  enum class Buffered { kEnd, kMore, kBad };
  Buffered FinishFromBuffer();
  // See StreamResponse::DiscardRest.
  void DiscardRest();
  Error Fail(Error e);
  Error FailCode(const detail::ErrorCode& ec);

  std::shared_ptr<detail::TransportImpl> transport;
  std::shared_ptr<detail::Guard> guard;
  std::unique_ptr<detail::Conn> conn;
  int status = 0;
  Headers headers;
  bool reusable = false;
  bool done = false;
  Error err;
  int64_t content_length = -1;  // of the exposed body, when known

  // gzip decoding
  bool gzip = false;
  bool z_init = false;
  bool z_raw_eof = false;
  bool z_member_done = true;
  z_stream z{};
  std::string z_in;

  // Request head and body while the exchange may still be retried.
  std::string head;
};

}  // namespace ostrane::platform::httpclient
