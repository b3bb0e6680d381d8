#include "platform/http/framing.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/http/conn.h"
#include "platform/log/log.h"

namespace ostrane::platform::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string_view ReasonPhrase(int status) {
  // Checked before the cast, which would turn a negative status into a huge unsigned number.
  if (status < 0 || status > 999) {
    return {};
  }
  auto code = beast::http::int_to_status(static_cast<unsigned>(status));
  // For an unknown code the library returns a placeholder text; empty lets AppendStatusLine choose
  // its own wording.
  if (code == beast::http::status::unknown) {
    return {};
  }
  return beast::http::obsolete_reason(code);
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void AppendNumber(std::string* out, uint64_t v, int base) {
  // Room for the largest 64-bit value in the bases used here: 20 digits in decimal, 16 in
  // hexadecimal. Base 2 could need 64 and would not fit.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, base);
  out->append(buf, r.ptr);
}

void AppendStatusLine(std::string* out, int status) {
  out->append("HTTP/1.1 ");
  AppendNumber(out, static_cast<uint64_t>(status));
  out->push_back(' ');
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    // Status 299, for one, gives "HTTP/1.1 299 status code 299".
    out->append("status code ");
    AppendNumber(out, static_cast<uint64_t>(status));
  } else {
    out->append(reason);
  }
  out->append("\r\n");
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasToken(std::string_view value, std::string_view token) {
  // The callback returns false on a match, which stops the walk, hence the negation: for
  // "keep-alive, Close" and the token "close", the second element stops it and the result is true.
  return !EachElement(value,
                      [token](std::string_view item) { return !EqualsIgnoreCase(item, token); });
}

namespace {

// Whether `s` holds any of `cs`: sixteen bytes at a time where SSE2 is
// there (field names and values are short and almost never hold one; a
// per-character find_first_of calls memchr for every character).
template <typename... C>
bool HasAnyOf(std::string_view s, C... cs) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // A string of 35 bytes takes two steps here and leaves 3 bytes for the loop below, so no load
  // reads past the end.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(cs)))), ...);
    // The mask has one bit per byte; any set bit means that one of the characters was found.
    if (_mm_movemask_epi8(hit) != 0) {
      return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if (((p[i] == cs) || ...)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Works in two passes: the first decides on closing and adds up the room the fields need, the
// second copies them. A close asked for by the handler's own Connection field is honoured like one
// of the server's.
void ConnWriter::BuildHead(Framing framing, uint64_t content_length) {
  bool close = must_close_ || !keep_alive_ || !conn_->open() || framing == Framing::kUntilClose;
  size_t size = 0;
  for (const auto& [name, value] : headers_) {
    // The 4 covers the colon, the space and the line ending: "A: b" takes 1 + 1 + 4 = 6 bytes.
    // Fields dropped later make the sum an upper bound.
    size += name.size() + value.size() + 4;
    if (EqualsIgnoreCase(name, "Connection") && HasToken(value, "close")) {
      close = true;
    }
  }
  if (close) {
    // Stored as well, so that reusable() agrees with what the head tells the client.
    must_close_ = true;
  }
  out_.clear();
  out_.reserve(size + 96);
  AppendStatusLine(&out_, status_);
  bool has_connection = false;
  // Fields are copied into room made for all of them at once.
  const size_t fields_at = out_.size();
  out_.resize(fields_at + size);
  // The pointer holds because nothing resizes `out_` until the copying is done.
  char* p = out_.data() + fields_at;
  for (const auto& [name, value] : headers_) {
    // Framing is ours to decide; a name that could split the head is dropped.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
        name.empty() || HasAnyOf(name, '\r', '\n', ':')) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      // Persistence is ours too: a handler's value goes out only when it
      // agrees with the server's decision, so a closing connection never
      // says keep-alive.
      if (must_close_) {
        continue;
      }
      has_connection = true;
    }
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    char* v = p;
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    if (HasAnyOf(value, '\r', '\n')) {
      // Each line break becomes one space, so a value cannot start a new header line and its
      // length still matches the room counted for it.
      std::replace_if(
          v, p, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    *p++ = '\r';
    *p++ = '\n';
  }
  // Cuts off the room left by dropped fields.
  out_.resize(static_cast<size_t>(p - out_.data()));
  // The other two framings add no line: kNone has no body to describe, and kUntilClose ends with
  // the connection.
  if (framing == Framing::kChunked) {
    out_.append("Transfer-Encoding: chunked\r\n");
  } else if (framing == Framing::kFixed) {
    out_.append("Content-Length: ");
    AppendNumber(&out_, content_length);
    out_.append("\r\n");
  }
  // HTTP/1.1 connections persist by default, so only a close has to be announced; an HTTP/1.0
  // client must be told about keep-alive.
  if (!has_connection) {
    if (must_close_) {
      out_.append("Connection: close\r\n");
    } else if (http10_) {
      out_.append("Connection: keep-alive\r\n");
    }
  }
  out_.append("\r\n");
}

Task<bool> ConnWriter::Send(std::string_view a, std::string_view b, std::string_view c) {
  // What this thread logged before the answer is out before the answer:
  // queued behind the loop's posted flush of the log lines, the answer goes
  // out after them, and the answers of every request handled meanwhile
  // share that one write.
  if (log::HasGatheredLines()) {
    co_await asio::post(conn_->socket.get_executor(), asio::use_awaitable);
  }
  if (conn_->closed()) {
    error_ = Error(conn_->timed_out() ? "write: i/o timeout"
                                      : "write: use of closed network connection");
    must_close_ = true;
    co_return false;
  }
  std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  // Most writes fit the socket's send buffer: a direct non-blocking write
  // skips a trip through the event loop and its extra poll. What does not
  // fit goes out asynchronously.
  error_code ec;
  size_t sent = 0;
  if (!conn_->socket.non_blocking()) {
    conn_->socket.non_blocking(true, ec);
  }
  if (!ec) {
    sent = conn_->socket.write_some(bufs, ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
  }
  const size_t total = a.size() + b.size() + c.size();
  if (!ec && sent < total) {
    for (auto& buf : bufs) {
      size_t skip = std::min(sent, buf.size());
      buf += skip;
      sent -= skip;
    }
    auto [wec, n] = co_await asio::async_write(conn_->socket, bufs, kTok);
    ec = wec;
  }
  if (ec) {
    error_ = conn_->timed_out() ? Error("write: i/o timeout") : Error(ErrorText("write", ec));
    must_close_ = true;
    // A failed write can tell of a client gone before the disconnect watch
    // does: the handler learns it now, not as its provider's failure.
    conn_->OnClientGone();
    co_return false;
  }
  co_return true;
}

// The first call picks the framing and sends the head with whatever is buffered; later calls send
// just the new body bytes. Once an error is stored, every further call returns it without writing.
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
    // Checked first: a status without a body outranks a declared length.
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
    // From here on Write drops its data too.
    discard_body_ = head_only_ || framing_ == Framing::kNone;
    if (discard_body_) {
      body_.clear();
    }
  } else {
    out_.clear();
  }
  // An empty buffer must not become a chunk, as a chunk of size zero ends the body. 300 bytes go
  // out as "12c", a line break, the data and a line break; on the first call the head is still in
  // `out_` and leaves in the same write.
  if (framing_ == Framing::kChunked && !body_.empty()) {
    AppendNumber(&out_, body_.size(), 16);
    out_.append("\r\n");
    bool ok = co_await Send(out_, body_, "\r\n");
    body_.clear();
    ReleaseHead();
    co_return ok ? Error() : error_;
  }
  bool over = ClipToDeclared();
  sent_ += body_.size();
  bool ok = out_.empty() && body_.empty() ? true : co_await Send(out_, body_, {});
  body_.clear();
  // What fitted has been sent by now; the excess turns into an error for this and later calls.
  if (ok && over) {
    FailOverLength();
  }
  ReleaseHead();
  co_return error_;
}

bool ConnWriter::ClipToDeclared() {
  if (framing_ != Framing::kFixed || sent_ + body_.size() <= declared_) {
    return false;
  }
  // With 10 bytes declared, 8 sent and 5 buffered, 2 are kept. `sent_` never exceeds `declared_`,
  // so the subtraction cannot wrap.
  body_.resize(static_cast<size_t>(declared_ - sent_));
  return true;
}

void ConnWriter::FailOverLength() {
  error_ = Error("http: wrote more than the declared Content-Length");
  must_close_ = true;
}

Task<void> ConnWriter::Finish() {
  // The answer stays cut off; reusable() is false, so the connection ends.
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
      // A failed parse leaves `length` alone, so an unreadable declared value falls back to the
      // size of the buffered body.
      uint64_t length = body_.size();
      bool keep_declared =
          !declared.empty() &&
          std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
              std::errc();
      if (keep_declared || !body_.empty()) {
        BuildHead(Framing::kFixed, length);
      } else {
        // With neither a declared length nor a body, no length is sent rather than a 0 that may be
        // wrong for the matching GET.
        BuildHead(Framing::kNone, 0);
      }
      co_await Send(out_, {}, {});
      co_return;
    }
    // The true size is used here, whatever length the handler declared.
    BuildHead(Framing::kFixed, body_.size());
    co_await Send(out_, body_, {});
    co_return;
  }
  switch (framing_) {
    case Framing::kChunked:
      out_.clear();
      if (!body_.empty() && !discard_body_) {
        AppendNumber(&out_, body_.size(), 16);
        out_.append("\r\n");
        // The last data and the closing zero chunk share one write: 5 bytes go out as "5", the
        // data and the end mark.
        co_await Send(out_, body_, "\r\n0\r\n\r\n");
      } else if (!discard_body_) {
        co_await Send("0\r\n\r\n", {}, {});
      }
      break;
    case Framing::kFixed: {
      bool over = ClipToDeclared();
      sent_ += body_.size();
      if (!body_.empty() && !co_await Send(body_, {}, {})) {
        break;
      }
      if (over) {
        FailOverLength();
      }
      // With 10 bytes declared and 7 sent, the client would take the start of the next answer for
      // the missing 3, so the connection closes. A HEAD answer sends no body and is exempt.
      if (sent_ != declared_ && !head_only_) {
        // The declared length was not honoured; the stream is unusable.
        must_close_ = true;
      }
      break;
    }
    case Framing::kUntilClose:
      if (!body_.empty()) {
        co_await Send(body_, {}, {});
      }
      // The close itself marks the end of the body.
      must_close_ = true;
      break;
    case Framing::kNone:
      break;
  }
}

}  // namespace ostrane::platform::http::detail
