/*
 * Drives the gRPC client channel over real loopback connections and checks the status, message and
 * timing of each reply. Client behaviour is tested mostly against ScriptedServer, whose
 * per-request script writes raw HTTP/2 frames, good or malformed, from the server's own thread; a
 * few tests use the package's real Server instead. Single calls block through CallOnce, while
 * tests that need several calls, timers or cancellation on one I/O context run a coroutine under
 * http::RunTask. A server must be listening before a call can succeed, and locals handed to
 * coroutines by reference must outlive the run. Percent coding and target parsing are checked
 * without a server.
 */
#include "platform/grpc/client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "platform/grpc/server.h"
#include "platform/grpc/testing.h"
#include "platform/http/testing.h"

namespace ostrane::platform::grpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AnswerOK;
using testing::Frame;
using testing::Peer;
using testing::Request;
using testing::ScriptedServer;

constexpr std::string_view kMethod = "/test.v1.Echo/Say";

// Blocks until the call has ended. CallOptions takes an absolute time point, so the timeout is
// turned into a deadline here, at the moment of the call; time spent creating the channel or
// server does not eat into it.
Reply CallOnce(Channel& ch, std::string request, std::chrono::milliseconds timeout = 2s,
               Context* ctx = nullptr) {
  return http::Await(ch.Call(kMethod, std::move(request),
                             CallOptions{std::chrono::steady_clock::now() + timeout, ctx}));
}

std::shared_ptr<Channel> NewChannel(const std::string& addr, ChannelOptions o = {}) {
  auto ch = Channel::Create(addr, o);
  EXPECT_TRUE(ch.ok()) << ch.error().message();
  return *ch;
}

TEST(ChannelTest, SendsAUnaryCallAndReadsTheAnswer) {
  // Request::body holds the DATA bytes as received, so substr(5) drops the length prefix and
  // leaves the message. A body shorter than five bytes would make substr throw.
  auto server = ScriptedServer::Start(
      [](const Request& r, Peer& p) { AnswerOK(p, "echo:" + r.body.substr(5)); });
  ASSERT_TRUE(server);
  auto ch = NewChannel(server->address());
  Reply r = CallOnce(*ch, "hello", 800ms);
  ASSERT_TRUE(r.status.ok()) << r.status.message;
  EXPECT_EQ(r.message, "echo:hello");

  // requests() returns a copy, so the reference taken into it below stays valid whatever the
  // server does next.
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  const Request& q = seen[0];
  EXPECT_EQ(q.path, kMethod);
  EXPECT_EQ(q.Header(":method"), "POST");
  EXPECT_EQ(q.Header(":scheme"), "http");
  EXPECT_EQ(q.Header(":authority"), server->address());
  EXPECT_EQ(q.Header("content-type"), "application/grpc");
  EXPECT_EQ(q.Header("te"), "trailers");
  EXPECT_EQ(q.body, Frame("hello"));
  // Microseconds left, under the 800 ms given.
  const std::string t = q.Header("grpc-timeout");
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), 'u');
  // Drops the unit letter before parsing: "799000u" becomes 799000. The time left can only shrink
  // after the deadline is set, hence the upper bound of exactly 800'000; the lower one leaves 300
  // ms for a slow machine to get the request out.
  const long us = std::stol(t.substr(0, t.size() - 1));
  EXPECT_GT(us, 500'000);
  EXPECT_LE(us, 800'000);
}

// What the client makes of every shape of answer, well-formed or not.
TEST(ChannelTest, AnswerShapes) {
  using Script = std::function<void(Peer&)>;
  // Longer than the 1024-byte maximum set on the channel below. The script captures it by
  // reference, so it has to be declared before the table and live as long.
  const std::string big(2000, 'x');
  struct Case {
    std::string name;
    Script script;
    Code want;
    std::string want_message;  // a substring
  } cases[] = {
      {"ok", [](Peer& p) { AnswerOK(p, "fine"); }, Code::kOK, ""},
      {"trailers-only error, percent-encoded message",
       [](Peer& p) {
         // A single HEADERS frame that also ends the stream. The message must come back decoded:
         // %C3%A9 is the two UTF-8 bytes of é and %25 a literal percent sign. Status 13 is
         // kInternal.
         p.Headers({{":status", "200"},
                    {"content-type", "application/grpc"},
                    {"grpc-status", "13"},
                    {"grpc-message", "model crashed: %C3%A9t%C3%A9 100%25"}},
                   true);
       },
       Code::kInternal, "model crashed: été 100%"},
      {"error status in trailers after headers",
       [](Peer& p) {
         // The first block leaves the stream open; the second, which ends it, is read as trailers,
         // and its status 7 is kPermissionDenied.
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         p.Headers({{"grpc-status", "7"}, {"grpc-message", "no"}}, true);
       },
       Code::kPermissionDenied, "no"},
      {"OK without a message",
       [](Peer& p) {
         // A unary call needs exactly one message, so status 0 with no DATA is still a failure for
         // the caller.
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}},
                   true);
       },
       Code::kInternal, "no response message"},
      {"missing grpc-status",
       [](Peer& p) {
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         // END_STREAM sits on the DATA frame, so no trailers can follow. The complete message does
         // not rescue the call, because its outcome was never stated.
         p.Data(Frame("fine"), true);
       },
       Code::kInternal, "without sending trailers"},
      {"not a gRPC answer (HTTP 503)",
       [](Peer& p) {
         // With no grpc-status to read, the code has to come from the HTTP status: 503 maps to
         // kUnavailable.
         p.Headers({{":status", "503"}, {"content-type", "text/plain"}}, true);
       },
       Code::kUnavailable, "HTTP status code received from server: 503"},
      {"length prefix longer than the data",
       [](Peer& p) {
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         std::string f = Frame("fine");
         // Byte 0 of the frame is the flag and bytes 1 to 4 the big-endian length. Overwriting the
         // lowest length byte turns 4 into 100 while only four bytes follow, and the OK trailers
         // must not hide that.
         f[4] = 100;
         p.Data(f, false);
         p.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "truncated"},
      {"two messages",
       [](Peer& p) {
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         // Both messages travel in one DATA frame, so the client has to look past the end of the
         // first message to notice the second.
         p.Data(Frame("a") + Frame("b"), false);
         p.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "more than one response message"},
      {"compressed flag",
       [](Peer& p) {
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         // Flag 1 marks the message as compressed. The payload is plain text, so the call has to
         // fail on the flag alone.
         p.Data(Frame("fine", 1), false);
         p.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "compressed"},
      {"message over the maximum",
       [&big](Peer& p) {
         p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
         // The sizes in the expected text count the message without its 5-byte prefix: 2000, not
         // 2005.
         p.Data(Frame(big), false);
         p.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kResourceExhausted, "larger than max (2000 vs. 1024)"},
      {"server resets the stream", [](Peer& p) { p.Reset(2); }, Code::kInternal,
       "RST_STREAM with error code: 2"},
      {"GOAWAY before the call was processed", [](Peer& p) { p.GoAway(false); }, Code::kUnavailable,
       ""},
      {"GOAWAY after the call was processed, then the answer",
       [](Peer& p) {
         // Names this stream as processed, so the connection is going away but the answer that
         // follows still belongs to the call.
         p.GoAway(true);
         AnswerOK(p, "fine");
       },
       Code::kOK, ""},
      {"server gone mid-call", [](Peer& p) { p.Close(); }, Code::kUnavailable,
       "connection closed by server"},
      {"no answer", [](Peer&) {}, Code::kDeadlineExceeded, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and channel for each case keep a dropped connection or GOAWAY in one from
    // affecting the next.
    auto server = ScriptedServer::Start([&c](const Request&, Peer& p) { c.script(p); });
    ASSERT_TRUE(server);
    ChannelOptions o;
    o.max_message_size = 1024;
    auto ch = NewChannel(server->address(), o);
    // The silent case runs this timeout out in full, so it adds directly to the test's duration;
    // the other cases should end well before it.
    Reply r = CallOnce(*ch, "hi", 300ms);
    EXPECT_EQ(r.status.code, c.want)
        << CodeName(static_cast<int>(r.status.code)) << ": " << r.status.message;
    EXPECT_NE(r.status.message.find(c.want_message), std::string::npos) << r.status.message;
    if (c.want == Code::kOK) {
      EXPECT_EQ(r.message, "fine");
    }
  }
}

// After a lost connection or a GOAWAY the next call opens a new one.
TEST(ChannelTest, ReconnectsAfterTheConnectionIsGone) {
  // Only the script touches this counter once the server runs, so it needs no locking.
  int calls = 0;
  auto server = ScriptedServer::Start([&calls](const Request&, Peer& p) {
    ++calls;
    if (calls == 1) {
      p.Close();
    } else if (calls == 2) {
      // The second call succeeds, yet its connection is finished for new streams, so the third
      // call has to open another.
      p.GoAway(true);
      AnswerOK(p, "second");
    } else {
      AnswerOK(p, "third");
    }
  });
  auto ch = NewChannel(server->address());
  // The calls are awaited in turn inside one task and so share one context; a new connection can
  // then only come from losing the previous one.
  http::RunTask([](Channel& ch) -> Task<void> {
    // Builds fresh options for each call, since a shared absolute deadline would leave later calls
    // less time.
    auto opts = [] { return CallOptions{std::chrono::steady_clock::now() + 1s, nullptr}; };
    Reply a = co_await ch.Call(kMethod, "1", opts());
    EXPECT_EQ(a.status.code, Code::kUnavailable);
    Reply b = co_await ch.Call(kMethod, "2", opts());
    EXPECT_TRUE(b.status.ok()) << b.status.message;
    Reply c = co_await ch.Call(kMethod, "3", opts());
    EXPECT_TRUE(c.status.ok()) << c.status.message;
    EXPECT_EQ(c.message, "third");
  }(*ch));
  EXPECT_EQ(server->connections(), 3);
}

// Concurrent calls of one context share one connection.
TEST(ChannelTest, MultiplexesCallsOnOneConnection) {
  auto server =
      ScriptedServer::Start([](const Request& r, Peer& p) { AnswerOK(p, r.body.substr(5)); });
  auto ch = NewChannel(server->address());
  int ok = 0;
  http::RunTask([](Channel& ch, int& ok) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      // The coroutine lambda takes its state as parameters, which are kept in the coroutine frame.
      // Captures would live in the closure, a temporary that is gone before the detached call
      // finishes. The references still point at the test's locals, which have to outlast the run.
      asio::co_spawn(
          ex,
          [](Channel& ch, int i, int& ok) -> Task<void> {
            Reply r = co_await ch.Call(kMethod, std::to_string(i),
                                       CallOptions{std::chrono::steady_clock::now() + 2s, nullptr});
            if (r.status.ok() && r.message == std::to_string(i)) {
              ++ok;
            }
          }(ch, i, ok),
          asio::detached);
    }
    // The task returns while the spawned calls are still pending. The count checked below relies
    // on RunTask coming back only after they have finished too.
    co_return;
  }(*ch, ok));
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(server->connections(), 1);
}

// Each I/O context gets a connection of its own; calls from several threads
// at once do not mix.
TEST(ChannelTest, OneConnectionPerContext) {
  auto server =
      ScriptedServer::Start([](const Request& r, Peer& p) { AnswerOK(p, r.body.substr(5)); });
  auto ch = NewChannel(server->address());
  constexpr int kThreads = 4;
  // Being constexpr, it can be read inside the captureless lambda below without being passed in.
  constexpr int kCalls = 30;
  // Atomic because coroutines on four threads add to it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; ch and ok can be references
    // because the threads are joined before either goes out of scope.
    threads.emplace_back([&ch, &ok, t] {
      http::RunTask([](Channel& ch, std::atomic<int>& ok, int t) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kCalls; ++i) {
          asio::co_spawn(
              ex,
              [](Channel& ch, std::atomic<int>& ok, std::string want) -> Task<void> {
                Reply r = co_await ch.Call(
                    kMethod, want, CallOptions{std::chrono::steady_clock::now() + 5s, nullptr});
                // The text is thread:index, such as "2:17", unique among the 120 calls, so an
                // answer delivered to the wrong call or thread fails the comparison.
                if (r.status.ok() && r.message == want) {
                  ok.fetch_add(1);
                }
              }(ch, ok, std::to_string(t) + ":" + std::to_string(i)),
              asio::detached);
        }
        co_return;
      }(*ch, ok, t));
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(server->connections(), kThreads);
}

TEST(ChannelTest, CancellationResetsTheCall) {
  // The script never answers, so a call can end only through cancellation or its deadline.
  auto server = ScriptedServer::Start([](const Request&, Peer&) {});
  auto ch = NewChannel(server->address());
  {
    Context ctx;
    // Cancelled before the call starts: it must fail without a request reaching the server.
    ctx.Cancel();
    Reply r = CallOnce(*ch, "x", 2s, &ctx);
    EXPECT_EQ(r.status.code, Code::kCanceled);
    EXPECT_EQ(r.status.message, "context canceled");
    EXPECT_TRUE(server->requests().empty());
  }
  {
    Context ctx;
    Reply r;
    http::RunTask([](Channel& ch, Context& ctx, Reply& out) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // Cancelled once the request has gone out and the task waits.
      asio::co_spawn(
          ex,
          [](Context& ctx) -> Task<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
            co_await t.async_wait(asio::use_awaitable);
            ctx.Cancel();
          }(ctx),
          asio::detached);
      // The 5 s deadline lies far beyond the 20 ms timer, so the result shows cancellation and not
      // an expired deadline.
      out =
          co_await ch.Call(kMethod, "x", CallOptions{std::chrono::steady_clock::now() + 5s, &ctx});
    }(*ch, ctx, r));
    EXPECT_EQ(r.status.code, Code::kCanceled);
    EXPECT_EQ(r.status.message, "context canceled");
  }
}

// What a wait costs the calling thread: its CPU time, and how often it went
// to sleep (voluntary context switches; a thread taken off its CPU by the
// scheduler is not counted, so a loaded machine does not change the count).
struct ThreadUsage {
  std::chrono::microseconds cpu;
  long sleeps;
};
// Both figures are running totals for the calling thread, so only the difference between two
// readings taken on the same thread means anything. The server's thread, which sleeps to delay its
// answers, is not included.
ThreadUsage UsageNow() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  // User and system time are added, seconds and microseconds apart. A microsecond sum above one
  // million needs no carry, as chrono adds it as a plain duration.
  return {std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
          u.ru_nvcsw};
}

// Busy polling: the thread spins while the answer is awaited, within the
// budget only, and not at all for a peer whose answers come later than it.
// CPU bounds are upper ones: a loaded machine only gives the thread less.
TEST(ChannelTest, BusyPollSpinsWithinItsBudget) {
  struct Case {
    const char* name;
    std::chrono::microseconds budget;
    std::chrono::milliseconds delay;  // before the server answers
    int calls;
    // Zero for both means the thread never slept. Elsewhere 1000 is a loose ceiling and the
    // minimum carries the check.
    long min_sleeps, max_sleeps;
    // In the last row, eight calls that each spun their full 2 ms would burn about 16 ms, twice
    // the 8 ms allowed, so the row passes only if later calls stop spinning.
    std::chrono::milliseconds max_cpu;
  };
  const Case cases[] = {
      {"no budget: the thread sleeps", 0us, 40ms, 1, 1, 1000, 10ms},
      {"a budget longer than the wait: it spins throughout", 1s, 40ms, 1, 0, 0, 1000ms},
      {"a short budget: it spins that long only, then sleeps", 5ms, 60ms, 1, 1, 1000, 30ms},
      // The first call spins its 2 ms; the ones after it see answers that
      // take 20 ms and sleep.
      {"answers slower than the budget: later calls sleep", 2ms, 20ms, 8, 7, 1000, 8ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ScriptedServer::Start([d = c.delay](const Request& r, Peer& p) {
      std::this_thread::sleep_for(d);
      AnswerOK(p, r.body.substr(5));
    });
    auto ch = NewChannel(server->address());
    // Connected first, so that only the waits are measured.
    ASSERT_TRUE(CallOnce(*ch, "warm").status.ok());
    int ok = 0;
    const ThreadUsage before = UsageNow();
    http::RunTask([](Channel& ch, const Case& c, int& ok) -> Task<void> {
      for (int i = 0; i < c.calls; ++i) {
        CallOptions o{std::chrono::steady_clock::now() + 5s, nullptr};
        o.busy_poll = c.budget;
        Reply r = co_await ch.Call(kMethod, "x", o);
        // Adds one only for a successful call with the right echo.
        ok += r.status.ok() && r.message == "x";
      }
    }(*ch, c, ok));
    const ThreadUsage after = UsageNow();
    const auto cpu = after.cpu - before.cpu;
    const long sleeps = after.sleeps - before.sleeps;
    EXPECT_EQ(ok, c.calls);
    EXPECT_GE(sleeps, c.min_sleeps);
    EXPECT_LE(sleeps, c.max_sleeps);
    EXPECT_LE(cpu, c.max_cpu) << cpu.count() << " us";
  }
}

// While one call polls, the context's other work goes on (a timer fires) and
// answers are taken as they arrive.
TEST(ChannelTest, OtherWorkRunsWhileACallPolls) {
  auto server = ScriptedServer::Start([](const Request& r, Peer& p) {
    if (r.body.substr(5) == "slow") {
      std::this_thread::sleep_for(60ms);
    }
    AnswerOK(p, r.body.substr(5));
  });
  auto ch = NewChannel(server->address());
  std::vector<std::string> order;
  const auto start = std::chrono::steady_clock::now();
  http::RunTask([](Channel& ch, std::vector<std::string>& order) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [](std::vector<std::string>& order) -> Task<void> {
          // Due at 10 ms, well inside the 60 ms wait for "slow". If polling starved the context,
          // "timer" would be recorded after "slow" and the order check would fail.
          asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
          co_await t.async_wait(asio::use_awaitable);
          order.push_back("timer");
        }(order),
        asio::detached);
    CallOptions o{std::chrono::steady_clock::now() + 5s, nullptr};
    o.busy_poll = 1s;
    Reply r = co_await ch.Call(kMethod, "slow", o);
    // On failure the status text goes into the list, so the mismatch printed below shows the
    // reason.
    order.push_back(r.status.ok() ? r.message : r.status.message);
    r = co_await ch.Call(kMethod, "fast", o);
    order.push_back(r.status.ok() ? r.message : r.status.message);
  }(*ch, order));
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "slow", "fast"}));
  // Each answer was taken as it came, not when the 1 s budget ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(ChannelTest, RefusedConnectionFailsFastThenRecovers) {
  // A port that refuses: bound once, then released.
  uint16_t port = 0;
  {
    // Port 0 picks a free port. The server is never started, and leaving the block destroys it and
    // releases the port.
    Server s;
    auto p = s.Listen("127.0.0.1:0");
    ASSERT_TRUE(p.ok());
    port = *p;
  }
  ChannelOptions o;
  // Equal bounds keep the backoff at 1 ms, so the call made after the server comes up is not held
  // back by the earlier failure.
  o.backoff_min = 1ms;
  o.backoff_max = 1ms;
  auto ch = NewChannel("127.0.0.1:" + std::to_string(port), o);
  Reply r = CallOnce(*ch, "x");
  EXPECT_EQ(r.status.code, Code::kUnavailable);
  EXPECT_NE(r.status.message.find("refused"), std::string::npos) << r.status.message;

  Server s;
  s.Handle(std::string(kMethod), [](std::string_view req, std::string& resp) {
    resp.assign(req);
    return Status{};
  });
  // Takes the very port that refused before, so the existing channel has to recover without being
  // created again.
  ASSERT_TRUE(s.Listen("127.0.0.1:" + std::to_string(port)).ok());
  s.Start();
  r = CallOnce(*ch, "back");
  ASSERT_TRUE(r.status.ok()) << r.status.message;
  EXPECT_EQ(r.message, "back");
  s.Shutdown(1s);
}

// The client against the server of this package.
TEST(ServerTest, AnswersCallsAndReportsErrorsAsStatuses) {
  ServerOptions so;
  so.max_message_size = 1024;
  Server s(so);
  s.Handle(std::string(kMethod), [](std::string_view req, std::string& resp) {
    if (req == "fail") {
      // The é crosses the wire percent-encoded in grpc-message and must reach the client decoded.
      return Status{Code::kInvalidArgument, "bad input: é"};
    }
    resp.assign("echo:").append(req);
    return Status{};
  });
  auto port = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  s.Start();
  auto ch = NewChannel("127.0.0.1:" + std::to_string(*port));
  struct Case {
    std::string method;
    std::string request;
    Code want;
    std::string want_message;
  } cases[] = {
      {std::string(kMethod), "hi", Code::kOK, ""},
      {std::string(kMethod), "", Code::kOK, ""},
      {std::string(kMethod), "fail", Code::kInvalidArgument, "bad input: é"},
      {"/test.v1.Echo/Nope", "hi", Code::kUnimplemented, "unknown method /test.v1.Echo/Nope"},
      {std::string(kMethod), std::string(2000, 'x'), Code::kResourceExhausted, "larger than max"},
  };
  // All rows use one channel in turn, so a failed call must leave it usable for the next. Call is
  // used directly because CallOnce is tied to kMethod.
  for (const Case& c : cases) {
    // Cuts the request to ten characters to keep the 2000-byte one out of failure output.
    SCOPED_TRACE(c.method + " " + c.request.substr(0, 10));
    Reply r = http::Await(
        ch->Call(c.method, c.request, CallOptions{std::chrono::steady_clock::now() + 2s, nullptr}));
    EXPECT_EQ(r.status.code, c.want) << r.status.message;
    EXPECT_NE(r.status.message.find(c.want_message), std::string::npos) << r.status.message;
    if (c.want == Code::kOK) {
      EXPECT_EQ(r.message, "echo:" + c.request);
    }
  }
  s.Shutdown(1s);
  // Stopped: the port refuses.
  Reply r = CallOnce(*ch, "x");
  EXPECT_EQ(r.status.code, Code::kUnavailable);
}

TEST(StatusTest, PercentCodingRoundTrips) {
  struct Case {
    std::string plain;
    std::string wire;
  } cases[] = {
      {"plain text", "plain text"},
      {"100% sûr", "100%25 s%C3%BBr"},
      {"line\nbreak", "line%0Abreak"},
  };
  for (const Case& c : cases) {
    // Checked in both directions: in "100% sûr" the percent sign becomes %25 and û its two UTF-8
    // bytes %C3%BB, while the space is printable and stays.
    EXPECT_EQ(PercentEncode(c.plain), c.wire);
    EXPECT_EQ(PercentDecode(c.wire), c.plain);
  }
  // Malformed escapes pass through.
  EXPECT_EQ(PercentDecode("50%"), "50%");
  // "zz" is not hexadecimal and "%4" is one digit short, so neither escape can be decoded.
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

TEST(ChannelTest, CreateRejectsBadTargets) {
  // Among these are a missing port, a port with no digits, port 0, one above 65535, an unclosed
  // IPv6 bracket and a dns scheme with no host.
  for (const char* t : {"", "localhost", "host:", "host:0", "host:99999", "[::1", "dns:///"}) {
    EXPECT_FALSE(Channel::Create(t).ok()) << t;
  }
  for (const char* t : {"127.0.0.1:50051", "dns:///localhost:50051", "[::1]:50051"}) {
    EXPECT_TRUE(Channel::Create(t).ok()) << t;
  }
}

}  // namespace
}  // namespace ostrane::platform::grpc
