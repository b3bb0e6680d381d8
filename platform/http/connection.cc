/*
 * Drives accepted HTTP connections. Run loops over requests: it waits for input, feeds the bytes
 * to the parser, calls the server's handler, finishes the answer and goes round again while the
 * connection may be reused. A deadline timer and a readiness watch work beside that coroutine and
 * share `state`, `active` and the watch flags with it; their callbacks cancel the request's
 * context or close the socket, and Run notices through a failed operation or its next check of
 * `state`. RunConnection wraps the loop, so that closing and unregistering also follow an
 * exception.
 */
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/base/error_text.h"
#include "platform/http/conn.h"
#include "platform/http/framing.h"
#include "platform/http/request_parser.h"
#include "platform/log/log.h"

namespace ostrane::platform::http::detail {

namespace {

// Failures come back as the first element of the awaited tuple instead of being thrown, so the
// result of each await has to be looked at.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read while the head arrives, and the most
// per read while a body arrives.
constexpr size_t kHeadRead = 4096;
constexpr size_t kBodyRead = 64 * 1024;
constexpr size_t kChunkedRead = 16 * 1024;
// How long a closing connection drains unread input so the client sees our
// answer instead of a reset.
constexpr std::chrono::milliseconds kLinger{500};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One request in flight: its parsed form, parser and response writer.
struct Exchange {
  // The parser keeps a pointer to `req`, so `req` is declared first and an Exchange must not move.
  // The writer comes later because its constructor reads the parsed method and version.
  explicit Exchange(size_t max_body, uint32_t max_header) : parser(&req, max_body, max_header) {}
  Request req;
  RequestParser parser;
  std::optional<ConnWriter> writer;
};

// kClose ends the connection without an answer; the other failures are answered with 400, 413 or
// 431 first.
enum class ReadStatus { kOk, kClose, kBadRequest, kTooLarge, kHeadersTooLarge };

}  // namespace

std::string ErrorText(std::string_view op, const error_code& ec) {
  std::string text(op);
  text.append(": ");
  text.append(SystemErrorText(ec.message()));
  return text;
}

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

// With a wait pending for second 5, moving the deadline to second 30 only stores it: OnTimer wakes
// at 5 and arms again for 30. An earlier deadline replaces the pending wait, whose callback then
// arrives as aborted and is ignored.
void Conn::SetDeadline(Clock::time_point t) {
  deadline = t;
  // A later deadline needs no timer work: the pending wait re-arms itself
  // when it fires early.
  if (timer_armed && timer_expiry <= t) {
    return;
  }
  // The maximum time point means no deadline, so no wait is started for it.
  if (t == Clock::time_point::max()) {
    return;
  }
  timer_armed = true;
  timer_expiry = t;
  timer.expires_at(t);
  timer.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
}

void Conn::OnTimer(const error_code& ec) {
  if (ec == asio::error::operation_aborted || closed()) {
    return;
  }
  timer_armed = false;
  if (Clock::now() < deadline) {
    SetDeadline(deadline);
    return;
  }
  // `active` stays set until the answer is finished, so a deadline that passes during the final
  // write expires the context too.
  if (active != nullptr) {
    active->ctx.Expire();
  }
  CloseSocket(State::kTimedOut);
}

// Watches for the client going away while its handler runs. A watch still
// pending when the exchange ends becomes the wait for the next request, so
// a kept-alive connection costs one readiness registration per request.
void Conn::StartWatch() {
  watching = true;
  // The number lets OnWatch tell this wait from one that was stopped earlier but whose callback
  // was already queued.
  unsigned gen = ++watch_gen;
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](const error_code& ec) {
    self->OnWatch(gen, ec);
  });
}

void Conn::OnWatch(unsigned gen, const error_code& ec) {
  // This comes before the checks for stale or aborted waits: a parked reader must be resumed
  // whatever the outcome, or Run would never wake up.
  if (idle_waiter) {
    // Waiting for the next request: readable, closed or cancelled, the
    // reading loop sorts it out.
    watching = false;
    asio::any_completion_handler<void(error_code)> h(std::move(*idle_waiter));
    // The slot is emptied before the call, since the resumed coroutine may park a new waiter in
    // it.
    idle_waiter.reset();
    std::move(h)(ec);
    return;
  }
  if (!watching || gen != watch_gen || closed() || ec == asio::error::operation_aborted) {
    return;
  }
  if (!ec) {
    char byte;
    // Peeking leaves the byte for the real read. A result of 0 means the client ended its sending
    // side, which counts as gone; a would-block result is a false wake-up and the watch starts
    // again.
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      // The next request is arriving: the client is alive.
      watching = false;
      input_ready = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      StartWatch();
      return;
    }
  }
  watching = false;
  OnClientGone();
}

// The socket stays open here: kClosing makes Run leave its loop after the current exchange, and
// RunConnection then closes it.
void Conn::OnClientGone() {
  Enter(State::kClosing);
  if (active != nullptr && !handler_done) {
    active->ctx.Cancel();
  }
}

Task<error_code> Conn::WaitReadable() {
  if (input_ready) {
    input_ready = false;
    co_return error_code();
  }
  if (!watching) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTok);
    co_return ec;
  }
  // Parks the coroutine on the pending watch instead of starting a second wait; OnWatch completes
  // it.
  auto [ec] = co_await asio::async_initiate<decltype(kTok), void(error_code)>(
      [this](auto handler) { idle_waiter.emplace(std::move(handler)); }, kTok);
  co_return ec;
}

void Conn::StopWatch() {
  if (!watching) {
    return;
  }
  watching = false;
  // Makes the old callback stale even if it was already queued with success.
  ++watch_gen;
  error_code ec;
  // Cancels every pending operation on the socket, not just the watch, so call this only when no
  // read or write is under way.
  socket.cancel(ec);
}

// The first reason stays: after a timeout, the later plain close in RunConnection does not
// overwrite kTimedOut. Closing also aborts pending socket operations, which resumes a waiting Run.
void Conn::CloseSocket(State why) {
  if (closed()) {
    return;
  }
  state = why;
  watching = false;
  error_code ec;
  socket.close(ec);
  timer.cancel();
}

// An idle connection has no answer to lose and closes at once. Otherwise the request in progress
// completes, and a head built from then on says Connection: close.
void Conn::OnShutdown() {
  if (state == State::kIdle) {
    CloseSocket();
  } else {
    Enter(State::kClosing);
  }
}

void Conn::OnForceClose() {
  if (active != nullptr) {
    active->ctx.Cancel();
  }
  CloseSocket();
}

// Closing a TCP socket with unread bytes can reset the connection and cost the client the end of
// the answer, so Run drains first when this is true.
bool Conn::UnreadInput() {
  if (buffer.size() > 0) {
    return true;
  }
  error_code ec;
  return !closed() && socket.available(ec) > 0;
}

Task<void> Conn::LingerClose() {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Clock::now() + kLinger);
  buffer.clear();
  while (!closed()) {
    // The bytes are never committed, so each read reuses the same space. The loop ends when the
    // client closes, on an error, or when the timer closes the socket.
    auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kHeadRead), kTok);
    if (rec) {
      break;
    }
  }
}

Task<void> Conn::WriteSimple(int status) {
  std::string out;
  AppendStatusLine(&out, status);
  // Status 400 gives the body "400 Bad Request" and a Content-Length of 15.
  std::string body = std::to_string(status);
  body.push_back(' ');
  body.append(ReasonPhrase(status));
  // Appended as it stands, so the option must hold whole header lines, each with its line ending.
  out.append(server->opts.own_answer_headers);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  AppendNumber(&out, body.size());
  out.append("\r\n\r\n");
  out.append(body);
  log::FlushGatheredLines();
  co_await asio::async_write(socket, asio::buffer(out), kTok);
}

Task<void> Conn::Run() {
  const ServerOptions& opts = server->opts;
  auto after = [](Clock::time_point from, std::chrono::milliseconds d) {
    // A timeout of zero or less means no limit.
    return d.count() > 0 ? from + d : Clock::time_point::max();
  };
  bool first = true;
  Clock::time_point start = Clock::now();
  while (open()) {
    // Wait for the next request without holding a buffer.
    if (buffer.size() == 0) {
      Enter(State::kIdle);
      // The first request's time runs from the start of the connection: with a read timeout of 10
      // s and a first byte after 4 s, 6 s remain for the rest. Later requests wait under the idle
      // timeout, and their read time starts once input is there.
      SetDeadline(first ? after(start, opts.read_timeout) : after(Clock::now(), opts.idle_timeout));
      error_code ec = co_await WaitReadable();
      if (ec || closed()) {
        break;
      }
      // Readable now: a direct non-blocking read takes what arrived without
      // the posted completion of a speculative asynchronous one.
      error_code rec;
      if (!socket.non_blocking()) {
        socket.non_blocking(true, rec);
      }
      if (!rec) {
        size_t n = socket.read_some(buffer.prepare(kHeadRead), rec);
        if (!rec) {
          // A would-block result is no failure: the buffer stays empty and the loop below reads
          // asynchronously. End of stream breaks out.
          buffer.commit(n);
        } else if (rec != asio::error::would_block && rec != asio::error::try_again) {
          break;
        }
      }
    }
    if (!first) {
      start = Clock::now();
    }
    first = false;
    Enter(State::kReading);
    Clock::time_point read_deadline = after(start, opts.read_timeout);
    SetDeadline(read_deadline);

    auto ex = std::make_unique<Exchange>(opts.max_body_bytes, opts.max_header_bytes);
    RequestParser& parser = ex->parser;
    Clock::time_point write_deadline = Clock::time_point::max();
    bool head_seen = false;
    ReadStatus status = ReadStatus::kOk;
    for (;;) {
      if (buffer.size() > 0) {
        size_t n = 0;
        auto data = buffer.data();
        RequestParser::Status ps =
            parser.Put(std::string_view(static_cast<const char*>(data.data()), data.size()), &n);
        // Bytes the parser did not take stay buffered; after a complete request they begin the
        // next one, which then skips the wait.
        buffer.consume(n);
        if (ps != RequestParser::Status::kNeedMore && ps != RequestParser::Status::kDone) {
          status = ps == RequestParser::Status::kBodyTooLarge   ? ReadStatus::kTooLarge
                   : ps == RequestParser::Status::kHeadTooLarge ? ReadStatus::kHeadersTooLarge
                                                                : ReadStatus::kBadRequest;
          break;
        }
        if (parser.head_done() && !head_seen) {
          head_seen = true;
          // The write timeout counts from the end of the head, so it covers the rest of the body,
          // the handler and the answer.
          write_deadline = after(Clock::now(), opts.write_timeout);
          SetDeadline(std::min(read_deadline, write_deadline));
          // Sent only while body bytes are still due, as the client may hold them back until it
          // sees this line.
          if (!parser.done() && ex->req.version >= 11 &&
              EqualsIgnoreCase(ex->req.headers.Get("Expect"), "100-continue")) {
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kContinue), kTok);
            if (wec) {
              status = ReadStatus::kClose;
              break;
            }
          }
        }
        if (parser.done()) {
          break;
        }
        // Parse again only after progress; with n at 0 the parser needs more input, and repeating
        // would spin forever.
        if (n > 0 && buffer.size() > 0) {
          continue;
        }
      }
      // With 100 body bytes left this asks for 4096, with 1,000,000 for 65536, and with no known
      // remainder for 16384.
      size_t want = kHeadRead;
      if (head_seen) {
        uint64_t remaining = parser.body_remaining();
        want = remaining > 0
                   ? static_cast<size_t>(std::clamp<uint64_t>(remaining, kHeadRead, kBodyRead))
                   : kChunkedRead;
      }
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(want), kTok);
      if (ec) {
        status = ReadStatus::kClose;
        break;
      }
      buffer.commit(n);
    }
    if (status != ReadStatus::kOk) {
      if (status != ReadStatus::kClose && !closed()) {
        co_await WriteSimple(status == ReadStatus::kTooLarge          ? 413
                             : status == ReadStatus::kHeadersTooLarge ? 431
                                                                      : 400);
        // The rest of the refused request may still be arriving, so it is drained before the
        // close.
        co_await LingerClose();
      }
      break;
    }

    // Run the handler with the disconnect watch armed.
    Enter(State::kHandling);
    Request& req = ex->req;
    req.remote_addr = remote;
    active = &req;
    SetDeadline(write_deadline);
    ex->writer.emplace(this, &req, parser.keep_alive());
    ConnWriter& w = *ex->writer;
    handler_done = false;
    input_ready = false;
    if (buffer.size() == 0) {
      // Nothing of the next request yet: hold no read buffer while the
      // handler runs (a stream may last minutes).
      buffer.shrink_to_fit();
      if (!watching) {
        StartWatch();
      }
    }
    std::exception_ptr failure;
    try {
      co_await server->handler(req, w);
    } catch (...) {
      failure = std::current_exception();
    }
    // Set before Finish, so that a client leaving from here on ends the connection without
    // cancelling the context.
    handler_done = true;
    if (failure) {
      std::string where = "handler failed serving " + remote + " " + req.method + " " + req.target;
      PrintException(where, failure);
      // Once the head is out the status cannot change: Abort makes Finish return at once and rules
      // out reuse, so the client sees a cut-off answer. Before that, the partial answer is
      // replaced by an empty 500.
      if (w.committed()) {
        w.Abort();
      } else {
        w.Reset();
        w.WriteHeader(500);
      }
    }
    co_await w.Finish();
    active = nullptr;
    if (!w.reusable() || !open()) {
      StopWatch();
      if (!closed() && UnreadInput()) {
        co_await LingerClose();
      }
      break;
    }
    // Frees the request, parser and writer before the idle wait.
    ex.reset();
  }
}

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
  // Does nothing if a timeout or a shutdown already closed the socket. Unregister follows last,
  // while `c` still keeps the connection alive.
  c->CloseSocket();
  c->server->Unregister(c.get());
}

}  // namespace ostrane::platform::http::detail
