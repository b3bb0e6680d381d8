// One request/response exchange over a pooled connection, and body decoding.

#include "platform/httpclient/client.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "platform/base/error_text.h"
#include "platform/httpclient/internal.h"

namespace ostrane::platform::httpclient {

namespace {

using namespace std::string_view_literals;

using namespace detail;  // NOLINT: private vocabulary of this package
using http::EqualsIgnoreCase;
using http::IsFieldValue;
using http::IsToken;
namespace bhttp = boost::beast::http;

constexpr size_t kChunk = 16 * 1024;
// Read buffer of a connection carrying an event stream.
constexpr size_t kSmallRead = 1024;
// Otherwise: room for a typical answer, so that it takes one read.
constexpr size_t kReadBuffer = 16 * 1024;
constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// A Content-Length beyond this is not trusted for pre-allocation.
constexpr int64_t kMaxReserve = 64 << 20;

// "Get", "Post": the method as Go prints it in front of the URL.
std::string ErrorPrefix(const Request& req) {
  std::string out;
  out.reserve(req.method.size() + req.url.size() + 5);
  for (size_t i = 0; i < req.method.size(); ++i) {
    char c = req.method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.push_back(c);
  }
  out.append(" \"").append(req.url).append("\": ");
  return out;
}

// The URL's port as a number from `min` to 65535, or the "invalid port"
// error with the URL.
Error ReadPort(std::string_view url, std::string_view port, unsigned min, unsigned& value) {
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < min || value > 65535) {
    return Error("parse \"" + std::string(url) + "\": invalid port \"" + std::string(port) + "\"");
  }
  return Error();
}

Error ParseTarget(const Request& req, Target& t) {
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) {
    return Error("parse \"" + req.url + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  std::string_view scheme = u.scheme();
  if (EqualsIgnoreCase(scheme, "https")) {
    t.tls = true;
  } else if (EqualsIgnoreCase(scheme, "http")) {
    t.tls = false;
  } else {
    return Error("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  if (u.has_userinfo()) {
    return Error("net/http: credentials in the URL are not supported");
  }
  std::string_view addr = u.encoded_host_address();
  if (addr.empty()) {
    return Error("http: no Host in request URL");
  }
  t.host.assign(addr.data(), addr.size());
  t.port = t.tls ? 443 : 80;
  if (u.has_port()) {
    unsigned value = 0;
    if (Error e = ReadPort(req.url, u.port(), 1, value); !e.ok()) {
      return e;
    }
    t.port = static_cast<uint16_t>(value);
  }
  std::string_view host = u.encoded_host();
  t.host_header.assign(host.data(), host.size());
  if (u.has_port() && t.port != (t.tls ? 443 : 80)) {
    t.host_header.append(":").append(std::to_string(t.port));
  }
  std::string_view path = u.encoded_path();
  t.target.assign(path.empty() ? std::string_view("/") : path);
  if (u.has_query()) {
    t.target.append("?").append(u.encoded_query());
  }
  t.key.reserve(t.host.size() + 16);
  t.key.append(t.tls ? "https://" : "http://")
      .append(t.host)
      .append(":")
      .append(std::to_string(t.port));
  return Error();
}

// The parsed form of the last URLs this thread sent to: providers post to
// the same few URLs on every request, and parsing one costs more than the
// rest of the request head. Entries are shared so that a request holds its
// own across suspensions while the slot is reused.
Error CachedTarget(const Request& req, std::shared_ptr<const Target>& out) {
  struct Entry {
    std::string url;
    std::shared_ptr<const Target> target;
  };
  constexpr size_t kEntries = 8;
  thread_local std::array<Entry, kEntries> cache;
  thread_local size_t next = 0;
  for (const Entry& e : cache) {
    if (e.target != nullptr && e.url == req.url) {
      out = e.target;
      return Error();
    }
  }
  auto t = std::make_shared<Target>();
  if (Error e = ParseTarget(req, *t); !e.ok()) {
    return e;
  }
  cache[next] = Entry{req.url, t};
  next = (next + 1) % kEntries;
  out = std::move(t);
  return Error();
}

bool IsReplayable(const Request& req) {
  static constexpr std::string_view kSafe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
  for (auto m : kSafe) {
    if (req.method == m) {
      return true;
    }
  }
  return req.headers.Has("Idempotency-Key") || req.headers.Has("X-Idempotency-Key");
}

// Serialises the request line and header fields into `head`. Sets
// `added_gzip` when this client asks for gzip itself.
Error BuildHead(const Request& req, const Target& t, bool accept_gzip, std::string& head,
                bool& added_gzip) {
  if (!IsToken(req.method)) {
    return Error("net/http: invalid method \"" + req.method + "\"");
  }
  head.clear();
  head.reserve(256 + req.url.size() + req.body.size());
  head.append(req.method).append(" "sv).append(t.target).append(" HTTP/1.1\r\n"sv);
  std::string_view host = req.headers.Get("Host");
  head.append("Host: "sv)
      .append(host.empty() ? std::string_view(t.host_header) : host)
      .append("\r\n"sv);
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) {
      return Error("net/http: invalid header field name \"" + std::string(name) + "\"");
    }
    if (!IsFieldValue(value)) {
      return Error("net/http: invalid header field value for \"" + std::string(name) + "\"");
    }
    // Framing is this client's business.
    if (EqualsIgnoreCase(name, "Host") || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    head.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.body.empty() || body_method) {
    head.append("Content-Length: "sv).append(std::to_string(req.body.size())).append("\r\n"sv);
  }
  added_gzip = accept_gzip && req.method != "HEAD" && !req.headers.Has("Accept-Encoding") &&
               !req.headers.Has("Range");
  if (added_gzip) {
    head.append("Accept-Encoding: gzip\r\n"sv);
  }
  head.append("\r\n"sv);
  return Error();
}

std::string CodeText(const ErrorCode& ec) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
    return "EOF";
  }
  if (ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  return SystemErrorText(ec.message());
}

// The io_context behind `ex` (looking through strands), so pooled sockets
// are never tied to one caller's strand.
asio::any_io_executor IoExecutor(const asio::any_io_executor& ex, const void** io_ctx) {
  *io_ctx = &asio::query(ex, asio::execution::context);
  using IoEx = asio::io_context::executor_type;
  if (const auto* strand = ex.target<asio::strand<IoEx>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

}  // namespace

Error CheckURL(std::string_view url) {
  thread_local std::string last_good;
  if (!last_good.empty() && url == last_good) {
    return Error();
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Error("parse \"" + std::string(url) + "\": " + parsed.error().message());
  }
  unsigned port = 0;
  if (parsed->has_port()) {
    // Port 0 parses; sending to it fails later, as any unreachable port.
    if (Error e = ReadPort(url, parsed->port(), 0, port); !e.ok()) {
      return e;
    }
  }
  last_good.assign(url);
  return Error();
}

namespace detail {

Task<Result<StreamResponse>> TransportImpl::RoundTrip(const Request& req, Context& ctx,
                                                      std::chrono::milliseconds overall) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<const Target> parsed;
  if (Error e = CachedTarget(req, parsed); !e.ok()) {
    co_return Error::Wrap(ErrorPrefix(req), e);
  }
  const Target& t = *parsed;
  auto impl = std::make_unique<StreamResponse::Impl>();
  bool added_gzip = false;
  if (Error e = BuildHead(req, t, options_.accept_gzip, impl->head, added_gzip); !e.ok()) {
    co_return Error::Wrap(ErrorPrefix(req), e);
  }
  // Head and body leave in one write: the Conn writes one buffer at a time,
  // and a split request costs the peer an extra wake-up and read.
  impl->head.append(req.body);
  impl->transport = std::static_pointer_cast<TransportImpl>(shared_from_this());
  impl->guard = std::make_shared<Guard>(ex, &ctx);
  Guard& guard = *impl->guard;
  auto fail = [&](const std::string& text) -> Error {
    std::string msg = ErrorPrefix(req);
    msg.append(guard.fired() != Limit::kNone
                   ? guard.LimitText(t.host + ":" + std::to_string(t.port))
                   : text);
    return Error(std::move(msg));
  };
  if (!guard.Attach()) {
    co_return fail("");
  }
  if (overall.count() > 0) {
    guard.set_overall(Clock::now() + overall);
  }
  const void* io_ctx = nullptr;
  asio::any_io_executor io_ex = IoExecutor(ex, &io_ctx);
  const bool replayable = IsReplayable(req);
  const bool request_close = EqualsIgnoreCase(req.headers.Get("Connection"), "close");

  ErrorCode ec;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? TakeIdle(t.key, io_ctx) : nullptr;
    if (conn == nullptr) {
      auto dialed = co_await Dial(t, guard, io_ex, io_ctx);
      if (!dialed.ok()) {
        co_return Error::Wrap(ErrorPrefix(req), dialed.error());
      }
      conn = std::move(dialed).value();
    }
    const bool reused = conn->reused;
    conn->buf.reserve(kReadBuffer);
    guard.set_conn(conn.get());

    if (!guard.Arm(std::nullopt, Limit::kNone)) {
      co_return fail("");
    }
    // A plain connection first tries a direct non-blocking write (the request
    // nearly always fits the send buffer), which saves a trip through the
    // event loop; the rest, if any, goes out asynchronously.
    size_t written = 0;
    ec = {};
    if (conn->tls() == nullptr) {
      tcp::socket& s = conn->socket();
      if (!s.non_blocking()) {
        s.non_blocking(true, ec);
      }
      if (!ec) {
        written = s.write_some(asio::buffer(impl->head), ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
      }
    }
    if (!ec && written < impl->head.size()) {
      written += co_await asio::async_write(*conn, asio::buffer(impl->head) + written,
                                            asio::redirect_error(asio::use_awaitable, ec));
    }
    if (guard.fired() != Limit::kNone) {
      co_return fail("");
    }
    if (ec) {
      guard.set_conn(nullptr);
      if (reused && written == 0 && attempt == 0) {
        continue;
      }
      co_return fail(CodeText(ec));
    }

    if (!guard.Arm(Clock::now() + options_.response_header_timeout, Limit::kHeader)) {
      co_return fail("");
    }
    // Interim 1xx answers (other than 101) precede the real one.
    for (;;) {
      conn->parser.emplace();
      conn->parser->header_limit(kMaxHeaderBytes);
      conn->parser->body_limit(boost::none);
      if (req.method == "HEAD") {
        conn->parser->skip(true);
      }
      co_await bhttp::async_read_header(*conn, conn->buf, *conn->parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec || guard.fired() != Limit::kNone) {
        break;
      }
      unsigned status = conn->parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) {
        break;
      }
    }
    if (guard.fired() != Limit::kNone) {
      co_return fail("");
    }
    if (ec) {
      guard.set_conn(nullptr);
      // A kept-alive connection the server closed before answering: retry
      // once on a fresh one when nothing of a response arrived.
      bool nothing_read = !conn->parser->got_some() && conn->buf.size() == 0;
      bool closed = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
      if (reused && attempt == 0 && nothing_read && closed && replayable) {
        continue;
      }
      co_return fail(CodeText(ec));
    }

    guard.set_head_done();
    // The header limit is over; what applies to the body is re-armed per read.
    guard.Arm(std::nullopt, Limit::kNone);
    auto& msg = conn->parser->get();
    impl->status = static_cast<int>(msg.result_int());
    auto encoding = msg[bhttp::field::content_encoding];
    impl->gzip = added_gzip && EqualsIgnoreCase(encoding, "gzip") && !conn->parser->is_done();
    size_t fields = 0;
    size_t bytes = 0;
    for (const auto& f : msg) {
      ++fields;
      bytes += f.name_string().size() + f.value().size();
    }
    impl->headers.Reserve(fields, bytes);
    for (const auto& f : msg) {
      if (impl->gzip && (f.name() == bhttp::field::content_encoding ||
                         f.name() == bhttp::field::content_length)) {
        continue;
      }
      impl->headers.Add(f.name_string(), f.value());
    }
    if (!impl->gzip && conn->parser->content_length()) {
      impl->content_length = static_cast<int64_t>(*conn->parser->content_length());
    }
    impl->reusable = conn->parser->keep_alive() && !request_close && impl->status != 101;
    impl->conn = std::move(conn);
    // Sent and answered: no retry needs the request any more.
    impl->head = std::string();
    break;
  }
  StreamResponse resp(std::move(impl));
  co_return std::move(resp);
}

}  // namespace detail

// ---- StreamResponse ----

StreamResponse::Impl::~Impl() {
  // A reader that stops at its last event may leave the end of the body,
  // usually the chunked terminator, already buffered. Finishing it here
  // keeps the connection for the next request instead of closing it.
  if (conn && reusable && !done && err.ok() && FinishFromBuffer() == Buffered::kEnd) {
    Finish();
  }
  if (guard) {
    guard->Detach();
  }
  if (z_init) {
    inflateEnd(&z);
  }
}

namespace {

using Buffered = StreamResponse::Impl::Buffered;

Buffered ParseBuffered(detail::Conn& conn) {
  auto& parser = *conn.parser;
  char scratch[4096];
  // Bounded: what is not already here is not waited for.
  for (int i = 0; i < 16 && !parser.is_done(); ++i) {
    auto& body = parser.get().body();
    body.data = scratch;
    body.size = sizeof(scratch);
    body.more = true;
    detail::ErrorCode ec;
    size_t used = parser.put(conn.buf.data(), ec);
    conn.buf.consume(used);
    if (ec == bhttp::error::need_buffer) {
      continue;
    }
    if (ec == bhttp::error::need_more) {
      break;
    }
    if (ec) {
      return Buffered::kBad;
    }
    if (used == 0) {
      break;
    }
  }
  if (!parser.is_done()) {
    return Buffered::kMore;
  }
  // Bytes beyond the message would be read as the next answer.
  return conn.buf.size() == 0 ? Buffered::kEnd : Buffered::kBad;
}

// What a drain shares with its time limit, which may fire after the drain.
struct DrainState {
  std::unique_ptr<detail::Conn> conn;
  bool expired = false;
};

// Reads and drops the rest of a response nobody needs, within the limits,
// then hands the connection back to the pool or closes it.
Task<void> DrainRest(std::weak_ptr<detail::TransportImpl> weak, std::unique_ptr<detail::Conn> conn,
                     std::chrono::milliseconds limit, size_t max_bytes) {
  auto st = std::make_shared<DrainState>();
  st->conn = std::move(conn);
  detail::Conn& c = *st->conn;
  const std::string key = c.key();
  asio::steady_timer timer(c.get_executor());
  timer.expires_after(limit);
  timer.async_wait([st](const detail::ErrorCode& ec) {
    if (!ec && st->conn) {
      st->expired = true;
      st->conn->Abort();
    }
  });
  auto& parser = *c.parser;
  char scratch[4096];
  size_t dropped = 0;
  detail::ErrorCode ec;
  while (!parser.is_done() && !st->expired && dropped <= max_bytes) {
    auto& body = parser.get().body();
    body.data = scratch;
    body.size = sizeof(scratch);
    body.more = true;
    co_await bhttp::async_read_some(c, c.buf, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    if (ec) {
      break;
    }
    dropped += sizeof(scratch) - parser.get().body().size;
  }
  timer.cancel();
  const bool clean =
      !ec && !st->expired && parser.is_done() && dropped <= max_bytes && c.buf.size() == 0;
  std::unique_ptr<detail::Conn> done = std::move(st->conn);
  if (auto transport = weak.lock()) {
    transport->EndDrain(key, clean ? std::move(done) : nullptr);
  }
}

}  // namespace

StreamResponse::Impl::Buffered StreamResponse::Impl::FinishFromBuffer() {
  return ParseBuffered(*conn);
}

void StreamResponse::Impl::DiscardRest() {
  if (conn && reusable && !done && err.ok()) {
    if (guard) {
      guard->Detach();
    }
    switch (FinishFromBuffer()) {
      case Buffered::kEnd:
        Finish();
        break;
      case Buffered::kMore:
        if (transport->BeginDrain(conn->key())) {
          const auto& o = transport->options();
          asio::any_io_executor ex = conn->get_executor();
          asio::co_spawn(ex,
                         DrainRest(transport, std::move(conn), o.drain_timeout, o.drain_max_bytes),
                         asio::detached);
        }
        break;
      case Buffered::kBad:
        break;
    }
  }
  conn.reset();
  done = true;
}

void StreamResponse::Impl::Finish() {
  done = true;
  if (guard) {
    guard->Detach();
  }
  if (conn && reusable) {
    transport->PutIdle(std::move(conn));
  }
  conn.reset();
}

Error StreamResponse::Impl::Fail(Error e) {
  if (guard) {
    guard->Detach();
  }
  conn.reset();
  err = e;
  return e;
}

Error StreamResponse::Impl::FailCode(const ErrorCode& ec) {
  if (guard && guard->fired() != Limit::kNone) {
    return Fail(Error(guard->LimitText("")));
  }
  return Fail(
      Error(CodeText(ec == asio::error::eof ? ErrorCode(bhttp::error::partial_message) : ec)));
}

Task<Result<size_t>> StreamResponse::Impl::ReadRaw(char* p, size_t n) {
  auto& parser = *conn->parser;
  size_t got = 0;
  for (;;) {
    // What is already buffered is parsed here: the chunks that arrived with
    // the last read go out in the same piece (a relay then forwards them in
    // one write), and a body that came with its head needs no read at all
    // (Beast's read would post its completion through the event loop).
    auto& body = parser.get().body();
    while (got < n && conn->buf.size() > 0 && !parser.is_done()) {
      body.data = p + got;
      body.size = n - got;
      body.more = true;
      ErrorCode pec;
      size_t used = parser.put(conn->buf.data(), pec);
      conn->buf.consume(used);
      got = n - parser.get().body().size;
      if (pec == bhttp::error::need_buffer) {
        continue;
      }
      if (pec == bhttp::error::need_more || used == 0) {
        break;
      }
      if (pec) {
        co_return FailCode(pec);
      }
    }
    if (got > 0 || parser.is_done()) {
      co_return got;
    }
    if (!guard->Arm(std::nullopt, Limit::kNone)) {
      co_return FailCode(ErrorCode());
    }
    body.data = p;
    body.size = n;
    body.more = true;
    ErrorCode ec;
    co_await bhttp::async_read_some(*conn, conn->buf, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    if (ec || guard->fired() != Limit::kNone) {
      co_return FailCode(ec);
    }
    got = n - parser.get().body().size;
  }
}

Task<Result<size_t>> StreamResponse::Impl::Read(char* p, size_t n) {
  if (!err.ok()) {
    co_return err;
  }
  if (done || conn == nullptr) {
    co_return size_t{0};
  }
  if (!gzip) {
    auto r = co_await ReadRaw(p, n);
    if (r.ok() && *r == 0) {
      Finish();
    }
    co_return r;
  }
  if (!z_init) {
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      co_return Fail(Error("gzip: cannot initialise inflater"));
    }
    z_init = true;
    z_in.resize(kChunk);
  }
  for (;;) {
    if (z.avail_in == 0 && !z_raw_eof) {
      auto r = co_await ReadRaw(z_in.data(), z_in.size());
      if (!r.ok()) {
        co_return r.error();
      }
      if (*r == 0) {
        z_raw_eof = true;
      } else {
        z.next_in = reinterpret_cast<Bytef*>(z_in.data());
        z.avail_in = static_cast<uInt>(*r);
      }
    }
    if (z.avail_in == 0 && z_raw_eof) {
      if (!z_member_done) {
        co_return Fail(Error("unexpected EOF"));
      }
      Finish();
      co_return size_t{0};
    }
    z.next_out = reinterpret_cast<Bytef*>(p);
    z.avail_out = static_cast<uInt>(n);
    uInt before_in = z.avail_in;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = n - z.avail_out;
    if (z.avail_in != before_in) {
      z_member_done = false;
    }
    if (rc == Z_STREAM_END) {
      // Members may follow one another, as in a concatenated gzip file.
      z_member_done = true;
      inflateReset(&z);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return Fail(Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid data")));
    }
    if (produced > 0) {
      co_return produced;
    }
  }
}

StreamResponse::StreamResponse() = default;
StreamResponse::~StreamResponse() = default;
StreamResponse::StreamResponse(StreamResponse&&) noexcept = default;
StreamResponse& StreamResponse::operator=(StreamResponse&&) noexcept = default;
StreamResponse::StreamResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void StreamResponse::ExpectSmallPieces() {
  if (impl_ && impl_->conn) {
    detail::Conn& c = *impl_->conn;
    if (c.buf.capacity() > kSmallRead && c.buf.size() <= kSmallRead) {
      boost::beast::flat_buffer small;
      small.reserve(kSmallRead);
      auto in = c.buf.data();
      small.commit(boost::asio::buffer_copy(small.prepare(in.size()), in));
      c.buf = std::move(small);
    }
  }
}

size_t StreamResponse::Received() const {
  if (!impl_ || !impl_->conn || impl_->done || !impl_->err.ok()) {
    return 0;
  }
  return impl_->conn->buf.size();
}

void StreamResponse::DiscardRest() {
  if (impl_) {
    impl_->DiscardRest();
  }
}

int StreamResponse::status() const { return impl_ ? impl_->status : 0; }

const Headers& StreamResponse::headers() const {
  static const Headers kEmpty;
  return impl_ ? impl_->headers : kEmpty;
}

Task<Result<size_t>> StreamResponse::Read(char* p, size_t n) {
  if (!impl_) {
    co_return size_t{0};
  }
  co_return co_await impl_->Read(p, n);
}

Task<Result<bool>> StreamResponse::ReadSome(std::string& out) {
  if (!impl_) {
    out.clear();
    co_return false;
  }
  out.resize(kChunk);
  auto r = co_await impl_->Read(out.data(), out.size());
  if (!r.ok()) {
    out.clear();
    co_return r.error();
  }
  out.resize(*r);
  co_return *r > 0;
}

// ---- Client ----

Client::Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds overall_timeout)
    : transport_(std::move(transport)), overall_timeout_(overall_timeout) {}

Task<Result<StreamResponse>> Client::Open(const Request& req, Context& ctx) const {
  auto r = co_await transport_->RoundTrip(req, ctx, overall_timeout_);
  if (r.ok()) {
    // The overall limit covers the exchange up to the head only.
    r->impl_->guard->set_overall(std::nullopt);
    r->impl_->guard->Arm(std::nullopt, detail::Limit::kNone);
  }
  co_return r;
}

Task<Result<Response>> Client::Do(const Request& req, Context& ctx) const {
  auto r = co_await transport_->RoundTrip(req, ctx, overall_timeout_);
  if (!r.ok()) {
    co_return r.error();
  }
  StreamResponse::Impl& impl = *r->impl_;
  Response resp;
  resp.status = impl.status;
  if (impl.content_length > 0) {
    resp.body.reserve(static_cast<size_t>(std::min(impl.content_length, kMaxReserve)));
  }
  for (;;) {
    size_t old = resp.body.size();
    size_t want = std::max(kChunk, resp.body.capacity() - old);
    resp.body.resize(old + want);
    auto n = co_await impl.Read(resp.body.data() + old, want);
    if (!n.ok()) {
      co_return n.error();
    }
    resp.body.resize(old + *n);
    if (*n == 0) {
      break;
    }
  }
  resp.headers = std::move(impl.headers);
  co_return std::move(resp);
}

}  // namespace ostrane::platform::httpclient
