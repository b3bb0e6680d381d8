/*
 * Serves HTTP/1.x on Boost.Asio coroutines, with one single-threaded io_context per I/O thread.
 * The accept loop runs on the first context and deals new sockets out to the contexts in turn; a
 * connection then loops over waiting, parsing a request, awaiting the handler and finishing the
 * response. Timers, the disconnect watch and shutdown do not unwind that loop directly: they set
 * flags, cancel the active request's context or close the socket, and the loop notices when its
 * pending operation ends. The connection list, the counters and the lifecycle state are shared
 * between threads and guarded by one mutex. Listen must succeed before Serve, which blocks until
 * the contexts are stopped, normally by Shutdown from another thread.
 */
#include "platform/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrane::platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Completions come back as a tuple led by the error code instead of throwing, so the code after a
// co_await has to look at that error itself.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read while the head arrives, and the most
// per read while a body arrives.
constexpr size_t kHeadRead = 4096;
constexpr size_t kBodyRead = 64 * 1024;
// Read size used when no declared length remains to size the read from, as with chunked bodies.
constexpr size_t kChunkedRead = 16 * 1024;
// Reserved up front for a declared body; larger bodies grow as they arrive,
// so a client cannot make us hold memory it never sends.
constexpr size_t kMaxBodyReserve = 1 << 20;
// How long a closing connection drains unread input so the client sees our
// answer instead of a reset.
constexpr std::chrono::milliseconds kLinger{500};

// Interim answer, written straight to the socket before the response writer for the request
// exists.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Returns an empty view for a code that is not listed; AppendStatusLine relies on that to choose
// its fallback text.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Informational answers, 204 and 304 end at the blank line after the head, so Flush and Finish
// give them neither body nor length.
bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The buffer fits a 64-bit value in the bases used here: at most 20 digits in decimal and 16 in
// hex. A base such as 2 could need 64 digits and would not fit. In base 16, 255 becomes "ff".
void AppendNumber(std::string* out, uint64_t v, int base = 10) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
  out->append(buf, r.ptr);
}

// An unlisted code still gets readable text: 299 yields "HTTP/1.1 299 status code 299".
void AppendStatusLine(std::string* out, int status) {
  out->append("HTTP/1.1 ");
  AppendNumber(out, static_cast<uint64_t>(status));
  out->push_back(' ');
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    out->append("status code ");
    AppendNumber(out, static_cast<uint64_t>(status));
  } else {
    out->append(reason);
  }
  out->append("\r\n");
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  // Takes one comma-separated item per pass and trims blanks around it. For "keep-alive, Close"
  // and the token "close", the first pass rejects "keep-alive" and the second trims " Close" to
  // "Close", which matches.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (EqualsIgnoreCase(item, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Lowercases an initial ASCII capital so the message reads on after the prefix: "write" with
// "Broken pipe" gives "write: broken pipe".
std::string ErrorText(std::string_view op, const error_code& ec) {
  std::string text(op);
  text.append(": ");
  std::string msg = ec.message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  text.append(msg);
  return text;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  std::string out;
  if (ep.address().is_v6()) {
    out.push_back('[');
    out.append(ep.address().to_string());
    out.push_back(']');
  } else {
    out.append(ep.address().to_string());
  }
  out.push_back(':');
  AppendNumber(&out, ep.port());
  return out;
}

// Rethrows the stored exception to recover its type. The pointer must not be null, because
// rethrowing a null exception_ptr is undefined.
void PrintException(std::string_view where, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "http: %.*s: %s\n", static_cast<int>(where.size()), where.data(),
                 x.what());
  } catch (...) {
    std::fprintf(stderr, "http: %.*s: unknown exception\n", static_cast<int>(where.size()),
                 where.data());
  }
}

// Parses one request straight into a Request (no intermediate field table).
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  // The callbacks write through this pointer during parsing, so the request must outlive the
  // parser.
  explicit RequestParser(Request* req) : req_(req) {}

  // Body bytes still to come for a declared length; 0 when unknown (chunked).
  uint64_t body_remaining() const {
    // With 10000 bytes declared and 4000 stored the result is 6000. Run uses it to size the next
    // socket read.
    return declared_ > req_->body.size() ? declared_ - req_->body.size() : 0;
  }

 private:
  using sv = beast::string_view;

  // Called once the request line is parsed; version is 11 for HTTP/1.1. The query is cut off
  // before the path is examined, so "/a?x=1" gives path "/a" and query "x=1" while target keeps
  // the whole text.
  void on_request_impl(beast::http::verb, sv method_sv, sv target_sv, int version,
                       error_code&) override {
    std::string_view method(method_sv.data(), method_sv.size());
    std::string_view target(target_sv.data(), target_sv.size());
    req_->method.assign(method);
    req_->target.assign(target);
    req_->version = static_cast<unsigned>(version);
    std::string_view path = target;
    size_t q = path.find('?');
    if (q != std::string_view::npos) {
      req_->query.assign(path.substr(q + 1));
      path = path.substr(0, q);
    }
    // Absolute form ("http://host/p"): route on the path part.
    if (!path.empty() && path.front() != '/') {
      size_t scheme = path.find("://");
      if (scheme != std::string_view::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      }
    }
    req_->path.assign(path);
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(beast::http::field, sv name, sv value, error_code&) override {
    req_->headers.Add(std::string_view(name.data(), name.size()),
                      std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  // A chunked body has no length here, so declared_ stays 0. A declared 10 MiB body reserves just
  // 1 MiB and grows from there.
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code&) override {
    if (length) {
      declared_ = *length;
      req_->body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kMaxBodyReserve)));
    }
  }
  // The return value tells the parser how many bytes were taken; returning the full size means
  // nothing is offered again.
  size_t on_body_impl(sv body, error_code&) override {
    req_->body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, sv, error_code&) override {}
  // Chunk framing has already been stripped, so the handler sees a chunked body in the same form
  // as one with a declared length.
  size_t on_chunk_body_impl(uint64_t, sv body, error_code&) override {
    req_->body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request* req_;
  uint64_t declared_ = 0;
};

struct Conn;

// Listener, I/O threads and the registry of live connections.
struct ServerState {
  // Members are initialized in declaration order, and this depends on it: opts before MakeContexts
  // reads the thread count, iocs before ioc refers to its first element, and accept_strand before
  // the acceptor built on it.
  ServerState(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        iocs(MakeContexts(opts.threads)),
        ioc(*iocs.front()),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand) {}
  ~ServerState();

  Error Listen();
  Error Serve();
  Error Shutdown(Clock::time_point deadline);
  bool Register(Conn* c);
  void Unregister(Conn* c);
  void RunIo(asio::io_context& ctx);
  void StopAll();
  // The context that hosts the next accepted connection (round robin).
  asio::io_context& NextContext();

  // One single-threaded context per I/O thread: a connection, its handler
  // and its outbound calls stay on one thread, so no event wakes another.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int threads);

  ServerOptions opts;
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  asio::io_context& ioc;  // the first context: listener and control work
  // These keep run() from returning while a context has no work. They are not released during
  // shutdown, so the I/O threads end through StopAll.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  size_t next_ctx = 0;  // accept loop only
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  // The port actually bound, which differs from opts.port when that is 0.
  uint16_t port = 0;

  enum class State { kNew, kListening, kServing, kStopped };
  mutable std::mutex mu;
  // Signalled when the listener has closed and when the last connection leaves during shutdown;
  // Shutdown waits for both.
  std::condition_variable drained;
  State state = State::kNew;
  // Set under mu and never cleared. From then on Register turns new connections away.
  bool shutting_down = false;
  // Set when Shutdown runs out of time, handing the job of stopping the contexts to whichever
  // connection unregisters last.
  bool stop_when_empty = false;
  bool listener_closed = false;
  // The list does not own its entries. A connection is kept alive by its RunConnection coroutine,
  // which unregisters it before letting go.
  Conn* conns = nullptr;  // intrusive list of live connections
  size_t conn_count = 0;
  std::vector<std::thread> threads;
  std::mutex serve_mu;  // held by the thread inside Serve
};

// One accepted connection. Everything below runs on the connection's strand;
// only the list links are touched under the server's mutex.
struct Conn : std::enable_shared_from_this<Conn> {
  // Shutdown may close a connection at once in kIdle; in the other phases a request is under way
  // and is allowed to finish.
  enum class Phase { kIdle, kReading, kHandling };

  Conn(ServerState* s, tcp::socket sock)
      : server(s), socket(std::move(sock)), timer(socket.get_executor()) {}

  void SetDeadline(Clock::time_point t);
  void OnTimer(const error_code& ec);
  void StartWatch();
  void OnWatch(unsigned gen, const error_code& ec);
  void StopWatch();
  void CloseSocket();
  void OnShutdown();
  void OnForceClose();
  bool UnreadInput();

  Task<void> Run();
  Task<void> LingerClose();
  Task<void> WriteSimple(int status);

  ServerState* server;
  tcp::socket socket;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::string remote;

  // The deadline is the limit now in force, while timer_expiry is when the pending wait will fire.
  // The wait may fire earlier than the deadline, and OnTimer sorts that out.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point timer_expiry = Clock::time_point::max();
  bool timer_armed = false;

  Phase phase = Phase::kIdle;
  bool closing = false;  // finish the current request, then close
  // Set by CloseSocket and never cleared. It can change during any suspension, so code that
  // resumes must test it again.
  bool closed = false;
  bool timed_out = false;
  bool peer_gone = false;
  bool watching = false;
  // Numbers the watches, so a completion belonging to an earlier watch can be told from the
  // current one.
  unsigned watch_gen = 0;
  Request* active = nullptr;  // the request whose handler runs

  Conn* prev = nullptr;
  Conn* next = nullptr;
};

// The response side of one exchange: buffers until the first Flush, then
// streams chunks (or raw bytes when the handler declared Content-Length).
class ConnWriter final : public ResponseWriter {
 public:
  // kUntilClose marks the end of the body by closing the connection, which an HTTP/1.0 client
  // needs when the length is unknown. kNone sends a head without any length or encoding line.
  enum class Framing { kNone, kChunked, kFixed, kUntilClose };

  ConnWriter(Conn* c, const Request* req, bool keep_alive)
      : conn_(c),
        head_only_(req->method == "HEAD"),
        http10_(req->version == 10),
        keep_alive_(keep_alive) {}

  Headers& header() override { return headers_; }
  // The first status wins; later calls change nothing.
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
    }
  }
  // Only collects the data; nothing reaches the socket before Flush or Finish. Writing without a
  // status settles on 200, and data is dropped after an error or when the response carries no
  // body.
  void Write(std::string_view data) override {
    if (status_ == 0) {
      status_ = 200;
    }
    if (error_.ok() && !discard_body_) {
      body_.append(data);
    }
  }
  bool CanFlush() const override { return true; }
  Task<Error> Flush() override;
  int status() const override { return status_; }
  bool committed() const override { return committed_; }

  // Completes the response once the handler has returned.
  Task<void> Finish();
  // Forgets an uncommitted answer (a failed handler gets a bare 500).
  void Reset() {
    // Use this only before the head is committed, since bytes already sent cannot be taken back.
    // Run checks committed() first.
    headers_.Clear();
    body_.clear();
    status_ = 0;
  }
  // Leaves a committed answer unfinished; the connection must close.
  void Abort() {
    // Recording an error makes the following Finish return at once, so no terminating chunk is
    // sent and a chunked client can tell that the body is incomplete.
    must_close_ = true;
    if (error_.ok()) {
      error_ = Error("response aborted");
    }
  }
  // Run reads the next request on this connection only if this holds after Finish.
  bool reusable() const { return keep_alive_ && !must_close_ && error_.ok(); }

 private:
  void BuildHead(Framing framing, uint64_t content_length);
  Task<bool> Send(std::string_view a, std::string_view b, std::string_view c);

  Conn* conn_;
  bool head_only_;
  bool http10_;
  bool keep_alive_;
  // True once the status and headers are fixed; from then on they can no longer be replaced by an
  // error answer.
  bool committed_ = false;
  // Goes from false to true and is never reset, so any step can rule out reuse.
  bool must_close_ = false;
  bool discard_body_ = false;
  int status_ = 0;
  Framing framing_ = Framing::kNone;
  uint64_t declared_ = 0;  // Content-Length the handler declared (kFixed)
  uint64_t sent_ = 0;      // body bytes sent so far (kFixed)
  Error error_;
  Headers headers_;
  std::string body_;
  std::string out_;  // head and chunk framing
};

// Builds the whole head in out_ and replaces what was there. The headers are scanned twice,
// because the decision to close has to be known before the Connection line is written.
void ConnWriter::BuildHead(Framing framing, uint64_t content_length) {
  bool close = must_close_ || !keep_alive_ || conn_->closing || framing == Framing::kUntilClose;
  for (const auto& [name, value] : headers_) {
    if (EqualsIgnoreCase(name, "Connection") && HasToken(value, "close")) {
      close = true;
    }
  }
  if (close) {
    // Stored so that reusable() agrees with what the head tells the client.
    must_close_ = true;
  }
  out_.clear();
  AppendStatusLine(&out_, status_);
  bool has_connection = false;
  for (const auto& [name, value] : headers_) {
    // Framing is ours to decide; a name that could split the head is dropped.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        name.empty() || name.find_first_of("\r\n:") != std::string::npos) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      has_connection = true;
    }
    out_.append(name);
    out_.append(": ");
    size_t start = out_.size();
    out_.append(value);
    // A line break inside a value would start a new header line. Each such character becomes a
    // space, so "a\r\nX: b" goes out as "a  X: b".
    for (size_t i = start; i < out_.size(); ++i) {
      if (out_[i] == '\r' || out_[i] == '\n') {
        out_[i] = ' ';
      }
    }
    out_.append("\r\n");
  }
  if (framing == Framing::kChunked) {
    out_.append("Transfer-Encoding: chunked\r\n");
  } else if (framing == Framing::kFixed) {
    out_.append("Content-Length: ");
    AppendNumber(&out_, content_length);
    out_.append("\r\n");
  }
  // HTTP/1.1 connections persist by default and need no line for it, while an HTTP/1.0 client has
  // to be told. A Connection header from the handler takes the place of both lines.
  if (!has_connection) {
    if (must_close_) {
      out_.append("Connection: close\r\n");
    } else if (http10_) {
      out_.append("Connection: keep-alive\r\n");
    }
  }
  out_.append("\r\n");
}

// Sends up to three pieces in one gathered write without joining them. The views must stay valid
// until the write completes, so callers clear body_ afterwards. A failure is kept in error_, which
// turns later Write, Flush and Finish calls into no-ops.
Task<bool> ConnWriter::Send(std::string_view a, std::string_view b, std::string_view c) {
  if (conn_->closed) {
    error_ =
        Error(conn_->timed_out ? "write: i/o timeout" : "write: use of closed network connection");
    must_close_ = true;
    co_return false;
  }
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  auto [ec, n] = co_await asio::async_write(conn_->socket, bufs, kTok);
  // The timer can close the socket while the write is suspended; timed_out then selects the
  // timeout message over the plain abort error.
  if (ec) {
    error_ = conn_->timed_out ? Error("write: i/o timeout") : Error(ErrorText("write", ec));
    must_close_ = true;
    co_return false;
  }
  co_return true;
}

// The first call fixes the framing and sends the head with whatever is buffered; later calls send
// just the new data. With no usable Content-Length, HTTP/1.1 gets chunks and HTTP/1.0 gets a body
// ended by closing.
Task<Error> ConnWriter::Flush() {
  if (!error_.ok()) {
    co_return error_;
  }
  if (!committed_) {
    if (status_ == 0) {
      status_ = 200;
    }
    std::string_view declared = headers_.Get("Content-Length");
    uint64_t length = 0;
    bool has_length =
        !declared.empty() &&
        std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
            std::errc();
    if (!BodyAllowed(status_)) {
      framing_ = Framing::kNone;
    } else if (has_length) {
      framing_ = Framing::kFixed;
      declared_ = length;
    } else if (http10_) {
      framing_ = Framing::kUntilClose;
    } else {
      framing_ = Framing::kChunked;
    }
    BuildHead(framing_, declared_);
    committed_ = true;
    // A HEAD answer may announce a length or chunked encoding but must carry no body, so from here
    // on written data is dropped.
    discard_body_ = head_only_ || framing_ == Framing::kNone;
    if (discard_body_) {
      body_.clear();
    }
  } else {
    out_.clear();
  }
  // A 255-byte body goes out as "ff", a line break, the data and a line break. On the first Flush
  // the size line follows the head in out_, so both leave in one write. An empty chunk must not be
  // sent here, because size 0 ends the stream.
  if (framing_ == Framing::kChunked && !body_.empty()) {
    AppendNumber(&out_, body_.size(), 16);
    out_.append("\r\n");
    bool ok = co_await Send(out_, body_, "\r\n");
    body_.clear();
    co_return ok ? Error() : error_;
  }
  // Reached for unchunked framing and for a chunked Flush with nothing buffered. A first Flush
  // then still sends the head, and a later one with no data sends nothing.
  sent_ += body_.size();
  bool ok = out_.empty() && body_.empty() ? true : co_await Send(out_, body_, {});
  body_.clear();
  co_return ok ? Error() : error_;
}

// If nothing was flushed, the complete body is known and goes out behind an exact Content-Length.
// Otherwise the head is already gone and only the end of the stream is left to send.
Task<void> ConnWriter::Finish() {
  if (!error_.ok()) {
    co_return;
  }
  if (!committed_) {
    if (status_ == 0) {
      status_ = 200;
    }
    committed_ = true;
    if (!BodyAllowed(status_)) {
      BuildHead(Framing::kNone, 0);
      co_await Send(out_, {}, {});
      co_return;
    }
    if (head_only_) {
      // A HEAD answer describes the body it would have had.
      std::string_view declared = headers_.Get("Content-Length");
      // from_chars leaves length untouched when it fails, so the buffered size remains the
      // fallback. A declared 5000 with no body is announced as 5000; with neither a declared
      // length nor a body, no length is claimed.
      uint64_t length = body_.size();
      bool keep_declared =
          !declared.empty() &&
          std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
              std::errc();
      if (keep_declared || !body_.empty()) {
        BuildHead(Framing::kFixed, length);
      } else {
        BuildHead(Framing::kNone, 0);
      }
      co_await Send(out_, {}, {});
      co_return;
    }
    // The length comes from the buffered data, not from the handler's header: seven bytes written
    // give Content-Length 7 whatever was declared.
    BuildHead(Framing::kFixed, body_.size());
    co_await Send(out_, body_, {});
    co_return;
  }
  switch (framing_) {
    case Framing::kChunked:
      out_.clear();
      // The last data chunk and the zero-size chunk that ends the stream share one write.
      if (!body_.empty() && !discard_body_) {
        AppendNumber(&out_, body_.size(), 16);
        out_.append("\r\n");
        co_await Send(out_, body_, "\r\n0\r\n\r\n");
      } else if (!discard_body_) {
        co_await Send("0\r\n\r\n", {}, {});
      }
      break;
    case Framing::kFixed:
      // With 100 declared and 60 flushed, 40 buffered bytes complete the body and the connection
      // may be reused; 30 would make 90 and force a close.
      sent_ += body_.size();
      if (!body_.empty()) {
        co_await Send(body_, {}, {});
      }
      if (sent_ != declared_ && !head_only_) {
        // The declared length was not honoured; the stream is unusable.
        must_close_ = true;
      }
      break;
    case Framing::kUntilClose:
      if (!body_.empty()) {
        co_await Send(body_, {}, {});
      }
      // Closing is the only sign of the body's end that this client gets.
      must_close_ = true;
      break;
    case Framing::kNone:
      break;
  }
}

// One request in flight: its parsed form, parser and response writer.
struct Exchange {
  // The parser is given the address of req, which is declared first and so constructed before it
  // and destroyed after it. Eager mode lets one put() call go on from the head into the body.
  explicit Exchange(size_t max_body, uint32_t max_header) : parser(&req) {
    parser.body_limit(static_cast<uint64_t>(max_body));
    parser.header_limit(max_header);
    parser.eager(true);
  }
  Request req;
  RequestParser parser;
  // Empty until the request is fully read, because the writer needs its method, its version and
  // the keep-alive result.
  std::optional<ConnWriter> writer;
};

// kClose ends the connection without an answer; the three after it become 400, 413 and 431.
enum class ReadStatus { kOk, kClose, kBadRequest, kTooLarge, kHeadersTooLarge };

}  // namespace

// Suppose the timer is set for 30 s and the deadline moves to 60 s: the timer is left alone, and
// OnTimer re-arms it at 30 s. Moving to 10 s sets it anew. The maximum time point means no limit
// and arms nothing.
void Conn::SetDeadline(Clock::time_point t) {
  deadline = t;
  // A later deadline needs no timer work: the pending wait re-arms itself
  // when it fires early.
  if (timer_armed && timer_expiry <= t) {
    return;
  }
  if (t == Clock::time_point::max()) {
    return;
  }
  timer_armed = true;
  timer_expiry = t;
  // Setting a new expiry cancels a pending wait, whose OnTimer call then arrives with
  // operation_aborted and is ignored.
  timer.expires_at(t);
  timer.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
}

void Conn::OnTimer(const error_code& ec) {
  if (ec == asio::error::operation_aborted || closed) {
    return;
  }
  // Must be cleared before SetDeadline is called below; otherwise the expired wait would still
  // look pending and no new one would start.
  timer_armed = false;
  if (Clock::now() < deadline) {
    SetDeadline(deadline);
    return;
  }
  // Set before the socket closes, so that a write cut short by the close is reported as a timeout.
  timed_out = true;
  if (active != nullptr) {
    active->ctx.Cancel();
  }
  CloseSocket();
}

// Watches for the client going away while its handler runs.
void Conn::StartWatch() {
  // Waits for readability without reading, so any bytes that arrive stay in place for the parser.
  // The captured generation ties the completion to this watch.
  watching = true;
  unsigned gen = ++watch_gen;
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](const error_code& ec) {
    self->OnWatch(gen, ec);
  });
}

void Conn::OnWatch(unsigned gen, const error_code& ec) {
  // Cancelling cannot recall a completion that is already queued. Such a late one fails the
  // watching or generation test and does nothing.
  if (!watching || gen != watch_gen || closed || ec == asio::error::operation_aborted) {
    return;
  }
  if (!ec) {
    char byte;
    // Peeks so that the byte is not consumed. A result of 0 means the client has ended its sending
    // side, which counts as gone, as does an error other than the retryable ones below.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // The next request is arriving: the client is alive.
      watching = false;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      StartWatch();
      return;
    }
  }
  watching = false;
  peer_gone = true;
  if (active != nullptr) {
    active->ctx.Cancel();
  }
}

// cancel() aborts every pending operation on the socket, not just the watch, so no read or write
// may be in progress when this is called with a watch active.
void Conn::StopWatch() {
  if (!watching) {
    return;
  }
  watching = false;
  ++watch_gen;
  error_code ec;
  socket.cancel(ec);
}

// Can be called repeatedly. Closing makes pending socket operations complete with an error, which
// is how a suspended Run gets to resume and leave its loop.
void Conn::CloseSocket() {
  if (closed) {
    return;
  }
  closed = true;
  watching = false;
  error_code ec;
  socket.close(ec);
  timer.cancel();
}

// An idle connection has nothing to lose and closes now. A busy one finishes its request, and if
// its head is not yet built, BuildHead sees closing and adds "Connection: close".
void Conn::OnShutdown() {
  closing = true;
  if (phase == Phase::kIdle) {
    CloseSocket();
  }
}

// Cancels the request's context and takes the socket away, but the connection stays registered
// until its handler returns.
void Conn::OnForceClose() {
  closing = true;
  if (active != nullptr) {
    active->ctx.Cancel();
  }
  CloseSocket();
}

// Looks at bytes already buffered and at those still in the kernel. Closing a TCP socket with
// unread data can send a reset, which may cost the client the answer.
bool Conn::UnreadInput() {
  if (buffer.size() > 0) {
    return true;
  }
  error_code ec;
  return !closed && socket.available(ec) > 0;
}

// Ends the sending side first so the client sees the end of the answer, then reads and discards.
// The bytes are never committed, so the same buffer space is reused. It stops at end of input, on
// an error, or when the timer closes the socket.
Task<void> Conn::LingerClose() {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Clock::now() + kLinger);
  buffer.clear();
  while (!closed) {
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kHeadRead), kTok);
    if (rec) {
      break;
    }
  }
}

// Answers requests that never reach a handler; 413 has the body "413 Request Entity Too Large".
// The write result is ignored because the connection ends afterwards either way.
Task<void> Conn::WriteSimple(int status) {
  std::string out;
  AppendStatusLine(&out, status);
  std::string body = std::to_string(status);
  body.push_back(' ');
  body.append(ReasonPhrase(status));
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendNumber(&out, body.size());
  out.append("\r\n\r\n");
  out.append(body);
  co_await asio::async_write(socket, asio::buffer(out), kTok);
}

// Handles requests one after another until the connection may not be reused. It returns without
// closing the socket; RunConnection does that and the unregistering.
Task<void> Conn::Run() {
  const ServerOptions& opts = server->opts;
  // A zero or negative duration turns the timeout off by mapping to the maximum time point.
  auto after = [](Clock::time_point from, std::chrono::milliseconds d) {
    return d.count() > 0 ? from + d : Clock::time_point::max();
  };
  bool first = true;
  Clock::time_point start = Clock::now();
  while (!closed && !closing) {
    // Wait for the next request without holding a buffer.
    if (buffer.size() == 0) {
      phase = Phase::kIdle;
      // The first request has to arrive within the read timeout, counted from the start of the
      // connection; later waits use the idle timeout.
      SetDeadline(first ? after(start, opts.read_timeout) : after(Clock::now(), opts.idle_timeout));
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTok);
      if (ec || closed) {
        break;
      }
    }
    // Idle time must not count against a later request. After 40 s of idling, a 10 s read timeout
    // runs from the moment the request starts to arrive.
    if (!first) {
      start = Clock::now();
    }
    first = false;
    phase = Phase::kReading;
    Clock::time_point read_deadline = after(start, opts.read_timeout);
    SetDeadline(read_deadline);

    auto ex = std::make_unique<Exchange>(opts.max_body_bytes, opts.max_header_bytes);
    RequestParser& parser = ex->parser;
    Clock::time_point write_deadline = Clock::time_point::max();
    bool head_seen = false;
    ReadStatus status = ReadStatus::kOk;
    for (;;) {
      if (buffer.size() > 0) {
        error_code ec;
        size_t n = parser.put(buffer.data(), ec);
        // Unconsumed bytes stay in the buffer. After a complete request they are the start of the
        // next one, and the loop then skips the idle wait.
        buffer.consume(n);
        if (ec == beast::http::error::need_more) {
          ec = {};
        }
        if (ec) {
          status = ec == beast::http::error::body_limit     ? ReadStatus::kTooLarge
                   : ec == beast::http::error::header_limit ? ReadStatus::kHeadersTooLarge
                                                            : ReadStatus::kBadRequest;
          break;
        }
        if (parser.is_header_done() && !head_seen) {
          head_seen = true;
          // The write timeout runs from the end of the head and so covers the body, the handler
          // and the answer. With 10 s to read, 30 s to write and the head done at 2 s, the limit
          // is 10 s while reading and 32 s afterwards.
          write_deadline = after(Clock::now(), opts.write_timeout);
          SetDeadline(std::min(read_deadline, write_deadline));
          // Skipped when the body has already arrived in full, since the client is then no longer
          // waiting for permission.
          if (!parser.is_done() && ex->req.version >= 11 &&
              EqualsIgnoreCase(ex->req.headers.Get("Expect"), "100-continue")) {
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTok);
            if (wec) {
              status = ReadStatus::kClose;
              break;
            }
          }
        }
        if (parser.is_done()) {
          break;
        }
        // Parses again only if the last call made progress. Without the test on n, an incomplete
        // element would be offered over and over with no new input.
        if (n > 0 && buffer.size() > 0) {
          continue;
        }
      }
      // With 100 body bytes left it asks for 4096, with 20000 for 20000, and with 1000000 for
      // 65536.
      size_t want = kHeadRead;
      if (head_seen) {
        uint64_t remaining = parser.body_remaining();
        want = remaining > 0
                   ? static_cast<size_t>(std::clamp<uint64_t>(remaining, kHeadRead, kBodyRead))
                   : kChunkedRead;
      }
      // End of input and a socket closed by the timer both land in the error branch, which ends
      // the connection without an answer.
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(want), kTok);
      if (ec) {
        status = ReadStatus::kClose;
        break;
      }
      buffer.commit(n);
    }
    // After a failed parse the start of the next request cannot be located, so the connection ends
    // even when an answer was sent.
    if (status != ReadStatus::kOk) {
      if (status != ReadStatus::kClose && !closed) {
        co_await WriteSimple(status == ReadStatus::kTooLarge          ? 413
                             : status == ReadStatus::kHeadersTooLarge ? 431
                                                                      : 400);
        co_await LingerClose();
      }
      break;
    }

    // Run the handler with the disconnect watch armed.
    phase = Phase::kHandling;
    Request& req = ex->req;
    req.remote_addr = remote;
    // Lets the timer, the watch and a forced close reach this request's context to cancel the
    // handler.
    active = &req;
    SetDeadline(write_deadline);
    ex->writer.emplace(this, &req, parser.keep_alive());
    ConnWriter& w = *ex->writer;
    if (buffer.size() == 0) {
      StartWatch();
    }
    std::exception_ptr failure;
    try {
      co_await server->handler(req, w);
    } catch (...) {
      // co_await is not allowed inside a catch block, so the exception is stored and dealt with
      // after it.
      failure = std::current_exception();
    }
    // Has to come before Finish, whose writes a later cancel on the socket would abort.
    StopWatch();
    if (failure) {
      std::string where = "handler failed serving " + remote + " " + req.method + " " + req.target;
      PrintException(where, failure);
      // Once the head is out the status cannot change, so the answer is cut short; before that, it
      // is replaced by an empty 500.
      if (w.committed()) {
        w.Abort();
      } else {
        w.Reset();
        w.WriteHeader(500);
      }
    }
    co_await w.Finish();
    // Cleared before the exchange is destroyed, since it points into it.
    active = nullptr;
    if (!w.reusable() || closing || closed || peer_gone || timed_out) {
      if (!closed && UnreadInput()) {
        co_await LingerClose();
      }
      break;
    }
    // Frees the request and, when nothing is buffered, the read memory, so a connection waiting
    // for its next request holds neither.
    ex.reset();
    if (buffer.size() == 0) {
      buffer.shrink_to_fit();
    }
  }
}

namespace {

// Holds the shared pointer that keeps the connection alive. The cleanup sits after the try block
// so that it runs whether Run returns or throws, and it unregisters last, because that step may
// let Shutdown stop the contexts.
Task<void> RunConnection(std::shared_ptr<Conn> c) {
  std::exception_ptr failure;
  try {
    co_await c->Run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    PrintException("connection failed", failure);
  }
  c->StopWatch();
  c->CloseSocket();
  c->server->Unregister(c.get());
}

Task<void> AcceptLoop(ServerState* s) {
  // Grows with consecutive failures: 5, 10, 20 and so on to 640, then 1000 ms. A successful accept
  // resets it.
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(s->accept_strand);
  for (;;) {
    // The socket is bound to its future context before the accept, so its later completions run on
    // that context's thread and not on the listener's.
    tcp::socket sock(s->NextContext());
    auto [ec] = co_await s->acceptor.async_accept(sock, kTok);
    if (ec) {
      // Shutdown closes the acceptor, which ends the pending accept and with it this loop.
      if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) {
        co_return;
      }
      // Out of descriptors and the like: back off and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                   static_cast<long long>(backoff.count()));
      pause.expires_after(backoff);
      co_await pause.async_wait(kTok);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    // Turns off Nagle's algorithm so that small flushed chunks are not held back. Errors are
    // ignored here; a client that has already left shows up at the first read.
    sock.set_option(tcp::no_delay(true), ignored);
    auto ep = sock.remote_endpoint(ignored);
    auto conn = std::make_shared<Conn>(s, std::move(sock));
    conn->remote = FormatEndpoint(ep);
    // Registered before the coroutine starts, so a Shutdown that comes in between still finds the
    // connection.
    if (!s->Register(conn.get())) {
      continue;  // shutting down: the socket closes with `conn`
    }
    // Copied out first, because conn is moved from within the call below.
    auto ex = conn->socket.get_executor();
    asio::co_spawn(ex, RunConnection(std::move(conn)), [](std::exception_ptr e) {
      if (e) {
        PrintException("connection task failed", e);
      }
    });
  }
}

// Raises the soft descriptor limit to the hard one, as each connection uses a descriptor. A
// failure leaves the old limit in place.
void RaiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// hardware_concurrency may return 0, so at least one context is made; the constructor depends on
// that when it takes the first one.
std::vector<std::unique_ptr<asio::io_context>> ServerState::MakeContexts(int threads) {
  size_t n = threads > 0 ? static_cast<size_t>(threads)
                         : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The hint 1 tells Asio that a single thread runs the context.
    out.push_back(std::make_unique<asio::io_context>(1));
  }
  return out;
}

// With three contexts the order is 0, 1, 2, 0, so the listener's context hosts connections too.
asio::io_context& ServerState::NextContext() {
  asio::io_context& ctx = *iocs[next_ctx];
  next_ctx = (next_ctx + 1) % iocs.size();
  return ctx;
}

// stop() may be called from any thread and more than once. Each run() returns as soon as it can,
// leaving queued handlers unexecuted.
void ServerState::StopAll() {
  for (auto& c : iocs) {
    c->stop();
  }
}

ServerState::~ServerState() {
  StopAll();
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

// Binds here and not in Serve, so that port() is known before serving starts. A failed attempt
// leaves the state at kNew, and Listen may be called again.
Error ServerState::Listen() {
  std::lock_guard<std::mutex> lock(mu);
  if (state != State::kNew) {
    return Error("http: Listen called twice");
  }
  RaiseFdLimit();
  std::string where = "listen tcp " + opts.host + ":" + std::to_string(opts.port);
  error_code ec;
  asio::ip::address addr;
  if (opts.host.empty()) {
    addr = asio::ip::address_v4::any();
  } else {
    // Tries the host as a literal address first. A name is looked up with a blocking call, and the
    // first address found is the one bound.
    addr = asio::ip::make_address(opts.host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(opts.host, "", ec);
      if (ec || results.empty()) {
        return Error(where + ": " +
                     (ec ? ErrorText("lookup", ec) : std::string("lookup: no such host")));
      }
      addr = results.begin()->endpoint().address();
    }
  }
  tcp::endpoint ep(addr, opts.port);
  acceptor.open(ep.protocol(), ec);
  if (ec) {
    return Error(ErrorText(where + ": socket", ec));
  }
  // Allows binding again after a restart while old connections on the port are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    acceptor.close(ec);
    return Error(ErrorText(where + ": bind", ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close(ec);
    return Error(ErrorText(where + ": listen", ec));
  }
  // Read back from the socket, because port 0 lets the system choose one.
  port = acceptor.local_endpoint(ec).port();
  state = State::kListening;
  return Error();
}

// An exception that escapes a completion handler leaves run(). It is logged and run() is entered
// again, so the thread goes on serving its other connections.
void ServerState::RunIo(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      PrintException("I/O thread", std::current_exception());
    }
  }
}

// The calling thread drives the first context, so four contexts need three extra threads. A second
// caller waits on serve_mu until the first is done, then finds the state stopped and returns
// without error.
Error ServerState::Serve() {
  std::lock_guard<std::mutex> serving(serve_mu);
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (state == State::kNew) {
      return Error("http: Serve called before Listen");
    }
    if (state != State::kListening || shutting_down) {
      return Error();  // already stopped (or stopping)
    }
    state = State::kServing;
    n = iocs.size();
    // Contexts without a listener would return from run() at once.
    for (auto& c : iocs) {
      guards.emplace_back(c->get_executor());
    }
    asio::co_spawn(accept_strand, AcceptLoop(this), [](std::exception_ptr e) {
      if (e) {
        PrintException("accept loop failed", e);
      }
    });
    for (size_t i = 1; i < n; ++i) {
      threads.emplace_back([this, i] { RunIo(*iocs[i]); });
    }
  }
  // mu is released by now; holding it here would block Register, Unregister and Shutdown for as
  // long as the server runs.
  RunIo(ioc);
  for (auto& t : threads) {
    t.join();
  }
  std::lock_guard<std::mutex> lock(mu);
  threads.clear();
  state = State::kStopped;
  return Error();
}

// The flag and the list are checked and changed under one lock, so a connection is either refused
// here or seen when Shutdown walks the list.
bool ServerState::Register(Conn* c) {
  std::lock_guard<std::mutex> lock(mu);
  if (shutting_down) {
    return false;
  }
  c->next = conns;
  if (conns != nullptr) {
    conns->prev = c;
  }
  conns = c;
  ++conn_count;
  return true;
}

// Requires a registered connection, since the count drops without a check. An entry with no
// predecessor is the head, so the head moves on to its successor.
void ServerState::Unregister(Conn* c) {
  std::lock_guard<std::mutex> lock(mu);
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else if (conns == c) {
    conns = c->next;
  }
  if (c->next != nullptr) {
    c->next->prev = c->prev;
  }
  c->prev = c->next = nullptr;
  --conn_count;
  if (conn_count == 0 && shutting_down) {
    drained.notify_all();
    // After a timed-out Shutdown nobody is waiting any more, so the last connection stops the
    // contexts and lets Serve return.
    if (stop_when_empty) {
      StopAll();
    }
  }
}

// Blocks its caller, so calling it from a handler would keep that handler's own connection from
// draining before the deadline. A repeated call does not notify the connections again; it waits
// with its own deadline.
Error ServerState::Shutdown(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu);
  if (state == State::kNew || state == State::kListening) {
    // Never served: nothing runs, close the listener here.
    shutting_down = true;
    // A later Serve sees this state and returns at once without error.
    state = State::kStopped;
    error_code ec;
    acceptor.close(ec);
    return Error();
  }
  if (!shutting_down) {
    shutting_down = true;
    // The accept loop uses the acceptor on this strand, so it is closed there too. The lock inside
    // is obtained once the wait below releases mu.
    asio::post(accept_strand, [this] {
      error_code ec;
      acceptor.close(ec);
      std::lock_guard<std::mutex> inner(mu);
      listener_closed = true;
      drained.notify_all();
    });
    for (Conn* c = conns; c != nullptr; c = c->next) {
      // Listed connections are alive while mu is held, because they must unregister first. The
      // shared pointer then keeps this one valid until the posted call has run.
      asio::post(c->socket.get_executor(), [sp = c->shared_from_this()] { sp->OnShutdown(); });
    }
  }
  if (drained.wait_until(lock, deadline, [this] { return conn_count == 0 && listener_closed; })) {
    StopAll();
    return Error();
  }
  // Out of time: cut the remaining requests off; Serve returns once their
  // handlers have unwound.
  stop_when_empty = true;
  // With no connections left, no Unregister will follow to stop the contexts, so it is done here.
  if (conn_count == 0) {
    StopAll();
  }
  for (Conn* c = conns; c != nullptr; c = c->next) {
    asio::post(c->socket.get_executor(), [sp = c->shared_from_this()] { sp->OnForceClose(); });
  }
  return Error("context deadline exceeded");
}

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// Defined where Impl is complete, as unique_ptr needs the full type to delete it.
Server::~Server() = default;

Error Server::Listen() { return impl_->Listen(); }

// Returns 0 until Listen has succeeded.
uint16_t Server::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->port;
}

Error Server::Serve() { return impl_->Serve(); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

// A snapshot that includes idle connections; it may be out of date as soon as the lock is
// released.
size_t Server::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->conn_count;
}

}  // namespace ostrane::platform::http
