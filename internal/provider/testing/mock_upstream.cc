/*
 * Runs a loopback HTTP server on its own threads that records requests and answers them from a
 * script. A request passes through ServeWeak into Impl::Serve, which stores a copy, runs the hook,
 * asks the handler for a Reply and then waits, hangs or writes as that Reply says. One mutex
 * guards the script, the records and the set of waiting timers; it is not held while callbacks run
 * or a coroutine is suspended, so a hook may call back into the mock. Release() and Stop() reach
 * waiting replies through the timer set.
 */
#include "internal/provider/testing/mock_upstream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/provider/testing/tls.h"
#include "platform/http/server.h"

namespace ostrane::provider::testing {

namespace asio = boost::asio;
namespace http = platform::http;

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Every line becomes its own chunk and is therefore flushed separately. An empty string yields the
// blank line that ends an event.
Reply Reply::SSE(const std::vector<std::string>& lines) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks.reserve(lines.size());
  for (const std::string& l : lines) {
    r.chunks.push_back({l + "\n", std::chrono::milliseconds(0)});
  }
  return r;
}

Reply Reply::Hang() {
  Reply r;
  r.hang = true;
  return r;
}

// Owns the server, whose handler holds only a weak pointer back; a shared one would form a cycle
// and keep both alive.
struct MockUpstream::Impl : std::enable_shared_from_this<MockUpstream::Impl> {
  mutable std::mutex mu;
  ReplyFn handler;
  std::function<void(const RecordedRequest&)> on_request;
  std::vector<RecordedRequest> requests;
  std::set<std::string> remotes;
  // Timers of waiting replies; Release() ends them early.
  std::set<std::shared_ptr<asio::steady_timer>> waits;
  // Never set back to false, so hangs that start after a release end at once too.
  bool released = false;

  std::unique_ptr<http::Server> server;
  std::thread serve_thread;
  std::unique_ptr<RelayFront> front;
  bool tls = false;
  bool stopped = false;

  // Waits `d` (forever when `hang`); false when the wait was cut short by
  // the client leaving, Release() or Stop().
  Task<bool> Wait(http::Request& req, std::chrono::milliseconds d, bool hang) {
    // Shared because the waits set and the cancel callbacks refer to the timer as well as this
    // coroutine.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    timer->expires_after(hang ? std::chrono::hours(1) : d);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Checked under the same lock that inserts the timer, so a release either finds the timer in
      // the set or is seen here. Plain delays still run after a release.
      if (released && hang) {
        co_return false;
      }
      waits.insert(timer);
    }
    uint64_t handle = req.ctx.OnCancel([timer] { timer->cancel(); });
    boost::system::error_code ec;
    // Cancellation arrives as an error code instead of an exception, so the cleanup below always
    // follows.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    req.ctx.RemoveOnCancel(handle);
    std::lock_guard<std::mutex> lock(mu);
    waits.erase(timer);
    co_return !ec;
  }

  // The request is recorded before the hook and handler run, so both already see it through last()
  // and requests().
  Task<void> Serve(http::Request& req, http::ResponseWriter& w) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.headers = req.headers;
    rec.body = req.body;
    rec.remote_addr = req.remote_addr;
    ReplyFn fn;
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(rec);
      remotes.insert(rec.remote_addr);
      // Copied so that they can be called unlocked, even if the test replaces them meanwhile.
      fn = handler;
      hook = on_request;
    }
    if (hook) {
      hook(rec);
    }
    Reply reply = fn ? fn(rec) : Reply::JSON(200, "{}");
    if (reply.hang) {
      // Nothing is written whichever way the wait ends; a client still connected gets an empty
      // 200.
      co_await Wait(req, std::chrono::milliseconds(0), /*hang=*/true);
      co_return;
    }
    if (reply.delay.count() > 0 && !co_await Wait(req, reply.delay, false)) {
      co_return;
    }
    for (const auto& [name, value] : reply.headers) {
      w.header().Add(name, value);
    }
    w.WriteHeader(reply.status);
    // Chunks win over body: with any chunk present, body is not sent.
    if (reply.chunks.empty()) {
      w.Write(reply.body);
      co_return;
    }
    // Sends the head now, so the client sees the status before the first chunk's delay.
    if (!(co_await w.Flush()).ok()) {
      co_return;
    }
    for (const Chunk& c : reply.chunks) {
      // Delays add up, as each starts after the previous flush: two chunks of 100 ms leave at
      // about 100 and 200 ms.
      if (c.delay.count() > 0 && !co_await Wait(req, c.delay, false)) {
        co_return;
      }
      w.Write(c.data);
      if (!(co_await w.Flush()).ok()) {
        co_return;
      }
    }
  }

  // Cuts short pending delays as well as hangs, since both keep their timers in the set; a delayed
  // reply or chunk cut short this way is not sent.
  void ReleaseWaits() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    for (const auto& t : waits) {
      // Posted because a timer must not be used from two threads at once; the copied pointer keeps
      // it alive until the cancel runs.
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }
};

namespace {

// The coroutine keeps its own copy of `weak` (a lambda capture would not
// outlive the lambda).
Task<void> ServeWeak(std::weak_ptr<MockUpstream::Impl> weak, http::Request& req,
                     http::ResponseWriter& w) {
  // The strong pointer lives in this coroutine, so Impl lasts until the reply is finished.
  if (std::shared_ptr<MockUpstream::Impl> self = weak.lock()) {
    co_await self->Serve(req, w);
  }
}

}  // namespace

MockUpstream::MockUpstream(MockOptions opts) : impl_(std::make_shared<Impl>()) {
  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.threads = 2;
  // Streams and hangs are bounded by the tests themselves.
  so.write_timeout = std::chrono::minutes(5);
  std::weak_ptr<Impl> weak = impl_;
  impl_->server = std::make_unique<http::Server>(
      so, [weak](http::Request& req, http::ResponseWriter& w) { return ServeWeak(weak, req, w); });
  // Listening comes before the thread and the front, because the system picks the port and both
  // url() and the front need it.
  if (Error e = impl_->server->Listen(); !e.ok()) {
    std::fprintf(stderr, "mock upstream: %s\n", e.message().c_str());
    std::abort();
  }
  impl_->serve_thread = std::thread([server = impl_->server.get()] { (void)server->Serve(); });
  impl_->tls = opts.tls;
  if (opts.tls || opts.capture_raw) {
    impl_->front = std::make_unique<RelayFront>(impl_->server->port(), opts.tls);
  }
}

// A failing stop in a test helper may end the test binary.
MockUpstream::~MockUpstream() { Stop(); }  // NOLINT(bugprone-exception-escape)

std::string MockUpstream::url() const {
  if (impl_->front) {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
           std::to_string(impl_->front->port());
  }
  return "http://127.0.0.1:" + std::to_string(impl_->server->port());
}

std::string MockUpstream::ca_file() { return TestPKI::Get().ca_file; }

void MockUpstream::SetReply(Reply r) {
  // Returns a copy per call, so one Reply can answer many requests.
  SetHandler([r = std::move(r)](const RecordedRequest&) { return r; });
}

void MockUpstream::SetHandler(ReplyFn fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(fn);
}

void MockUpstream::OnRequest(std::function<void(const RecordedRequest&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->on_request = std::move(fn);
}

std::vector<RecordedRequest> MockUpstream::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

RecordedRequest MockUpstream::last() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

size_t MockUpstream::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

int MockUpstream::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->remotes.size());
}

// Stop() destroys the front, so captured bytes must be read before it.
std::string MockUpstream::raw() const { return impl_->front ? impl_->front->captured() : ""; }

void MockUpstream::Release() { impl_->ReleaseWaits(); }

void MockUpstream::Stop() {
  if (impl_->stopped) {
    return;
  }
  // Set first, so the destructor's call after an explicit Stop() does nothing.
  impl_->stopped = true;
  // Ends waiting replies before the shutdown, which would otherwise have them in progress during
  // its two-second limit.
  impl_->ReleaseWaits();
  impl_->front.reset();
  (void)impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Joined last, after the shutdown has told Serve() to return; the thread uses a raw pointer to
  // the server.
  impl_->serve_thread.join();
}

}  // namespace ostrane::provider::testing
