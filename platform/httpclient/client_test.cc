/*
 * Checks the HTTP client end to end against an in-process TestServer on the loopback interface. A
 * handler coroutine writes raw response bytes and returns whether the connection stays open, while
 * the test body, also a coroutine, sends requests through a Client and inspects the result. What
 * cannot be seen in a response, such as reuse, retries and early closes, is read from the
 * connection counters of server and transport. Tests built on a table make a new io_context,
 * server and transport for each case, so those counters start afresh. Client and server share one
 * io_context except in the last test, which runs them on separate threads.
 */
#include "platform/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "platform/httpclient/test_server.h"

namespace ostrane::platform::httpclient {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testing::Chunk;
using testing::Gate;
using testing::Gzip;
using ::testing::HasSubstr;
using testing::Reply;
using testing::ServerConn;
using testing::ServerRequest;
using testing::TestServer;

// ASSERT_* cannot be used inside coroutines (they `return`).
#define CO_ASSERT_OK(r)                                             \
  if (!(r).ok()) {                                                  \
    ADD_FAILURE() << "unexpected error: " << (r).error().message(); \
    co_return;                                                      \
  }
// Takes a Result or an Error, as both have ok(). The co_return carries no value, so both macros
// fit only Task<void> coroutines, and it leaves just that coroutine: checks placed after the run
// still execute.
#define CO_ASSERT_FAILED(e, name)                      \
  if ((e).ok()) {                                      \
    ADD_FAILURE() << (name) << ": unexpected success"; \
    co_return;                                         \
  }

// A missing field and an empty one both give "", so Echo can report a request header that was not
// sent.
std::string Field(const ServerRequest& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

// Echoes what the server saw into response headers and body.
Task<bool> Echo(const ServerRequest& req, ServerConn& c) {
  // The X- prefix keeps what the server received apart from the response's own framing headers:
  // X-Content-Length is the request's length, Content-Length the reply's.
  std::string extra = "X-Method: " + std::string(req.method_string()) +
                      "\r\nX-Target: " + std::string(req.target()) +
                      "\r\nX-Test: " + Field(req, "X-Test") + "\r\nX-Host: " + Field(req, "Host") +
                      "\r\nX-Content-Length: " + Field(req, "Content-Length") +
                      "\r\nX-Accept-Encoding: " + Field(req, "Accept-Encoding") + "\r\n";
  co_return co_await c.Write(Reply(201, req.body(), extra));
}

// The request lives in this coroutine's frame, which stays until Do has finished, as Do requires.
// `url` may be a temporary, because callers co_await the call within the same expression.
Task<Result<Response>> Get(const Client& client, const std::string& url, Context& ctx) {
  Request req;
  req.url = url;
  co_return co_await client.Do(req, ctx);
}

// Being a fixture member, io_ outlives the servers and transports that tests create as locals. A
// Transport must be destroyed before the io_context of its connections.
class ClientTest : public ::testing::Test {
 protected:
  void Run(const std::function<Task<void>()>& body) { testing::RunTest(io_, body); }

  asio::io_context io_;
};

TEST_F(ClientTest, RoundTripCarriesMethodHeadersAndBody) {
  TestServer server(io_, Echo);
  auto transport = Transport::Create({});
  Client client(transport, 5s);
  Run([&]() -> Task<void> {
    Context ctx;
    Request req;
    req.method = "POST";
    req.url = server.url("/v1/chat/completions?x=1");
    req.headers.Set("X-Test", "hello");
    req.body = R"({"model":"m"})";
    auto r = co_await client.Do(req, ctx);
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, req.body);
    EXPECT_EQ(r->headers.Get("X-Method"), "POST");
    EXPECT_EQ(r->headers.Get("X-Target"), "/v1/chat/completions?x=1");
    EXPECT_EQ(r->headers.Get("X-Test"), "hello");
    EXPECT_EQ(r->headers.Get("X-Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r->headers.Get("X-Content-Length"), std::to_string(req.body.size()));
    // The test set no Accept-Encoding, so the transport added this one: accept_gzip is on by
    // default.
    EXPECT_EQ(r->headers.Get("X-Accept-Encoding"), "gzip");
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(req.body.size()));

    // A bodiless GET carries no Content-Length; an empty path becomes "/".
    auto g = co_await Get(client, "http://127.0.0.1:" + std::to_string(server.port()), ctx);
    CO_ASSERT_OK(g);
    EXPECT_EQ(g->headers.Get("X-Target"), "/");
    EXPECT_EQ(g->headers.Get("X-Content-Length"), "");
    EXPECT_EQ(g->body, "");
  });
}

// Parsed URLs are remembered per thread in a few slots: more URLs than
// slots, each asked twice in turn, must each reach their own target.
TEST_F(ClientTest, ManyURLsInTurnEachReachTheirTarget) {
  TestServer server(io_, Echo);
  auto transport = Transport::Create({});
  Client client(transport, 5s);
  Run([&]() -> Task<void> {
    Context ctx;
    // Eleven other URLs lie between the two requests for one path, so a slot that has been taken
    // over must not answer with its new owner's target. For i = 3 the path is "/p3?q=21".
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 12; ++i) {
        std::string path = "/p" + std::to_string(i) + "?q=" + std::to_string(i * 7);
        auto r = co_await Get(client, server.url(path), ctx);
        CO_ASSERT_OK(r);
        EXPECT_EQ(r->headers.Get("X-Target"), path) << "round " << round;
      }
    }
  });
}

TEST_F(ClientTest, RequestErrorsAreReportedWithoutSending) {
  // A port nobody listens on: bind, read the number, close.
  uint16_t closed_port;
  {
    asio::ip::tcp::acceptor a(io_, {asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor listens from its constructor on, and port 0 lets the system choose the number.
    // A dial is refused only after the block's end has closed it.
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string url;
    std::string header_value;
    std::string want;
  };
  // Also used for the header injection case: if the value with its line break were checked only
  // after dialling, the error would be the refused connection instead of the invalid header.
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  const Case cases[] = {
      {"refused", refused_url, "ok",
       "Get \"" + refused_url + "\": dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"scheme", "ftp://127.0.0.1/x", "ok", "unsupported protocol scheme \"ftp\""},
      {"no host", "http:///x", "ok", "no Host in request URL"},
      {"header injection", refused_url, "a\r\nInjected: yes",
       "invalid header field value for \"X-Test\""},
  };
  auto transport = Transport::Create({});
  Client client(transport, 5s);
  Run([&]() -> Task<void> {
    for (const auto& c : cases) {
      Context ctx;
      Request req;
      req.url = c.url;
      req.headers.Set("X-Test", c.header_value);
      auto r = co_await client.Do(req, ctx);
      CO_ASSERT_FAILED(r, c.name);
      EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.name;
    }
  });
  // A refused dial does not count as an opened connection, so zero holds for the whole table.
  EXPECT_EQ(transport->ConnectionsOpened(), 0);
}

TEST_F(ClientTest, ConnectionReuseFollowsFraming) {
  struct Case {
    const char* name;
    std::string response;
    bool server_closes;
    int want_connections;  // after kRequests requests
  };
  constexpr int kRequests = 5;
  // A connection can carry the next request only when the client can tell where the body ended and
  // neither side wants to close. A length or a chunked terminator gives 1 connection for 5
  // requests. With "Connection: close", a body that ends at the close, or HTTP/1.0 without
  // keep-alive, every request dials anew, which gives 5.
  const Case cases[] = {
      {"content-length", Reply(200, "abc"), false, 1},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("ab") + Chunk("c") +
           Chunk(""),
       false, 1},
      {"connection close", Reply(200, "abc", "Connection: close\r\n"), true, kRequests},
      {"body until close", "HTTP/1.1 200 OK\r\n\r\nabc", true, kRequests},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, kRequests},
  };
  for (const auto& c : cases) {
    // Declared before the server and the transport, so it is destroyed after them.
    asio::io_context io;
    TestServer server(io, [&](const ServerRequest&, ServerConn& conn) -> Task<bool> {
      co_await conn.Write(c.response);
      // Returning false makes the server hang up. In the "body until close" case that is the only
      // mark of the body's end, so the client could not finish reading without it.
      co_return !c.server_closes;
    });
    auto transport = Transport::Create({});
    Client client(transport, 5s);
    testing::RunTest(io, [&]() -> Task<void> {
      for (int i = 0; i < kRequests; ++i) {
        Context ctx;
        auto r = co_await Get(client, server.url("/"), ctx);
        CO_ASSERT_OK(r);
        EXPECT_EQ(r->body, "abc") << c.name;
      }
    });
    EXPECT_EQ(server.connections(), c.want_connections) << c.name;
    EXPECT_EQ(transport->ConnectionsOpened(), c.want_connections) << c.name;
    EXPECT_EQ(transport->IdleConnections(), c.want_connections == 1 ? 1 : 0) << c.name;
  }
}

// One ReadSome takes a first piece of the 100000 bytes, then `r` is destroyed at the end of the
// loop body with the rest unread. The connection must be closed, because the leftover bytes would
// otherwise be taken for the head of the next response. Three rounds therefore need three
// connections.
TEST_F(ClientTest, UnfinishedBodyClosesTheConnection) {
  TestServer server(io_, [](const ServerRequest&, ServerConn& c) -> Task<bool> {
    co_return co_await c.Write(Reply(200, std::string(100000, 'x')));
  });
  auto transport = Transport::Create({});
  Client client(transport, 0s);
  Run([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      Context ctx;
      Request req;
      req.url = server.url("/");
      auto r = co_await client.Open(req, ctx);
      CO_ASSERT_OK(r);
      std::string piece;
      auto more = co_await r->ReadSome(piece);
      CO_ASSERT_OK(more);
      EXPECT_TRUE(*more);
    }
  });
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(transport->IdleConnections(), 0);
}

TEST_F(ClientTest, IdleCapsPerHostAndInTotal) {
  struct Case {
    int per_host;
    int total;
    // Eight connections finish, so the result is min(total, 2 * min(4, per_host)). For {3, 4} the
    // host cap leaves 3 + 3 = 6 and the total cap cuts that to 4; for {100, 3} only the total cap
    // matters.
    int want_idle;
  };
  // Four connections finish on each of two hosts.
  const Case cases[] = {{2, 100, 4}, {3, 4, 4}, {100, 3, 3}, {1, 1, 1}, {100, 100, 8}};
  for (const auto& c : cases) {
    asio::io_context io;
    auto answer = [](const ServerRequest&, ServerConn& conn) -> Task<bool> {
      co_return co_await conn.Write(Reply(200, "ok"));
    };
    TestServer a(io, answer), b(io, answer);
    TransportOptions opts;
    opts.max_idle_conns_per_host = c.per_host;
    opts.max_idle_conns = c.total;
    auto transport = Transport::Create(opts);
    Client client(transport, 5s);
    testing::RunTest(io, [&]() -> Task<void> {
      // Declared before `open` so that it is destroyed later: a StreamResponse stays bound to the
      // Context it was opened with.
      Context ctx;
      // Holding every response unread keeps its connection busy, which forces eight separate ones.
      // Finishing each response before the next request would reuse a single connection per host.
      std::vector<StreamResponse> open;
      for (TestServer* s : {&a, &b}) {
        for (int i = 0; i < 4; ++i) {
          Request req;
          req.url = s->url("/");
          auto r = co_await client.Open(req, ctx);
          CO_ASSERT_OK(r);
          open.push_back(std::move(r).value());
        }
      }
      std::string piece;
      // Reading until false is what hands a connection back to the pool; destroying an unfinished
      // response would close it.
      for (auto& r : open) {
        while (true) {
          auto more = co_await r.ReadSome(piece);
          CO_ASSERT_OK(more);
          if (!*more) {
            break;
          }
        }
      }
    });
    EXPECT_EQ(transport->ConnectionsOpened(), 8);
    EXPECT_EQ(transport->IdleConnections(), c.want_idle) << c.per_host << "/" << c.total;
  }
}

TEST_F(ClientTest, IdleConnectionsExpire) {
  TestServer server(io_, [](const ServerRequest&, ServerConn& c) -> Task<bool> {
    co_return co_await c.Write(Reply(200, "ok"));
  });
  auto now = std::chrono::steady_clock::now();
  TransportOptions opts;
  opts.idle_conn_timeout = 90s;
  // The transport reads `now` through the reference, so time passes for the pool only when the
  // test moves it. The variable must outlive the transport.
  opts.clock = [&now] { return now; };
  auto transport = Transport::Create(opts);
  Client client(transport, 5s);
  Run([&]() -> Task<void> {
    Context ctx;
    CO_ASSERT_OK(co_await Get(client, server.url("/"), ctx));
    now += 89s;
    EXPECT_EQ(transport->IdleConnections(), 1);
    CO_ASSERT_OK(co_await Get(client, server.url("/"), ctx));
    EXPECT_EQ(transport->ConnectionsOpened(), 1);
    // Idle since its reuse: it expires 90 s after that, not after its first
    // time in the pool.
    now += 89s;
    EXPECT_EQ(transport->IdleConnections(), 1);
    // The connection was last used at 89 s and the clock now shows 179 s. Idle for exactly 90 s
    // already counts as expired.
    now += 1s;
    EXPECT_EQ(transport->IdleConnections(), 0);
    CO_ASSERT_OK(co_await Get(client, server.url("/"), ctx));
    EXPECT_EQ(transport->ConnectionsOpened(), 2);
  });
}

// When a pooled connection dies under a request, the client cannot know whether the server acted
// on it. The table fixes what it repeats: a GET, and a POST that carries an Idempotency-Key. A
// plain POST and a DELETE fail with EOF instead.
TEST_F(ClientTest, StaleConnectionIsRetriedOnlyWhenSafe) {
  struct Case {
    const char* method;
    const char* idempotency_key;
    bool want_ok;
  };
  const Case cases[] = {
      {"GET", "", true}, {"POST", "", false}, {"POST", "k-1", true}, {"DELETE", "", false}};
  for (const auto& c : cases) {
    asio::io_context io;
    // The second request on a connection meets a server that has given up
    // on it: it hangs up without answering.
    TestServer server(io, [](const ServerRequest&, ServerConn& conn) -> Task<bool> {
      // The counter belongs to the connection and includes the current request. A retry goes out
      // on a new connection, where it is request 1 and gets its answer.
      if (conn.requests == 2) {
        co_return false;
      }
      co_return co_await conn.Write(Reply(200, "ok"));
    });
    auto transport = Transport::Create({});
    Client client(transport, 5s);
    testing::RunTest(io, [&]() -> Task<void> {
      Context ctx;
      // Uses up request 1 and leaves the connection in the pool, so the request under test is
      // number 2 on it and meets the hang-up.
      CO_ASSERT_OK(co_await Get(client, server.url("/"), ctx));
      Request req;
      req.method = c.method;
      req.url = server.url("/");
      if (*c.idempotency_key != '\0') {
        req.headers.Set("Idempotency-Key", c.idempotency_key);
      }
      auto r = co_await client.Do(req, ctx);
      EXPECT_EQ(r.ok(), c.want_ok) << c.method << " " << c.idempotency_key;
      if (r.ok()) {
        EXPECT_EQ(r->body, "ok");
      } else {
        EXPECT_THAT(r.error().message(), HasSubstr("EOF")) << c.method;
      }
    });
    // Two connections mean that the request was repeated on a new one; one means that no second
    // attempt was made.
    EXPECT_EQ(server.connections(), c.want_ok ? 2 : 1) << c.method;
  }
}

TEST_F(ClientTest, GzipIsInflatedTransparently) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    text += "line " + std::to_string(i) + " of a compressible body\n";
  }
  const std::string gz = Gzip(text);
  struct Case {
    const char* name;
    bool accept_gzip;
    const char* caller_accept;  // Accept-Encoding set by the caller
    std::string wire_body;      // what the server sends when asked for gzip
    bool chunked;
    std::string want_body;
    // True only when the caller set Accept-Encoding itself: the body is then handed over still
    // compressed, and Content-Encoding must stay to say so.
    bool want_encoding_header;
    const char* want_error;
  };
  // Concatenated gzip members form one valid stream, so inflating must go on after the first
  // member ends: "first," and "second" give "first,second". In the truncated case the HTTP message
  // arrives whole but the gzip stream inside stops halfway, which must be an error and not a short
  // body.
  const Case cases[] = {
      {"content-length", true, "", gz, false, text, false, nullptr},
      {"chunked", true, "", gz, true, text, false, nullptr},
      {"two members", true, "", Gzip("first,") + Gzip("second"), false, "first,second", false,
       nullptr},
      {"caller asked", true, "gzip", gz, false, gz, true, nullptr},
      {"disabled", false, "", gz, false, text, false, nullptr},
      {"corrupt", true, "", "this is not gzip at all", false, "", false,
       "gzip: incorrect header check"},
      {"truncated", true, "", gz.substr(0, gz.size() / 2), false, "", false, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    TestServer server(io, [&](const ServerRequest& req, ServerConn& conn) -> Task<bool> {
      // The "disabled" case ends up here: with accept_gzip off and no header from the caller, the
      // server is not asked for gzip and sends plain text.
      if (Field(req, "Accept-Encoding") != "gzip") {
        co_return co_await conn.Write(Reply(200, text));
      }
      if (!c.chunked) {
        co_return co_await conn.Write(Reply(200, c.wire_body, "Content-Encoding: gzip\r\n"));
      }
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Cuts the gzip stream every 1000 bytes without regard to its structure, so the inflater has
      // to carry its state across chunks. substr shortens the last slice to what is left.
      for (size_t i = 0; i < c.wire_body.size(); i += 1000) {
        out += Chunk(std::string_view(c.wire_body).substr(i, 1000));
      }
      co_return co_await conn.Write(out + Chunk(""));
    });
    TransportOptions opts;
    opts.accept_gzip = c.accept_gzip;
    auto transport = Transport::Create(opts);
    Client client(transport, 5s);
    testing::RunTest(io, [&]() -> Task<void> {
      Context ctx;
      Request req;
      req.url = server.url("/");
      if (*c.caller_accept != '\0') {
        req.headers.Set("Accept-Encoding", c.caller_accept);
      }
      auto r = co_await client.Do(req, ctx);
      if (c.want_error != nullptr) {
        CO_ASSERT_FAILED(r, c.name);
        EXPECT_THAT(r.error().message(), HasSubstr(c.want_error)) << c.name;
        co_return;
      }
      CO_ASSERT_OK(r);
      // EXPECT_TRUE on the comparison keeps a failure from printing two bodies of more than 600 KB
      // each; the size is reported instead.
      EXPECT_TRUE(r->body == c.want_body) << c.name << ": got " << r->body.size() << " bytes";
      EXPECT_EQ(r->headers.Has("Content-Encoding"), c.want_encoding_header) << c.name;
      if (!c.want_encoding_header && c.accept_gzip) {
        // The length on the wire counts compressed bytes and would be wrong for the inflated body,
        // so it has to go together with Content-Encoding.
        EXPECT_FALSE(r->headers.Has("Content-Length")) << c.name;
      }
    });
    if (c.want_error == nullptr) {
      // The end of the gzip data is not enough for reuse: the HTTP body around it must also have
      // been read to its end. Failed cases make no claim about the pool.
      EXPECT_EQ(transport->IdleConnections(), 1) << c.name;
    }
  }
}

TEST_F(ClientTest, StreamedBodyArrivesPieceByPiece) {
  Gate second(io_), last(io_);
  TestServer server(io_, [&](const ServerRequest&, ServerConn& c) -> Task<bool> {
    co_await c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Chunk("data: 1\n\n"));
    // The next chunk is not written until the client has returned the first piece. A client that
    // waited for more data before returning would never open this gate.
    co_await second.Wait();
    co_await c.Write(Chunk("data: 2\n\n"));
    co_await last.Wait();
    co_return co_await c.Write(Chunk(""));
  });
  auto transport = Transport::Create({});
  Client client(transport, 0s);
  Run([&]() -> Task<void> {
    Context ctx;
    Request req;
    req.method = "POST";
    req.url = server.url("/stream");
    auto r = co_await client.Open(req, ctx);
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->headers().Get("Content-Type"), "text/event-stream");
    std::string piece;
    auto more = co_await r->ReadSome(piece);
    CO_ASSERT_OK(more);
    EXPECT_EQ(piece, "data: 1\n\n");
    second.Open();
    more = co_await r->ReadSome(piece);
    CO_ASSERT_OK(more);
    EXPECT_EQ(piece, "data: 2\n\n");
    last.Open();
    more = co_await r->ReadSome(piece);
    CO_ASSERT_OK(more);
    EXPECT_FALSE(*more);
    // The connection is pooled as soon as the end of the body is read, while `r` still exists.
    EXPECT_EQ(transport->IdleConnections(), 1);
  });
}

// Waits until no connection is being drained (bounded).
Task<void> Settle(const Transport& t) {
  // The drain runs on the same io_context, so this must suspend between looks to let it progress.
  // After 5000 sleeps of 1 ms, at least 5 s, it returns without an error, and the caller checks
  // the count itself.
  for (int i = 0; i < 5000 && t.DrainingConnections() > 0; ++i) {
    co_await testing::Sleep(1ms);
  }
}

// Reads a streamed answer up to its end marker and leaves the rest to the
// transport, as the SSE relay does.
Task<void> ReadToDone(const Client& client, const std::string& url, Context& ctx) {
  Request req;
  req.method = "POST";
  req.url = url;
  auto r = co_await client.Open(req, ctx);
  CO_ASSERT_OK(r);
  // The scanner reads from *r through a pointer, so `r` has to outlive it.
  LineScanner lines(*r);
  bool done = false;
  // `done` is tested first so that Next is not called again after the marker. It could wait for
  // input that, in some cases below, the server holds back until this function has returned.
  while (!done && co_await lines.Next()) {
    done = lines.line() == "data: [DONE]";
  }
  EXPECT_TRUE(done) << lines.err().message();
  lines.DiscardRest();
  std::string piece;
  // After DiscardRest a read reports the clean end at once, even though the transport may still be
  // reading the connection.
  auto more = co_await r->ReadSome(piece);
  CO_ASSERT_OK(more);
  EXPECT_FALSE(*more) << "no body left after DiscardRest";
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(ClientTest, RestOfStreamAfterLastEventIsDrainedIntoThePool) {
  // The first two tails deliver the chunked terminator within the limits, so a single connection
  // serves all four requests. kNever runs into drain_timeout. kTooLong sends 100 * 1024 = 102400
  // bytes against the default drain_max_bytes of 65536. Both cost one connection per request and
  // leave none idle.
  enum class Tail { kWithLastEvent, kLaterWrite, kNever, kTooLong };
  struct Case {
    const char* name;
    Tail tail;
    int want_connections;
    int want_idle;
  };
  constexpr int kRequests = 4;
  const Case cases[] = {
      {"terminator with the last event", Tail::kWithLastEvent, 1, 1},
      {"terminator in a later write", Tail::kLaterWrite, 1, 1},
      {"terminator never sent", Tail::kNever, kRequests, 0},
      {"more body than the drain reads", Tail::kTooLong, kRequests, 0},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Gate never(io);
    std::vector<std::unique_ptr<Gate>> released;
    for (int i = 0; i < kRequests; ++i) {
      released.push_back(std::make_unique<Gate>(io));
    }
    int served = 0;
    TestServer server(io, [&](const ServerRequest&, ServerConn& conn) -> Task<bool> {
      // Handlers count requests across all connections. The client sends them one after another,
      // so request i on its side waits for the same gate as here.
      Gate& after = *released[served++];
      std::string events = kStreamHead + Chunk("data: {\"n\":1}\n\n") + Chunk("data: [DONE]\n\n");
      switch (c.tail) {
        case Tail::kWithLastEvent:
          co_return co_await conn.Write(events + Chunk(""));
        case Tail::kLaterWrite:
          co_await conn.Write(events);
          // Only once the reader has let go of the body.
          co_await after.Wait();
          co_return co_await conn.Write(Chunk(""));
        case Tail::kNever:
          co_await conn.Write(events);
          // Nothing opens this gate, so the server neither finishes the body nor hangs up. Only
          // the transport's own time limit can end the drain.
          co_await never.Wait();
          co_return false;
        case Tail::kTooLong:
          co_await conn.Write(events);
          co_await after.Wait();
          co_return co_await conn.Write(Chunk(std::string(100 * 1024, 'x')) + Chunk(""));
      }
      co_return false;
    });
    TransportOptions opts;
    // Short only where it is meant to expire, so a loaded machine cannot cut the others.
    opts.drain_timeout = c.tail == Tail::kNever ? 50ms : 5s;
    auto transport = Transport::Create(opts);
    Client client(transport, 0s);
    testing::RunTest(io, [&]() -> Task<void> {
      for (int i = 0; i < kRequests; ++i) {
        Context ctx;
        co_await ReadToDone(client, server.url("/stream"), ctx);
        // ReadToDone has returned and its response is destroyed, so the terminator released here
        // can only be read by the transport's drain.
        released[i]->Open();
        // The connection must be back in the pool before the next request, which would otherwise
        // dial a second one and spoil the count.
        co_await Settle(*transport);
        EXPECT_EQ(transport->DrainingConnections(), 0) << c.name;
      }
    });
    EXPECT_EQ(server.connections(), c.want_connections) << c.name;
    EXPECT_EQ(transport->ConnectionsOpened(), c.want_connections) << c.name;
    EXPECT_EQ(transport->IdleConnections(), c.want_idle) << c.name;
  }
}

TEST_F(ClientTest, DrainedConnectionsStayWithinTheIdleCap) {
  constexpr int kStreams = 4;
  constexpr int kCap = 2;
  // Holds back all terminators, so the four bodies are still unfinished when they are discarded
  // and each connection needs a drain.
  Gate tail(io_);
  TestServer server(io_, [&](const ServerRequest&, ServerConn& conn) -> Task<bool> {
    co_await conn.Write(kStreamHead + Chunk("data: [DONE]\n\n"));
    co_await tail.Wait();
    co_return co_await conn.Write(Chunk(""));
  });
  TransportOptions opts;
  opts.max_idle_conns_per_host = kCap;
  auto transport = Transport::Create(opts);
  Client client(transport, 0s);
  Run([&]() -> Task<void> {
    Context ctx;
    std::vector<StreamResponse> open;
    for (int i = 0; i < kStreams; ++i) {
      Request req;
      req.method = "POST";
      req.url = server.url("/stream");
      auto r = co_await client.Open(req, ctx);
      CO_ASSERT_OK(r);
      open.push_back(std::move(r).value());
    }
    for (auto& r : open) {
      LineScanner lines(r);
      // The marker is compared only after Next returned true, and the loop stops there, since the
      // next call might wait for the gated tail.
      while (co_await lines.Next() && lines.line() != "data: [DONE]") {
      }
      lines.DiscardRest();
    }
    // Draining connections take idle slots: the ones beyond the cap close.
    EXPECT_EQ(transport->DrainingConnections(), kCap);
    tail.Open();
    co_await Settle(*transport);
    EXPECT_EQ(transport->IdleConnections(), kCap);
    // The server notices the closed connections in its own time, so its count is polled, for a
    // bounded number of rounds, until the two beyond the cap are gone.
    for (int i = 0; i < 5000 && server.open_connections() > kCap; ++i) {
      co_await testing::Sleep(1ms);
    }
    EXPECT_EQ(server.open_connections(), kCap);
  });
  EXPECT_EQ(transport->ConnectionsOpened(), kStreams);
}

enum class Stall { kBeforeHead, kInBody };

// Answers nothing, or a head and half a body, then waits forever.
testing::ServerHandler Stalling(Gate& never, Stall where) {
  // The gate is captured by reference and must outlive the server; `where` is copied because the
  // parameter is gone once this function returns.
  return [&never, where](const ServerRequest&, ServerConn& c) -> Task<bool> {
    if (where == Stall::kInBody) {
      // Four of the ten announced bytes arrive, so the client knows that more is due and has to
      // keep waiting.
      co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    }
    co_await never.Wait();
    co_return false;
  };
}

TEST_F(ClientTest, TimeLimitsEndTheExchange) {
  struct Case {
    const char* name;
    Stall stall;
    std::chrono::milliseconds header_timeout;
    std::chrono::milliseconds overall;
    std::chrono::milliseconds ctx_deadline;  // 0 = none
    bool open;                               // Open + ReadSome instead of Do
    std::string want;
  };
  // Each case sets one limit to 200 ms and leaves the others at 30 s or off (0), so the error text
  // shows which one fired. The leading quote and colon in the context deadline case require the
  // cause to follow the URL directly.
  const Case cases[] = {
      {"header limit", Stall::kBeforeHead, 200ms, 0ms, 0ms, false,
       "net/http: timeout awaiting response headers"},
      {"header limit on open", Stall::kBeforeHead, 200ms, 0ms, 0ms, true,
       "net/http: timeout awaiting response headers"},
      {"overall before head", Stall::kBeforeHead, 30s, 200ms, 0ms, false,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"overall in body", Stall::kInBody, 30s, 200ms, 0ms, false,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"context deadline", Stall::kBeforeHead, 30s, 0ms, 200ms, false,
       "\": context deadline exceeded"},
      {"context deadline in stream", Stall::kInBody, 30s, 0ms, 200ms, true,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Gate never(io);
    TestServer server(io, Stalling(never, c.stall));
    TransportOptions opts;
    opts.response_header_timeout = c.header_timeout;
    auto transport = Transport::Create(opts);
    Client client(transport, c.overall);
    testing::RunTest(io, [&]() -> Task<void> {
      Context ctx;
      if (c.ctx_deadline.count() > 0) {
        ctx.SetDeadline(std::chrono::steady_clock::now() + c.ctx_deadline);
      }
      Request req;
      req.url = server.url("/");
      auto start = std::chrono::steady_clock::now();
      Error err;
      if (c.open) {
        auto r = co_await client.Open(req, ctx);
        if (!r.ok()) {
          err = r.error();
        } else {
          std::string piece;
          // The first read may deliver "half"; a later one then fails at the deadline. A clean end
          // leaves `err` empty, which the check after the loop reports as an unexpected success.
          while (err.ok()) {
            auto more = co_await r->ReadSome(piece);
            if (!more.ok()) {
              err = more.error();
            } else if (!*more) {
              break;
            }
          }
        }
      } else {
        auto r = co_await client.Do(req, ctx);
        if (!r.ok()) {
          err = r.error();
        }
      }
      auto elapsed = std::chrono::steady_clock::now() - start;
      CO_ASSERT_FAILED(err, c.name);
      EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.name;
      // The lower bound shows that the call waited for its limit and did not fail at once, with 50
      // ms of slack. The upper bound is far below the 30 s header limit, so that one cannot have
      // ended the call.
      EXPECT_GE(elapsed, 150ms) << c.name;
      EXPECT_LT(elapsed, 5s) << c.name;
    });
  }
}

TEST_F(ClientTest, ConnectLimit) {
  // A listener whose accept queue is full (nobody accepts) ignores further
  // connection attempts, so the dial can only end by its limit.
  asio::ip::tcp::acceptor full(io_);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  // A backlog of 0 asks for the shortest queue, but the system may still admit a connection or so.
  // The four fillers below take up what room there is.
  full.listen(0);
  const uint16_t port = full.local_endpoint().port();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  // The sockets stay in the vector until the test ends, because destroying one would abandon its
  // attempt to connect. Their connects make progress only once Run drives io_.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
    fillers.back()->async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  [](boost::system::error_code) {});
  }
  TransportOptions opts;
  opts.connect_timeout = 200ms;
  auto transport = Transport::Create(opts);
  // With no overall limit, and a header limit that starts only after the request is written,
  // connect_timeout alone can end this call.
  Client client(transport, 0s);
  Run([&]() -> Task<void> {
    co_await testing::Sleep(50ms);  // let the fillers take the queue
    Context ctx;
    auto r = co_await Get(client, "http://127.0.0.1:" + std::to_string(port) + "/", ctx);
    CO_ASSERT_FAILED(r, "dial");
    EXPECT_THAT(r.error().message(),
                HasSubstr("dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout"));
  });
}

TEST_F(ClientTest, CancelEndsTheCallPromptly) {
  struct Case {
    const char* name;
    Stall stall;
    bool open;
    bool cancel_first;
  };
  const Case cases[] = {
      {"awaiting head", Stall::kBeforeHead, false, false},
      {"reading streamed body", Stall::kInBody, true, false},
      {"already cancelled", Stall::kBeforeHead, false, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Gate never(io);
    TestServer server(io, Stalling(never, c.stall));
    auto transport = Transport::Create({});
    Client client(transport, 0s);
    testing::RunTest(io, [&]() -> Task<void> {
      Context ctx;
      if (c.cancel_first) {
        ctx.Cancel();
      } else {
        // Runs on the caller's own executor because a Context must be used from one serialised
        // executor. co_spawn keeps the lambda object while its coroutine runs, so the captured
        // reference stays usable across the sleep; `ctx` itself lives until the call has ended.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&ctx]() -> Task<void> {
              co_await testing::Sleep(100ms);
              ctx.Cancel();
            },
            asio::detached);
      }
      Request req;
      req.url = server.url("/");
      auto start = std::chrono::steady_clock::now();
      Error err;
      if (c.open) {
        auto r = co_await client.Open(req, ctx);
        CO_ASSERT_OK(r);
        std::string piece;
        // Stalling does not complete the body, so after "half" the loop ends only through the
        // error that the cancel causes.
        while (err.ok()) {
          auto more = co_await r->ReadSome(piece);
          if (!more.ok()) {
            err = more.error();
          }
        }
      } else {
        auto r = co_await client.Do(req, ctx);
        CO_ASSERT_FAILED(r, c.name);
        err = r.error();
      }
      EXPECT_THAT(err.message(), HasSubstr("context canceled")) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    });
    // A Context cancelled beforehand must stop the call before it dials, hence no connection at
    // all.
    EXPECT_EQ(transport->ConnectionsOpened(), c.cancel_first ? 0 : 1) << c.name;
    // The exchange was cut off midway and its answer could still arrive, so the connection must
    // not be offered to another request.
    EXPECT_EQ(transport->IdleConnections(), 0) << c.name;
  }
}

TEST_F(ClientTest, TlsVerifiesTheServer) {
  const auto& certs = testing::TestCerts();
  struct Case {
    const char* name;
    std::string cert, key;
    const char* host;
    bool trust_test_ca;
    const char* want_error;  // nullptr = success
  };
  // Chain and host name are checked separately. In the "wrong host" case the certificate is signed
  // by the trusted test CA, yet it fails because the URL names the server by an address that the
  // certificate does not cover.
  const Case cases[] = {
      {"trusted", certs.server_cert, certs.server_key, "localhost", true, nullptr},
      {"untrusted self-signed", certs.self_cert, certs.self_key, "localhost", true,
       "tls: failed to verify certificate: self-signed certificate"},
      {"unknown CA", certs.server_cert, certs.server_key, "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong host", certs.server_cert, certs.server_key, "127.0.0.1", true,
       "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto tls = testing::ServerTLS(c.cert, c.key);
    TestServer server(io, Echo, tls.get());
    TransportOptions opts;
    // Without ca_file only the system store applies, which does not know the test CA.
    if (c.trust_test_ca) {
      opts.ca_file = certs.ca;
    }
    auto transport = Transport::Create(opts);
    Client client(transport, 5s);
    testing::RunTest(io, [&]() -> Task<void> {
      // Three requests in a row also check that a TLS connection is pooled: the server must see
      // just one connection. A failing case leaves the coroutine after its first request.
      for (int i = 0; i < 3; ++i) {
        Context ctx;
        Request req;
        req.method = "POST";
        req.url = server.url("/secure", c.host);
        req.body = "secret";
        auto r = co_await client.Do(req, ctx);
        if (c.want_error != nullptr) {
          CO_ASSERT_FAILED(r, c.name);
          EXPECT_THAT(r.error().message(), HasSubstr(c.want_error)) << c.name;
          co_return;
        }
        CO_ASSERT_OK(r);
        EXPECT_EQ(r->body, "secret");
        EXPECT_EQ(r->headers.Get("X-Host"),
                  std::string(c.host) + ":" + std::to_string(server.port()));
      }
    });
    // Zero requests shows that verification fails before anything is sent, so the body does not
    // reach a server whose identity was not proven.
    EXPECT_EQ(server.requests(), c.want_error == nullptr ? 3 : 0) << c.name;
    if (c.want_error == nullptr) {
      EXPECT_EQ(server.connections(), 1) << c.name;
    }
  }
}

// Eight tasks on four threads share one Client. The server answers with the request's target, so a
// response that reaches the wrong task shows up as a wrong body.
TEST(ClientThreads, PoolIsSharedAcrossThreadsAndStrands) {
  asio::io_context server_io;
  TestServer server(server_io, [](const ServerRequest& req, ServerConn& c) -> Task<bool> {
    co_return co_await c.Write(Reply(200, req.target()));
  });
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context io;
  auto transport = Transport::Create({});
  Client client(transport, 5s);
  constexpr int kTasks = 8, kRequests = 25;
  std::atomic<int> ok{0}, done{0};
  // The coroutines use the captures stored in this closure, so it must stay alive until the
  // threads are joined. Results go into atomics because tasks run on different threads at once.
  auto task = [&](int id) -> Task<void> {
    for (int i = 0; i < kRequests; ++i) {
      Context ctx;
      std::string path = "/" + std::to_string(id) + "/" + std::to_string(i);
      auto r = co_await Get(client, server.url(path), ctx);
      if (r.ok() && r->body == path) {
        ++ok;
      }
    }
  };
  for (int id = 0; id < kTasks; ++id) {
    // Four threads run `io`, so each task gets a strand of its own: the client and the Context
    // need their handlers serialised.
    asio::co_spawn(asio::make_strand(io), task(id), [&](std::exception_ptr) {
      // The increment yields kTasks for exactly one task, the last to finish. Stopping `io` makes
      // run() return on all four threads even if work is still queued.
      if (++done == kTasks) {
        io.stop();
      }
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { io.run(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  asio::post(server_io, [&] { server_io.stop(); });
  server_thread.join();
  // A failed request or a foreign body is simply not counted, so the total must reach 8 * 25 =
  // 200.
  EXPECT_EQ(ok.load(), kTasks * kRequests);
  // Each task has one request under way at a time, so at most eight connections are in use
  // together. More than that would mean dialling while a pooled one was free.
  EXPECT_LE(transport->ConnectionsOpened(), kTasks);
  EXPECT_LE(transport->IdleConnections(), kTasks);
}

}  // namespace
}  // namespace ostrane::platform::httpclient
