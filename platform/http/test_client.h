/*
 * Lets a test talk to a real server over loopback TCP and check the bytes that come back.
 * BackgroundServer binds first and then serves on its own thread, so a test can build a Client
 * from its port() as soon as the constructor returns. Client keeps received but unread bytes in
 * one buffer that its parsing methods share, so calls must follow the order of the stream, such as
 * ReadHead and then ReadChunk. Gate holds a handler at a chosen point until the test opens it.
 */
#pragma once
// Test-only helpers: a blocking raw-socket HTTP/1.1 client, a server run on a
// background thread, and a gate a handler can wait on without blocking its
// I/O thread. Reads carry a 5 s safety time-out so a broken test fails
// instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace ostrane::platform::http::testclient {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;  // chunk payloads when chunked
  bool chunked = false;

  // Returns the first match, ignoring case. A missing field and an empty one both give "";
  // HasHeader tells them apart.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) {
        return v;
      }
    }
    return {};
  }
  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) {
        out.push_back(v);
      }
    }
    return out;
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (EqualsIgnoreCase(h.first, name)) {
        return true;
      }
    }
    return false;
  }
};

// Owns one socket, which is why it cannot be copied. A failed connect does not throw, so check
// connected() first.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Five seconds, applied to receives on this socket. A receive that times out looks like a
    // failed read to the callers of Fill.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Small sends leave at once instead of waiting for earlier data to be acknowledged, which
    // suits tests that send a request in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Stops sending; the server sees end of input.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      // send may accept only part of the data, so the loop goes on with what is left.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; nullopt when the connection ended first.
  std::optional<Response> Read(bool head_request = false) {
    Response r;
    std::string head;
    if (!ReadUntil("\r\n\r\n", &head)) {
      return std::nullopt;
    }
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 " takes 9 characters and the status code 3, so a usable status line has at least
    // 12.
    if (status_line.size() < 12) {
      return std::nullopt;
    }
    // Parsing starts after the 9-character version prefix and stops at the first non-digit:
    // "HTTP/1.1 200 OK" gives 200.
    std::from_chars(status_line.data() + 9, status_line.data() + status_line.size(), r.status);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      // ReadUntil keeps the delimiter, so the head ends with an empty line, and finding "\r\n"
      // right at pos marks the end of the fields.
      if (end == pos) {
        break;
      }
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.erase(0, 1);
      }
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    // These responses have no body even if a Content-Length is present; trying to read one would
    // wait until the time-out. The response alone does not show that it answers a HEAD, hence the
    // parameter.
    if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
      return r;
    }
    if (EqualsIgnoreCase(r.Header("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        std::optional<std::string> chunk = ReadChunk();
        if (!chunk) {
          return std::nullopt;
        }
        if (chunk->empty()) {
          break;
        }
        r.body += *chunk;
        r.chunks.push_back(std::move(*chunk));
      }
      return r;
    }
    if (r.HasHeader("Content-Length")) {
      size_t n = std::stoul(r.Header("Content-Length"));
      if (!ReadExact(n, &r.body)) {
        return std::nullopt;
      }
      return r;
    }
    // Delimited by the end of the connection.
    ReadToEof(&r.body);
    return r;
  }

  // Reads only the head of a response (status and headers), leaving the body.
  std::optional<Response> ReadHead() {
    // Only status and chunked are filled in; headers stays empty. Body bytes that arrived with the
    // head stay in pending_ for ReadChunk.
    Response r;
    std::string head;
    if (!ReadUntil("\r\n\r\n", &head)) {
      return std::nullopt;
    }
    std::from_chars(head.data() + 9, head.data() + head.size(), r.status);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      r.chunked = true;
    }
    return r;
  }

  // One chunk payload ("" for the last chunk), nullopt when the stream ended.
  std::optional<std::string> ReadChunk() {
    std::string line;
    if (!ReadUntil("\r\n", &line)) {
      return std::nullopt;
    }
    // The size is hexadecimal and parsing stops at the first other character, so "1a\r\n" gives
    // 26.
    size_t size = std::stoul(line, nullptr, 16);
    std::string data;
    // The 2 extra bytes are the line break after the payload, cut off again below. For the last
    // chunk, "0\r\n\r\n", this consumes the final line break and leaves the stream at the next
    // response.
    if (!ReadExact(size + 2, &data)) {
      return std::nullopt;
    }
    data.resize(size);
    return data;
  }

  // True when the server closed the connection (end of input or reset)
  // before anything else arrived.
  bool WaitClosed() {
    char c;
    for (;;) {
      // Unread bytes count as something that arrived. A byte received below is stored first, so it
      // ends the loop here and is still there for a later read.
      if (!pending_.empty()) {
        return false;
      }
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0) {
        return true;
      }
      if (n < 0) {
        // A time-out also lands here and gives false, because the connection is still open.
        return errno == ECONNRESET;
      }
      pending_.push_back(c);
    }
  }

  std::string pending() const { return pending_; }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool ReadUntil(std::string_view delim, std::string* out) {
    for (;;) {
      // The whole buffer is searched again after each Fill, so a delimiter split across two
      // receives is found.
      size_t at = pending_.find(delim);
      if (at != std::string::npos) {
        out->assign(pending_, 0, at + delim.size());
        pending_.erase(0, at + delim.size());
        return true;
      }
      if (!Fill()) {
        return false;
      }
    }
  }
  bool ReadExact(size_t n, std::string* out) {
    // If the stream ends early, the bytes received so far stay in pending_ and out is untouched.
    while (pending_.size() < n) {
      if (!Fill()) {
        return false;
      }
    }
    out->assign(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }
  void ReadToEof(std::string* out) {
    while (Fill()) {
    }
    *out = std::move(pending_);
    pending_.clear();
  }

  int fd_ = -1;
  // Received bytes not yet consumed. They carry over between calls, so responses that arrive
  // together are read one by one.
  std::string pending_;
};

// A server listening on loopback with Serve running on its own thread.
class BackgroundServer {
 public:
  BackgroundServer(Handler h, ServerOptions opts = {})
      : server_(WithLoopback(std::move(opts)), std::move(h)) {
    // Listening on the caller's thread makes a bind failure throw in the test, before any thread
    // exists.
    Error e = server_.Listen();
    if (!e.ok()) {
      throw std::runtime_error(e.message());
    }
    thread_ = std::thread([this] { serve_error_ = server_.Serve(); });
  }
  ~BackgroundServer() {
    // Skips a second shutdown if the test made its own, but the join below still runs: destroying
    // a joinable std::thread would terminate the process.
    if (!stopped_) {
      (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    Join();
  }

  uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }
  Error Shutdown(std::chrono::milliseconds grace) {
    stopped_ = true;
    return server_.Shutdown(std::chrono::steady_clock::now() + grace);
  }
  // Waits for Serve to return and gives its result.
  Error Join() {
    if (thread_.joinable()) {
      // The join also makes it safe to read serve_error_, which the thread writes as its last
      // step. Later calls return the same result.
      thread_.join();
    }
    return serve_error_;
  }

 private:
  static ServerOptions WithLoopback(ServerOptions o) {
    o.host = "127.0.0.1";
    if (o.threads == 0) {
      o.threads = 2;
    }
    return o;
  }

  Server server_;
  std::thread thread_;
  Error serve_error_;
  bool stopped_ = false;
};

// A latch that a handler awaits on its own executor and a test thread opens.
class Gate {
 public:
  Task<void> Wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    // The timer never expires by itself; cancelling it is what wakes the coroutine.
    boost::asio::steady_timer timer(ex, std::chrono::steady_clock::time_point::max());
    {
      // Checking open_ and registering under one lock means Open either finds this timer or has
      // already set open_. The block releases the lock before the coroutine suspends.
      std::lock_guard<std::mutex> lock(mu_);
      if (open_) {
        co_return;
      }
      waiters_.push_back(&timer);
    }
    // as_tuple returns the cancellation as a value; otherwise every wake-up would throw.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(waiters_, &timer);
  }
  // Also ends the wait when `ctx` is cancelled; returns whether it was.
  Task<bool> WaitOrCancel(Context& ctx) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, std::chrono::steady_clock::time_point::max());
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An open gate gives false at once, without looking at ctx.
      if (open_) {
        co_return false;
      }
      waiters_.push_back(&timer);
    }
    uint64_t handle = ctx.OnCancel([this, &timer] {
      std::lock_guard<std::mutex> lock(mu_);
      timer.cancel();
    });
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The callback refers to the timer in this coroutine's frame, so it is removed before the
    // frame goes away.
    ctx.RemoveOnCancel(handle);
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(waiters_, &timer);
    co_return ctx.cancelled();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    // Nothing sets this back, so later waits return immediately.
    open_ = true;
    for (auto* t : waiters_) {
      // The cancel runs on the waiter's own executor, not on the thread that calls Open. The gate
      // must outlive these posted calls.
      boost::asio::post(t->get_executor(), [this, t] {
        std::lock_guard<std::mutex> inner(mu_);
        // The waiter may have finished and destroyed its timer before this runs, so the pointer is
        // used only while it is still registered.
        if (std::find(waiters_.begin(), waiters_.end(), t) != waiters_.end()) {
          t->cancel();
        }
      });
    }
  }

 private:
  std::mutex mu_;
  bool open_ = false;
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace ostrane::platform::http::testclient
