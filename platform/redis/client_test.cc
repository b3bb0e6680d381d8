/*
 * Checks URL parsing and masking on their own, then runs the client against a real redis-server
 * for pipelining, authentication, time-outs, recovery and use from several threads. Most server
 * tests run one coroutine through RunOn on a private context; the last gives each of four contexts
 * its own thread. Tests built on the fixture skip when no server is installed. Time-outs are
 * generous except where the time-out itself is under test.
 */
#include "platform/redis/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/http/testing.h"
#include "platform/redis/testing.h"

namespace ostrane::platform::redis {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs the coroutine to completion on a private single-threaded context.
void RunOn(std::function<Task<void>()> body) {
  asio::io_context ioc(1);
  http::RunUntilDone(ioc, body);
}

Task<void> Sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Variadic rather than an initializer list: GCC cannot keep an
// initializer list's array in a coroutine frame.
template <class... A>
std::string Cmd(const A&... a) {
  // The views refer to the caller's arguments, which outlive this call; the result is an owned
  // string.
  const std::string_view args[] = {std::string_view(a)...};
  std::string s;
  AppendCommand(s, std::span<const std::string_view>(args));
  return s;
}

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestServer::Available()) {
      // Skipping in SetUp also keeps the test body from running.
      GTEST_SKIP() << "redis-server not installed";
    }
    ASSERT_TRUE(server_.Start().ok());
  }
  TestServer server_;
};

TEST(RedisURLTest, ParsesEndpoints) {
  struct Case {
    const char* url;
    bool ok;
    // Compared only when `ok` is true.
    Endpoint want;
  };
  // Besides defaults, the list covers percent-decoding (s%40cret becomes s@cret), IPv6 brackets
  // being removed, and a trailing "/" meaning database 0.
  const Case cases[] = {
      {"redis://127.0.0.1:6380", true, {"127.0.0.1", 6380, "", "", 0}},
      {"redis://localhost", true, {"localhost", 6379, "", "", 0}},
      {"redis://:s%40cret@h:1/2", true, {"h", 1, "", "s@cret", 2}},
      {"redis://app:pw@h/0", true, {"h", 6379, "app", "pw", 0}},
      {"redis://[::1]:7000/", true, {"::1", 7000, "", "", 0}},
      {"redis://h/1?timeout_ms=50", true, {"h", 6379, "", "", 1, milliseconds(50)}},
      {"redis://h?timeout_ms=0", false, {}},
      {"redis://h?timeout_ms=x", false, {}},
      {"rediss://h", false, {}},
      {"http://h", false, {}},
      {"redis://h/x", false, {}},
      {"redis://h/-1", false, {}},
      {"redis:///0", false, {}},
      {"not a url", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseURL(c.url);
    // A mismatch ends the test here, before a failed result could be dereferenced below.
    ASSERT_EQ(ep.ok(), c.ok) << (ep.ok() ? "" : ep.error().message());
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(ep->host, c.want.host);
    EXPECT_EQ(ep->port, c.want.port);
    EXPECT_EQ(ep->user, c.want.user);
    EXPECT_EQ(ep->password, c.want.password);
    EXPECT_EQ(ep->db, c.want.db);
    EXPECT_EQ(ep->timeout, c.want.timeout);
  }
  EXPECT_EQ(MaskPassword("redis://app:pw@h:1/2"), "redis://app:xxxxx@h:1/2");
  EXPECT_EQ(MaskPassword("redis://h:1"), "redis://h:1");
}

TEST_F(RedisClientTest, PipelinesConcurrentCommandsAndMatchesRepliesInOrder) {
  RunOn([&]() -> Task<void> {
    // Long enough that opening the connection does not time out the commands queued behind it.
    auto client = Client::Create(server_.url(), ClientOptions{.timeout = milliseconds(2000)});
    EXPECT_TRUE(client.ok());
    constexpr int kN = 200;
    std::vector<int64_t> got(kN, -1);
    int finished = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kN; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            std::string k = "k" + std::to_string(i);
            // Each key gets its own expected number: for i = 3, SET stores 21 and INCR returns 22.
            // A reply handed to the wrong coroutine would therefore show up as a wrong value.
            std::string cmds = Cmd("SET", k, std::to_string(i * 7)) + Cmd("INCR", k);
            auto r = co_await (*client)->Exec(std::move(cmds), 2);
            if (r.ok() && r->type == Reply::Type::kInteger) {
              got[i] = r->integer;
            }
            ++finished;
          },
          asio::detached);
    }
    // The spawned coroutines refer to locals of this frame, so it must outlive them. They share
    // its single thread, so a plain int is enough for the count.
    while (finished < kN) {
      co_await Sleep(milliseconds(1));
    }
    for (int i = 0; i < kN; ++i) {
      EXPECT_EQ(got[i], i * 7 + 1) << i;
    }
    // INCR with an extra argument is refused by Redis, yet the call succeeds: the refusal arrives
    // as an error reply inside an ok result.
    auto err = co_await (*client)->Exec(Cmd("INCR", "k1", "extra"));
    EXPECT_TRUE(err.ok());
    EXPECT_TRUE(err->is_error());
  });
}

TEST_F(RedisClientTest, AuthenticatesAndSelectsTheDatabaseFromTheURL) {
  // The fixture started the server without a password, so it is restarted with one.
  server_.Stop();
  ASSERT_TRUE(server_.Start("--requirepass s3cret").ok());
  RunOn([&]() -> Task<void> {
    const std::string base = "redis://:s3cret@127.0.0.1:" + std::to_string(server_.port());
    const ClientOptions slow{.timeout = milliseconds(2000)};
    // Separate clients have separate connections, so selecting database 3 on one does not affect
    // the other. The key written there must be nil in database 0.
    auto db3 = Client::Create(base + "/3", slow);
    auto db0 = Client::Create(base, slow);
    auto wrong = Client::Create("redis://:nope@127.0.0.1:" + std::to_string(server_.port()), slow);
    EXPECT_TRUE((co_await (*db3)->Exec(Cmd("SET", "where", "three"))).ok());
    auto in0 = co_await (*db0)->Exec(Cmd("GET", "where"));
    EXPECT_TRUE(in0.ok());
    EXPECT_EQ(in0->type, Reply::Type::kNil);
    auto in3 = co_await (*db3)->Exec(Cmd("GET", "where"));
    EXPECT_EQ(in3->str, "three");
    // PING is queued behind the AUTH that gets refused, so it fails with the set-up error and not
    // with a reply of its own.
    auto refused = co_await (*wrong)->Exec(Cmd("PING"));
    EXPECT_FALSE(refused.ok());
    // EXPECT does not stop the test, and ASSERT cannot be used in a coroutine because it expands
    // to a plain return.
    if (refused.ok()) {
      co_return;
    }
    EXPECT_NE(refused.error().message().find("set-up refused"), std::string::npos)
        << refused.error().message();
  });
}

TEST_F(RedisClientTest, AnUnansweredCommandTimesOutAndALostServerFailsFast) {
  RunOn([&]() -> Task<void> {
    ClientOptions opts;
    opts.timeout = milliseconds(5);
    // Short delays let the client try again on nearly every pass of the 5 ms polling loops below.
    opts.backoff_min = milliseconds(1);
    opts.backoff_max = milliseconds(5);
    auto client = *Client::Create(server_.url(), opts);
    // The first commands may meet the connection still opening, or, on a
    // loaded host, a first reply slower than the 5 ms time-out.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      auto r = co_await client->Exec(Cmd("PING"));
      up = r.ok();
      if (!up) {
        EXPECT_TRUE(r.error().Is(ErrConnecting) || r.error().message() == "redis: timeout")
            << r.error().message();
        co_await Sleep(milliseconds(5));
      }
    }
    EXPECT_TRUE(up);

    // A server that stops answering: the command fails after the time-out,
    // not later.
    server_.Pause();
    auto start = Clock::now();
    // The default stall limit of 1000 ms is far longer than this pause, so the command times out
    // while its connection stays open. Its queue entry remains to take the late PONG.
    auto late = co_await client->Exec(Cmd("PING"));
    auto waited = Clock::now() - start;
    server_.Resume();
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(late.ok() ? "" : late.error().message(), "redis: timeout");
    // Leaves ample slack over the 5 ms time-out for a busy host, while still catching a wait for
    // the stall limit.
    EXPECT_LT(waited, milliseconds(100));
    // Its late reply is discarded: a later command gets its own, never the
    // PONG (a loaded host may time out a few with 5 ms).
    bool mine = false;
    for (int i = 0; i < 50 && !mine; ++i) {
      auto next = co_await client->Exec(Cmd("ECHO", "mine"));
      if (next.ok()) {
        EXPECT_EQ(next->str, "mine");
        mine = true;
      }
    }
    EXPECT_TRUE(mine);

    // A stopped server: every command fails at once, none hangs.
    server_.Stop();
    for (int i = 0; i < 20; ++i) {
      start = Clock::now();
      // The message is not checked because it varies: the first call may meet the lost connection,
      // and later ones a refused connect or the back-off.
      auto r = co_await client->Exec(Cmd("PING"));
      EXPECT_FALSE(r.ok());
      EXPECT_LT(Clock::now() - start, milliseconds(100));
    }
    // Back on the same port: the client reconnects by itself.
    EXPECT_TRUE(server_.Start().ok());
    bool back = false;
    // Reconnecting is driven by commands, so the loop has to keep sending. 200 tries with 5 ms
    // pauses give the server about a second.
    for (int i = 0; i < 200 && !back; ++i) {
      back = (co_await client->Exec(Cmd("PING"))).ok();
      if (!back) {
        co_await Sleep(milliseconds(5));
      }
    }
    EXPECT_TRUE(back);
  });
}

TEST_F(RedisClientTest, ConnectionsPerContextOnSeveralThreads) {
  // The contexts outlive the client, as the server's do in the service.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int t = 0; t < 4; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  auto client = *Client::Create(server_.url(), ClientOptions{.timeout = milliseconds(2000)});
  // Incremented from all four threads.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (auto& ioc : contexts) {
    // The completion handler has to stop the context: the connection's pending read would
    // otherwise keep run() from returning, and the joins below would hang.
    asio::co_spawn(
        *ioc,
        [&]() -> Task<void> {
          for (int i = 0; i < 100; ++i) {
            auto r = co_await client->Exec(Cmd("INCR", "shared"));
            if (r.ok() && r->type == Reply::Type::kInteger) {
              ok.fetch_add(1);
            }
          }
        },
        [&ioc](std::exception_ptr) { ioc->stop(); });
    threads.emplace_back([&ioc] { ioc->run(); });
  }
  for (auto& th : threads) {
    th.join();
  }
  // Four contexts with 100 commands each; a single error or reply of another type would lower the
  // count.
  EXPECT_EQ(ok.load(), 400);
  client.reset();
}

}  // namespace
}  // namespace ostrane::platform::redis
