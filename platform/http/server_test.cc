/*
 * Checks the server from the outside: a client sends raw request bytes over a loopback socket, and
 * the tests examine the parsed answers, when the connection closes and what becomes of the
 * request's context. The table-driven tests run one exchange over a list of cases, with a fresh
 * server for each case except in request parsing, where all cases share one. Handlers run on the
 * server's threads while the test body plays the client, so the two sides meet through promises,
 * gates and mutexes captured by reference. Where order matters, the handler first signals that it
 * is running, then the test acts, and only then is the handler released or its result read.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include "platform/http/test_client.h"

namespace ostrane::platform::http {
namespace {

using namespace std::chrono_literals;
using testclient::BackgroundServer;
using testclient::Client;
using testclient::Gate;
using testclient::Response;
using Clock = std::chrono::steady_clock;

// `extra` must be whole header lines, each with its own CRLF, because the CRLF added last is the
// blank line that ends the head. There is no body, so results can be joined to form a pipeline, as
// in Get("/1") + Get("/2").
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Answers "ok" with the path echoed, so a follow-up request proves the
// connection's framing survived the previous answer.
Task<void> EchoPath(Request& req, ResponseWriter& w) {
  w.Write(req.path);
  // Nothing is awaited here, but this statement is what makes the function a coroutine and so
  // gives the caller a task.
  co_return;
}

// One handler and the exact wire form its answer must take.
struct FramingCase {
  const char* name;
  std::string request;
  Handler handler;
  int status;
  std::string body;
  bool chunked;
  // The data chunks in order, without the zero-length one that ends the body. A chunked answer
  // with no data therefore has `chunked` true and an empty list here.
  std::vector<std::string> chunks;
  std::vector<std::pair<std::string, std::string>> headers;  // "-" = must be absent
};

TEST(ServerTest, ResponseFraming) {
  const std::vector<FramingCase> cases = {
      {"empty handler answers 200",
       Get("/"),
       [](Request&, ResponseWriter&) -> Task<void> { co_return; },
       200,
       "",
       false,
       {},
       {{"Content-Length", "0"}, {"Transfer-Encoding", "-"}}},
      {"plain text",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         WriteText(w, 201, "text/plain", "hi");
         co_return;
       },
       201,
       "hi",
       false,
       {},
       {{"Content-Type", "text/plain"}, {"Content-Length", "2"}}},
      {"first WriteHeader wins",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // The first status stays and nothing is sent yet: "x" is still buffered afterwards, so
         // the answer goes out with a length instead of chunks.
         w.WriteHeader(418);
         w.WriteHeader(500);
         w.Write("x");
         co_return;
       },
       418,
       "x",
       false,
       {},
       {}},
      {"204 carries no body or length",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // A 204 has no body on the wire, so the client would take any bytes sent after its head
         // for the start of the next answer. The follow-up request would then fail.
         w.WriteHeader(204);
         w.Write("dropped");
         co_return;
       },
       204,
       "",
       false,
       {},
       {{"Content-Length", "-"}, {"Transfer-Encoding", "-"}}},
      {"each flush is one chunk",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         w.header().Set("Content-Type", "text/event-stream");
         w.Write("ab");
         co_await w.Flush();
         w.Write("cd");
         co_await w.Flush();
         // A zero-length chunk is the end marker of a chunked body, so sending one here would end
         // the answer before "ef".
         co_await w.Flush();  // nothing buffered: no empty chunk
         // Left unflushed on purpose: the end of the handler must send it, which makes it the
         // third chunk.
         w.Write("ef");
         co_return;
       },
       200,
       "abcdef",
       true,
       {"ab", "cd", "ef"},
       {{"Content-Type", "text/event-stream"}, {"Content-Length", "-"}}},
      {"flush with nothing written commits 200",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // The head leaves before the body's length is known, so the answer is committed to
         // chunked framing and its body is the end marker alone.
         co_await w.Flush();
         co_return;
       },
       200,
       "",
       true,
       {},
       {}},
      {"declared length streams without chunking",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // Set before the first flush, so the head can promise the length. The two writes add up
         // to exactly 4 bytes and go out unchunked.
         w.header().Set("Content-Length", "4");
         w.Write("ab");
         co_await w.Flush();
         w.Write("cd");
         co_return;
       },
       200,
       "abcd",
       false,
       {},
       {{"Content-Length", "4"}, {"Transfer-Encoding", "-"}}},
      {"wrong declared length is corrected when buffered",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // Without a flush the whole body is known before the head is sent, so 99 is replaced by
         // the real 3. A client given 99 would wait for 96 bytes that never come.
         w.header().Set("Content-Length", "99");
         w.Write("abc");
         co_return;
       },
       200,
       "abc",
       false,
       {},
       {{"Content-Length", "3"}}},
      {"HEAD keeps the length but sends no body",
       "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       [](Request&, ResponseWriter& w) -> Task<void> {
         // The handler writes as it would for GET. The 5 bytes are counted for Content-Length but
         // must not be sent.
         w.Write("hello");
         co_return;
       },
       200,
       "",
       false,
       {},
       {{"Content-Length", "5"}}},
      {"line breaks in a header value cannot add headers",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // CR and LF each become one space, so the value arrives as "a", two spaces and "X-Evil:
         // 1" on a single line.
         w.header().Set("X-A", "a\r\nX-Evil: 1");
         co_return;
       },
       200,
       "",
       false,
       {},
       {{"X-A", "a  X-Evil: 1"}, {"X-Evil", "-"}}},
      {"line breaks past the first sixteen bytes, and long names with a colon",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         // Twenty characters come first, so the CR and LF sit at offsets 20 and 21, beyond a first
         // block of sixteen bytes.
         w.header().Set("X-B", "0123456789abcdefghij\r\nX-Evil: 2");
         // The colon is in the name, not the value. The case only requires that no header called
         // X-Evil arrives; it does not assert what becomes of this one.
         w.header().Set("X-Quite-Long-Name-Here:X-Evil", "3");
         co_return;
       },
       200,
       "",
       false,
       {},
       {{"X-B", "0123456789abcdefghij  X-Evil: 2"}, {"X-Evil", "-"}}},
      {"repeated headers are all sent",
       Get("/"),
       [](Request&, ResponseWriter& w) -> Task<void> {
         w.header().Add("Vary", "Origin");
         w.header().Add("Vary", "Accept");
         co_return;
       },
       200,
       "",
       false,
       {},
       {{"Vary", "Origin"}}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader has to know that this is an answer to HEAD, otherwise it would wait for the 5
    // bytes that Content-Length announces.
    bool head = c.request.starts_with("HEAD");
    // Holds a copy of the case's handler and sends /again past it, so the follow-up has a known
    // answer. The wrapper is no coroutine itself: it returns the inner handler's task for the
    // server to run.
    BackgroundServer srv([h = c.handler](Request& req, ResponseWriter& w) -> Task<void> {
      if (req.path == "/again") {
        return EchoPath(req, w);
      }
      return h(req, w);
    });
    Client cl(srv.port());
    ASSERT_TRUE(cl.Send(c.request));
    std::optional<Response> r = cl.Read(head);
    // An ASSERT leaves the whole test function, which keeps the lines below from dereferencing an
    // empty optional but also skips the remaining cases.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->chunks, c.chunks);
    for (const auto& [name, value] : c.headers) {
      if (value == "-") {
        EXPECT_FALSE(r->HasHeader(name)) << name;
      } else {
        EXPECT_EQ(r->Header(name), value) << name;
      }
    }
    // The table compares a single value per name, which is "Origin" here. The full list shows that
    // the second value is sent too, and in the order added.
    if (std::string_view(c.name) == "repeated headers are all sent") {
      EXPECT_EQ(r->HeaderValues("Vary"), (std::vector<std::string>{"Origin", "Accept"}));
    }
    // The connection stays usable.
    ASSERT_TRUE(cl.Send(Get("/again")));
    std::optional<Response> again = cl.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "/again");
  }
}

TEST(ServerTest, KeepAliveReusesTheConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  BackgroundServer srv([&](Request& req, ResponseWriter& w) -> Task<void> {
    {
      std::lock_guard<std::mutex> lock(mu);
      peers.push_back(req.remote_addr);
    }
    return EchoPath(req, w);
  });
  Client cl(srv.port());
  for (const char* path : {"/one", "/two"}) {
    ASSERT_TRUE(cl.Send(Get(path)));
    std::optional<Response> r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, path);
    // HTTP/1.1 connections persist by default, so an answer that keeps the connection open need
    // not say so.
    EXPECT_FALSE(r->HasHeader("Connection"));
  }
  // Read without the lock because both answers have arrived, and the handler records the peer
  // before it answers.
  ASSERT_EQ(peers.size(), 2u);
  // The recorded string goes on past the address to the client's port, so equal entries mean that
  // one connection carried both requests.
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_TRUE(peers[0].starts_with("127.0.0.1:")) << peers[0];
  EXPECT_EQ(srv.server().connections(), 1u);
}

struct ConnectionCase {
  const char* name;
  std::string raw;  // sent in one write
  // The answers expected, in order. When there are fewer than the requests in `raw`, the server
  // must close without answering the rest.
  std::vector<std::string> bodies;
  // Empty when that answer should carry no such header. Since only the last answer counts, the
  // "/stream-keep-alive" then "/2" case expects an empty value, although the first handler set
  // one.
  std::string connection_header;  // of the last answer
  bool closed_after;
};

TEST(ServerTest, PersistenceRules) {
  const std::vector<ConnectionCase> cases = {
      {"pipelined requests are answered in order",
       Get("/1") + Get("/2") + Get("/3"),
       {"/1", "/2", "/3"},
       "",
       false},
      {"Connection: close is honoured",
       Get("/1", "Connection: close\r\n") + Get("/2"),
       {"/1"},
       "close",
       true},
      {"HTTP/1.0 closes by default", "GET /a HTTP/1.0\r\n\r\n", {"/a"}, "close", true},
      {"HTTP/1.0 keep-alive on request",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {"/a"},
       "keep-alive",
       false},
      {"handler asking to close", Get("/close") + Get("/2"), {"/close"}, "close", true},
      {"client's close beats a streaming handler's keep-alive",
       Get("/stream-keep-alive", "Connection: close\r\n") + Get("/2"),
       {"/stream-keep-alive"},
       "close",
       true},
      {"client's close beats a plain handler's keep-alive",
       Get("/keep-alive", "Connection: close\r\n") + Get("/2"),
       {"/keep-alive"},
       "close",
       true},
      {"HTTP/1.0 close beats a streaming handler's keep-alive",
       "GET /stream-keep-alive HTTP/1.0\r\n\r\n",
       {"/stream-keep-alive"},
       "close",
       true},
      {"a handler's keep-alive stays when the connection does",
       Get("/stream-keep-alive") + Get("/2"),
       {"/stream-keep-alive", "/2"},
       "",
       false},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundServer srv([](Request& req, ResponseWriter& w) -> Task<void> {
      if (req.path == "/close") {
        w.header().Set("Connection", "close");
      }
      // Matches both "/keep-alive" and "/stream-keep-alive", so the same header is tried on the
      // buffered and the streamed path.
      if (req.path.ends_with("keep-alive")) {
        w.header().Set("Connection", "keep-alive");
      }
      if (req.path.starts_with("/stream")) {
        w.Write(req.path);
        // The flush sends the head while the handler is still running, so the client's wish to
        // close must already be applied here. On the plain path the head can wait until the
        // handler ends.
        co_await w.Flush();
        co_return;
      }
      co_await EchoPath(req, w);
    });
    Client cl(srv.port());
    ASSERT_TRUE(cl.Send(c.raw));
    std::optional<Response> last;
    for (const std::string& want : c.bodies) {
      last = cl.Read();
      ASSERT_TRUE(last);
      EXPECT_EQ(last->body, want);
    }
    EXPECT_EQ(last->Header("Connection"), c.connection_header);
    // The server's "close" has to replace the handler's "keep-alive". Two contradictory headers
    // could go unnoticed in the single-value check above.
    EXPECT_LE(last->HeaderValues("Connection").size(), 1u);
    if (c.closed_after) {
      EXPECT_TRUE(cl.WaitClosed());
    } else {
      ASSERT_TRUE(cl.Send(Get("/more")));
      std::optional<Response> r = cl.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "/more");
    }
  }
}

// A declared Content-Length is a promise about the framing: what goes past
// it is never sent, the write fails and the connection ends after the answer.
TEST(ServerTest, WritingPastTheDeclaredLengthIsRefused) {
  struct Case {
    const char* name;
    bool flush_the_excess;  // else the excess is left for the end of the handler
  };
  for (const Case& c : {Case{"excess flushed", true}, Case{"excess left to the end", false}}) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> flush_error;
    BackgroundServer srv([&](Request&, ResponseWriter& w) -> Task<void> {
      w.header().Set("Content-Length", "4");
      w.Write("ab");
      Error first = co_await w.Flush();
      // Two of the four declared bytes are left, so "cd" still goes out and the five bytes of
      // "EXTRA" are refused. The client reads "abcd".
      w.Write("cdEXTRA");
      Error second;
      if (c.flush_the_excess) {
        second = co_await w.Flush();
      }
      // A successful flush has an empty message. With the excess left to the end, `second` is
      // never assigned, so the result is just the separator.
      flush_error.set_value(first.message() + "|" + second.message());
    });
    Client cl(srv.port());
    // The second request is already waiting when the first answer ends. It must get no answer,
    // because the connection closes after the broken promise.
    ASSERT_TRUE(cl.Send(Get("/") + Get("/next")));
    std::optional<Response> r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Content-Length"), "4");
    EXPECT_EQ(r->body, "abcd");
    EXPECT_EQ(flush_error.get_future().get(),
              c.flush_the_excess ? "|http: wrote more than the declared Content-Length" : "|");
    // Nothing of the excess arrives, not even as the start of another answer.
    EXPECT_TRUE(cl.WaitClosed());
  }
}

TEST(ServerTest, Http10StreamEndsWithTheConnection) {
  BackgroundServer srv([](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("a");
    co_await w.Flush();
    w.Write("b");
  });
  Client cl(srv.port());
  // HTTP/1.0 has no chunked encoding, and the early flush leaves the length unknown, so only
  // closing the connection can mark the end of the body. That overrides the keep-alive asked for
  // here.
  ASSERT_TRUE(cl.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  std::optional<Response> r = cl.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_EQ(r->body, "ab");
}

struct ParseCase {
  const char* name;
  std::string raw;
  int status;
  // Fields joined by "|": method, path, query, body, X-T header and version, where 11 is HTTP/1.1
  // and 10 is HTTP/1.0. An absent field leaves an empty place, as in "GET|/old||||10".
  std::string echo;  // what the handler saw, when it ran
};

TEST(ServerTest, RequestParsing) {
  const std::vector<ParseCase> cases = {
      {"length-delimited body",
       "POST /p?a=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nX-T: v\r\n\r\nhello", 200,
       "POST|/p|a=1|hello|v|11"},
      {"chunked body",
       "PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "PUT|/c||abcde||11"},
      {"absolute-form target", "GET http://example.test/x/y?q=2 HTTP/1.1\r\nHost: t\r\n\r\n", 200,
       "GET|/x/y|q=2|||11"},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", 200, "GET|/old||||10"},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n12345678901234567", 413, ""},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10\r\n1234567890123456\r\n2\r\n12\r\n0\r\n\r\n",
       413, ""},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431, ""},
      {"malformed request line", "BROKEN\r\n\r\n", 400, ""},
      {"conflicting framing",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, ""},
  };
  ServerOptions opts;
  // The declared length of 17 is over by one. In the chunked case the first chunk, hex 10, fills
  // the limit exactly and the next 2 bytes exceed it, so the total over all chunks is what counts.
  opts.max_body_bytes = 16;
  opts.max_header_bytes = 1024;
  opts.own_answer_headers = "X-Own: 1\r\nX-Other: two\r\n";
  BackgroundServer srv(
      [](Request& req, ResponseWriter& w) -> Task<void> {
        // The request sends "X-T" and the lookup asks for "x-t", so this also checks that header
        // names match regardless of case.
        w.Write(req.method + "|" + req.path + "|" + req.query + "|" + req.body + "|" +
                std::string(req.headers.Get("x-t")) + "|" + std::to_string(req.version));
        co_return;
      },
      opts);
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the server closes it after refusing a request.
    Client cl(srv.port());
    ASSERT_TRUE(cl.Send(c.raw));
    std::optional<Response> r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.echo);
    } else {
      EXPECT_EQ(r->Header("Connection"), "close");
      // The server's own answers carry the headers it was given for them.
      EXPECT_EQ(r->Header("X-Own"), "1");
      EXPECT_EQ(r->Header("X-Other"), "two");
      EXPECT_TRUE(cl.WaitClosed());
    }
  }
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  BackgroundServer srv([](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(req.body);
    co_return;
  });
  Client cl(srv.port());
  ASSERT_TRUE(
      cl.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this interim answer arrives. A server that read the body first
  // would leave both sides waiting.
  std::optional<Response> interim = cl.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(cl.Send("data"));
  std::optional<Response> r = cl.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data");
}

TEST(ServerTest, FlushedChunksReachTheClientWhileTheHandlerRuns) {
  // Declared before the server, and so destroyed after it, because the handler holds a reference
  // to it.
  Gate gate;
  BackgroundServer srv([&gate](Request&, ResponseWriter& w) -> Task<void> {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("data: 1\n\n");
    Error e = co_await w.Flush();
    EXPECT_TRUE(e.ok()) << e.message();
    co_await gate.Wait();
    w.Write("data: 2\n\n");
  });
  Client cl(srv.port());
  ASSERT_TRUE(cl.Send(Get("/")));
  std::optional<Response> head = cl.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(cl.ReadChunk(), "data: 1\n\n");  // the handler is still waiting
  gate.Open();
  EXPECT_EQ(cl.ReadChunk(), "data: 2\n\n");
  // The empty string is the zero-length chunk of a properly ended stream, as opposed to nullopt
  // for one that was cut off.
  EXPECT_EQ(cl.ReadChunk(), "");
}

TEST(ServerTest, HandlerExceptionBecomes500AndServingGoesOn) {
  BackgroundServer srv([](Request& req, ResponseWriter& w) -> Task<void> {
    // On /early this header and the text are still buffered when the exception comes, so both are
    // dropped for a bare 500. On /late the flush has already sent them with status 200, which can
    // no longer be changed.
    w.header().Set("X-Before", "1");
    w.Write("partial");
    if (req.path == "/late") {
      co_await w.Flush();
    }
    if (req.path != "/fine") {
      throw std::runtime_error("boom");
    }
  });
  {
    Client cl(srv.port());
    ASSERT_TRUE(cl.Send(Get("/early")));
    std::optional<Response> r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->HasHeader("X-Before"));
    // Same connection still works.
    ASSERT_TRUE(cl.Send(Get("/fine")));
    r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    // Once the answer has started, the stream is cut off instead.
    Client cl(srv.port());
    ASSERT_TRUE(cl.Send(Get("/late")));
    std::optional<Response> head = cl.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(cl.ReadChunk(), "partial");
    // No end marker comes, so the client can tell that the answer is incomplete.
    EXPECT_EQ(cl.ReadChunk(), std::nullopt);
  }
  // The connection cut off above must not affect the server as a whole, so a new one is tried.
  Client other(srv.port());
  ASSERT_TRUE(other.Send(Get("/fine")));
  std::optional<Response> r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

struct TimeoutCase {
  const char* name;
  ServerOptions opts;
  std::string raw;  // what the client sends before going quiet
  // Equals the one short limit of the case. The other two are 5 s, above the 4 s ceiling checked
  // below, so a close by the wrong timer fails the test.
  std::chrono::milliseconds at_least;
  int answered;  // status of an answer received before the close, 0 = none
};

ServerOptions Timeouts(int read_ms, int write_ms, int idle_ms) {
  ServerOptions o;
  o.read_timeout = std::chrono::milliseconds(read_ms);
  o.write_timeout = std::chrono::milliseconds(write_ms);
  o.idle_timeout = std::chrono::milliseconds(idle_ms);
  return o;
}

// A new connection that sends nothing falls under the read limit, not the idle one: its case sets
// read to 200 ms and idle to 5 s. The idle limit takes over once a first request has been
// answered.
TEST(ServerTest, TimeoutsCloseTheConnection) {
  const std::vector<TimeoutCase> cases = {
      {"silent new connection", Timeouts(200, 5000, 5000), "", 200ms, 0},
      {"head never finishes", Timeouts(200, 5000, 5000), "GET / HTTP/1.1\r\nHost:", 200ms, 0},
      {"body never finishes", Timeouts(200, 5000, 5000),
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 200ms, 0},
      {"idle between requests", Timeouts(5000, 5000, 200), Get("/"), 200ms, 200},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundServer srv(EchoPath, c.opts);
    Client cl(srv.port());
    auto start = Clock::now();
    ASSERT_TRUE(cl.Send(c.raw));
    if (c.answered != 0) {
      std::optional<Response> r = cl.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.answered);
    }
    EXPECT_TRUE(cl.WaitClosed());
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, 4s);
  }
}

TEST(ServerTest, WriteTimeoutCutsOffAStreamAndCancelsItsContext) {
  Gate never;
  std::promise<bool> cancelled;
  BackgroundServer srv(
      [&](Request& req, ResponseWriter& w) -> Task<void> {
        w.Write("first");
        co_await w.Flush();
        // Nobody opens this gate, so the wait can end only through the context, and the result is
        // true when it was cancelled.
        bool c = co_await never.WaitOrCancel(req.ctx);
        // The server's time ran out, not the client's patience.
        EXPECT_TRUE(req.ctx.expired());
        w.Write("late");
        Error e = co_await w.Flush();
        EXPECT_FALSE(e.ok());
        // Set last, so that the checks above have run by the time the test reads the result.
        cancelled.set_value(c);
      },
      Timeouts(5000, 200, 5000));
  Client cl(srv.port());
  auto start = Clock::now();
  ASSERT_TRUE(cl.Send(Get("/")));
  ASSERT_TRUE(cl.ReadHead());
  EXPECT_EQ(cl.ReadChunk(), "first");
  EXPECT_EQ(cl.ReadChunk(), std::nullopt);
  EXPECT_GE(Clock::now() - start, 200ms);
  auto f = cancelled.get_future();
  // The bounded wait turns a missing cancellation into a failure here; get() alone would block for
  // good.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, ClientDisconnectCancelsTheContext) {
  Gate never;
  std::promise<void> started;
  std::promise<bool> cancelled;
  BackgroundServer srv([&](Request& req, ResponseWriter&) -> Task<void> {
    started.set_value();
    // The handler neither reads nor writes, so no failing operation can reveal that the client
    // left. The server has to be watching the socket by itself.
    cancelled.set_value(co_await never.WaitOrCancel(req.ctx));
  });
  Client cl(srv.port());
  ASSERT_TRUE(cl.Send(Get("/")));
  // Closing earlier could end the connection before the handler has run, and then there would be
  // no context to observe.
  started.get_future().wait();
  cl.Close();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A write that fails because the client is gone cancels the context at
// once, before the disconnect watch has had its turn (the handler keeps the
// I/O thread while the client leaves).
TEST(ServerTest, AFailedWriteToAClientGoneCancelsTheContextAtOnce) {
  std::promise<void> started;
  std::promise<void> left;
  std::promise<bool> cancelled;
  BackgroundServer srv([&](Request& req, ResponseWriter& w) -> Task<void> {
    started.set_value();
    left.get_future().wait();
    // Gives the close time to reach the server's side of the socket before the first write.
    std::this_thread::sleep_for(50ms);
    Error e;
    // A write to a departed peer can still succeed, because the kernel only buffers it and the
    // reset comes back later. Up to 100 blocks of 4096 bytes, about 400 KB, are tried until one
    // fails.
    for (int i = 0; i < 100 && e.ok(); ++i) {
      w.Write(std::string(4096, 'x'));
      e = co_await w.Flush();
    }
    EXPECT_FALSE(e.ok());
    // Read right after the failed flush, with no further wait in between, so the failure itself
    // must have cancelled the context.
    cancelled.set_value(req.ctx.cancelled());
  });
  Client cl(srv.port());
  ASSERT_TRUE(cl.Send(Get("/")));
  started.get_future().wait();
  cl.Close();
  left.set_value();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, PipelinedDataDuringAHandlerIsNotADisconnect) {
  Gate gate;
  std::promise<void> started;
  // Atomic because the handler writes it on a server thread and the test reads it on its own.
  std::atomic<bool> cancelled{false};
  BackgroundServer srv([&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/slow") {
      started.set_value();
      // True here would mean that the bytes of the next request were taken for the client leaving.
      cancelled = co_await gate.WaitOrCancel(req.ctx);
    }
    co_await EchoPath(req, w);
  });
  Client cl(srv.port());
  ASSERT_TRUE(cl.Send(Get("/slow")));
  started.get_future().wait();
  ASSERT_TRUE(cl.Send(Get("/next")));
  // Give the watch time to see the new bytes before the first answer ends.
  std::this_thread::sleep_for(100ms);
  gate.Open();
  std::optional<Response> a = cl.Read();
  std::optional<Response> b = cl.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/slow");
  EXPECT_EQ(b->body, "/next");
  EXPECT_FALSE(cancelled);
}

TEST(ServerTest, ShutdownClosesIdleAndWaitsForInFlight) {
  Gate gate;
  std::promise<void> started;
  BackgroundServer srv([&](Request& req, ResponseWriter& w) -> Task<void> {
    if (req.path == "/wait") {
      started.set_value();
      co_await gate.Wait();
    }
    co_await EchoPath(req, w);
  });
  Client idle(srv.port());
  ASSERT_TRUE(idle.Send(Get("/")));
  // Once its answer has been read, this connection is idle, which is the state the shutdown must
  // close at once.
  ASSERT_TRUE(idle.Read());
  Client busy(srv.port());
  ASSERT_TRUE(busy.Send(Get("/wait")));
  started.get_future().wait();

  // Shutdown blocks until the drain ends, so it runs on another thread while this one watches the
  // connections and opens the gate.
  auto done = std::async(std::launch::async, [&] { return srv.Shutdown(5s); });
  // The idle connection goes at once, while the other request still runs.
  EXPECT_TRUE(idle.WaitClosed());
  // A zero wait only polls: the shutdown must still be pending, because the handler is held at the
  // gate.
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  gate.Open();
  std::optional<Response> r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/wait");
  // The request did not ask to close. The header is there because the shutdown began before this
  // answer's head was sent.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  Error e = done.get();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(srv.Join().ok());
  EXPECT_FALSE(Client(srv.port()).connected());
  // A second shutdown is harmless.
  EXPECT_TRUE(srv.Shutdown(1s).ok());
}

TEST(ServerTest, ShutdownDeadlineCancelsInFlightRequests) {
  Gate never;
  std::promise<void> started;
  std::promise<bool> cancelled;
  BackgroundServer srv([&](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write("streaming");
    co_await w.Flush();
    // Signalled after the flush, so "streaming" has been written before the shutdown's deadline
    // starts to run.
    started.set_value();
    cancelled.set_value(co_await never.WaitOrCancel(req.ctx));
  });
  Client busy(srv.port());
  ASSERT_TRUE(busy.Send(Get("/")));
  started.get_future().wait();
  auto start = Clock::now();
  Error e = srv.Shutdown(200ms);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // Bytes sent before the socket was closed can still be read afterwards. The stream then stops
  // without its end marker.
  ASSERT_TRUE(busy.ReadHead());
  EXPECT_EQ(busy.ReadChunk(), "streaming");
  EXPECT_EQ(busy.ReadChunk(), std::nullopt);
  // Running into the deadline is reported by Shutdown alone; serving itself still ends without an
  // error.
  EXPECT_TRUE(srv.Join().ok());
}

// No host is every interface: IPv4 and, where this host has it, IPv6 on
// the same port; an IPv4 client keeps its plain address.
TEST(ServerTest, NoHostListensOnIPv4AndIPv6) {
  std::mutex mu;
  std::vector<std::string> remotes;
  Server srv(ServerOptions{}, [&](Request& req, ResponseWriter& w) -> Task<void> {
    {
      std::lock_guard<std::mutex> lock(mu);
      remotes.push_back(req.remote_addr);
    }
    WriteText(w, 200, "text/plain", "ok");
    co_return;
  });
  ASSERT_TRUE(srv.Listen().ok());
  std::thread serving([&] { (void)srv.Serve(); });
  {
    Client cl(srv.port());
    ASSERT_TRUE(cl.Send(Get("/")));
    auto r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // IPv6 loopback, where the host has one.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  // Creating the socket does not prove that the host has an IPv6 loopback address; binding to it
  // does. The port is left at zero, so any free one will do.
  const bool has_v6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any6), sizeof(any6)) == 0;
  if (probe >= 0) {
    ::close(probe);
  }
  bool v6_connected = false;
  if (has_v6) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to = any6;
    // Only the port changes, in network byte order; the address is still the loopback one used for
    // the probe.
    to.sin6_port = htons(srv.port());
    v6_connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    ::close(fd);
  }
  EXPECT_TRUE(srv.Shutdown(Clock::now() + 5s).ok());
  // The thread must be joined before it is destroyed, or the program terminates. It ends only
  // because the shutdown above makes Serve return.
  serving.join();
  // The IPv6 connection sends no request, so it never reaches the handler and only the IPv4 client
  // is recorded.
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u) << remotes[0];
  // Compared with the probe's result, so a host without IPv6 passes and a host with it must accept
  // the connection.
  EXPECT_EQ(v6_connected, has_v6);
}

TEST(ServerTest, LifecycleErrors) {
  Server never_listened(ServerOptions{}, EchoPath);
  EXPECT_FALSE(never_listened.Serve().ok());

  ServerOptions opts;
  opts.host = "127.0.0.1";
  Server first(opts, EchoPath);
  ASSERT_TRUE(first.Listen().ok());
  // The first server asked for port 0, so the port it was really given is copied to make the
  // second one collide with it.
  opts.port = first.port();
  Server second(opts, EchoPath);
  Error e = second.Listen();
  EXPECT_NE(e.message().find("bind"), std::string::npos) << e.message();
  // The cause is the bind's, not the clean-up's.
  EXPECT_NE(e.message().find("in use"), std::string::npos) << e.message();

  // Stopped before serving: Serve returns at once.
  EXPECT_TRUE(first.Shutdown(Clock::now()).ok());
  EXPECT_TRUE(first.Serve().ok());
}

}  // namespace
}  // namespace ostrane::platform::http
