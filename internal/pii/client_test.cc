/*
 * Exercises Client against fake gRPC servers: the request it sends, the deadline that travels with
 * it, both failure policies, cancellation, unreadable replies and closing. The Detect helper runs
 * the coroutine to its end so that a test can read the result directly, and Logs captures what the
 * client writes. Several tests turn fail-open off on purpose, because a fail-open client reports
 * success even when the call failed.
 */
#include "internal/pii/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <optional>

#include "internal/pii/testing/fake_server.h"
#include "platform/grpc/testing.h"
#include "platform/http/testing.h"

namespace ostrane::pii {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::Seen;

// Runs one Detect to completion on a private io_context.
Result<DetectResult> Detect(Client& c, Context& ctx, std::string_view text,
                            bool zeroRetention = false) {
  // Optional because the result exists only once the coroutine has filled it in; it is read after
  // RunTask returns.
  std::optional<Result<DetectResult>> out;
  platform::http::RunTask([](Client& c, Context& ctx, std::string_view text, bool zr,
                             std::optional<Result<DetectResult>>& o) -> platform::http::Task<void> {
    o.emplace(co_await c.Detect(ctx, text, "t-1", "req-1", true, zr));
  }(c, ctx, text, zeroRetention, out));
  return std::move(*out);
}

// A logger that writes into a sink the test can read. `sink` has to be declared before `logger`,
// whose initializer uses it; members are constructed in declaration order.
struct Logs {
  log::CapturingSink sink;
  log::Logger logger{log::Level::kDebug, log::Format::kJSON, sink.sink()};
  // Parses each captured line as a JSON object and keeps those whose "msg" equals `msg` exactly.
  std::vector<boost::json::object> With(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (const std::string& l : sink.Lines()) {
      auto o = boost::json::parse(l).as_object();
      if (o.at("msg").as_string() == msg) {
        out.push_back(o);
      }
    }
    return out;
  }
};

// Has to match the client's warning character for character, dash included, or With finds nothing.
constexpr std::string_view kFailOpen =
    "pii service unavailable — fail open, returning original text";

std::shared_ptr<Client> NewClient(const std::string& addr, std::chrono::milliseconds timeout,
                                  bool failOpen, log::Logger& logger) {
  auto c = Client::New(addr, timeout, failOpen, logger);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

TEST(ClientTest, SendsFixedOptionsAndCopiesTheAnswer) {
  auto server = FakeServer::Start([](const Seen& s) {
    Reply r;
    r.result.AnonymizedText = "Bonjour [PII:PERSON:1a2b3c4d]";
    r.result.ProcessingTimeMs = 3;
    // The end offset is the length of the text received, 20 for "Bonjour Marie Dupont", so the
    // check on End also shows that the text arrived whole.
    r.result.Entities.push_back({"PERSON", "Marie Dupont", "[PII:PERSON:1a2b3c4d]", 8,
                                 static_cast<int32_t>(s.text.size()), 0.85f, "ner"});
    // Odd values on purpose: a negative start and no pseudonym must come through unchanged, since
    // the client does not validate what the service reports.
    r.result.Entities.push_back({"EMAIL", "m@x.fr", "", -1, 2, 0.5f, "regex"});
    return r;
  });
  ASSERT_TRUE(server);
  Logs logs;
  auto c = NewClient(server->address(), 250ms, true, logs.logger);
  Context ctx;
  // Zero retention is true here while the helper defaults to false, so the flag seen by the server
  // must come from the argument.
  auto got = Detect(*c, ctx, "Bonjour Marie Dupont", /*zeroRetention=*/true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AnonymizedText, "Bonjour [PII:PERSON:1a2b3c4d]");
  EXPECT_EQ(got->ProcessingTimeMs, 3);
  ASSERT_EQ(got->Entities.size(), 2u);
  const Entity& e = got->Entities[0];
  EXPECT_EQ(e.EntityType, "PERSON");
  EXPECT_EQ(e.OriginalValue, "Marie Dupont");
  EXPECT_EQ(e.Pseudonym, "[PII:PERSON:1a2b3c4d]");
  EXPECT_EQ(e.Start, 8);
  EXPECT_EQ(e.End, 20);
  EXPECT_EQ(e.Confidence, 0.85f);
  EXPECT_EQ(e.DetectionLayer, "ner");
  EXPECT_EQ(got->Entities[1].Start, -1);
  EXPECT_EQ(got->Entities[1].Pseudonym, "");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Bonjour Marie Dupont");
  EXPECT_EQ(seen[0].tenant_id, "t-1");
  EXPECT_EQ(seen[0].request_id, "req-1");
  EXPECT_TRUE(seen[0].has_options);
  EXPECT_TRUE(seen[0].enable_ner);
  // Exact float comparison works because the threshold is sent as a 32-bit float and both sides
  // start from the same 0.85f.
  EXPECT_EQ(seen[0].confidence_threshold, 0.85f);
  EXPECT_TRUE(seen[0].zero_retention);
  // The call's deadline travels with it: at most the timeout, and well above
  // what a unit slip would leave (a loaded sanitizer run takes a while to
  // set up the first connection, so no tighter lower bound).
  EXPECT_GT(seen[0].deadline_left, 25ms);
  EXPECT_LE(seen[0].deadline_left, 250ms);
  // A successful call logs nothing, even on a fail-open client.
  EXPECT_TRUE(logs.sink.Lines().empty());
}

TEST(ClientTest, ZeroTimeoutMeansHundredMilliseconds) {
  auto server = FakeServer::Start();
  auto c = NewClient(server->address(), 0ms, false, log::Logger::Discard());
  // New replaces the zero before storing it, so the accessor shows the effective value, not the
  // one passed in.
  EXPECT_EQ(c->timeout(), 100ms);
  Context ctx;
  ASSERT_TRUE(Detect(*c, ctx, "x").ok());
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The lower bound rules out a call sent with the original zero timeout, which would have no time
  // left.
  EXPECT_GT(seen[0].deadline_left, 30ms);
  EXPECT_LE(seen[0].deadline_left, 100ms);
}

TEST(ClientTest, RequestDeadlineEarlierThanTimeoutWins) {
  auto server = FakeServer::Start();
  auto c = NewClient(server->address(), 5s, false, log::Logger::Discard());
  Context ctx;
  // The client alone would allow 5 s, so a remainder of at most 200 ms can only come from the
  // context's deadline.
  ctx.SetDeadline(std::chrono::steady_clock::now() + 200ms);
  ASSERT_TRUE(Detect(*c, ctx, "x").ok());
  EXPECT_LE(server->requests().at(0).deadline_left, 200ms);
}

// Every way the call can fail, under both policies.
TEST(ClientTest, FailuresFailOpenOrClosed) {
  // The reply takes 400 ms against the 150 ms client timeout used below, so the deadline expires
  // first.
  auto slow = FakeServer::Start([](const Seen&) {
    Reply r;
    r.delay = 400ms;
    return r;
  });
  auto failing = FakeServer::Start([](const Seen&) {
    Reply r;
    r.status_code = 13;  // INTERNAL
    r.status_message = "model crashed";
    return r;
  });
  // Stopped before any client exists; its address stays valid to parse but has no listener behind
  // it.
  auto stopped = FakeServer::Start();
  const std::string stopped_addr = stopped->address();
  stopped->Stop();

  struct Case {
    std::string name;
    std::string addr;
    std::string want_error;  // prefix, fail-closed
  } cases[] = {
      {"service stopped", stopped_addr, "pii: detect RPC: rpc error: code = Unavailable desc = "},
      {"slower than the deadline", slow->address(),
       "pii: detect RPC: rpc error: code = DeadlineExceeded desc = "},
      {"error status", failing->address(),
       "pii: detect RPC: rpc error: code = Internal desc = model crashed"},
  };
  // Long enough for a first call to connect on a loaded machine, short of
  // the slow server's 400 ms and of the 300 ms bound below.
  constexpr auto kDeadline = 150ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Logs logs;
      auto client = NewClient(c.addr, kDeadline, /*failOpen=*/false, logs.logger);
      Context ctx;
      auto start = std::chrono::steady_clock::now();
      auto got = Detect(*client, ctx, "Marie");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);  // never hangs past the deadline
      ASSERT_FALSE(got.ok());
      // Only the prefix is compared, because the description after "desc = " comes from the gRPC
      // layer for the first two cases.
      EXPECT_EQ(got.error().message().substr(0, c.want_error.size()), c.want_error)
          << got.error().message();
      // Fail-closed hands the error to the caller and logs nothing itself, so a failure is not
      // reported twice.
      EXPECT_TRUE(logs.sink.Lines().empty());
    }
    {
      Logs logs;
      auto client = NewClient(c.addr, kDeadline, /*failOpen=*/true, logs.logger);
      // Two calls on one client show that a failure is not remembered: each is tried again and
      // gives its own warning.
      for (int i = 0; i < 2; ++i) {
        Context ctx;
        auto got = Detect(*client, ctx, "Marie");
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->AnonymizedText, "Marie");
        EXPECT_TRUE(got->Entities.empty());
        // Zero because the fail-open result is newly built and has only its text assigned.
        EXPECT_EQ(got->ProcessingTimeMs, 0);
      }
      auto warns = logs.With(kFailOpen);
      ASSERT_EQ(warns.size(), 2u);  // one per call
      EXPECT_EQ(warns[0].at("level").as_string(), "warn");
      EXPECT_EQ(warns[0].at("tenant_id").as_string(), "t-1");
      EXPECT_EQ(warns[0].at("request_id").as_string(), "req-1");
      // The log holds the bare status text; the "pii: detect RPC: " prefix is added only to the
      // error returned when fail-open is off.
      std::string err(warns[0].at("error").as_string());
      EXPECT_EQ(err.rfind("rpc error: code = ", 0), 0u) << err;
    }
  }
}

TEST(ClientTest, RequestCancellationEndsTheCall) {
  auto slow = FakeServer::Start([](const Seen&) {
    Reply r;
    r.delay = 600ms;
    return r;
  });
  // With a 5 s timeout and a 600 ms reply, neither the deadline nor the server can end the call
  // before the cancellation does.
  auto c = NewClient(slow->address(), 5s, false, log::Logger::Discard());
  {
    // Already cancelled: nothing is sent.
    Context ctx;
    ctx.Cancel();
    auto got = Detect(*c, ctx, "x");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "pii: detect RPC: rpc error: code = Canceled desc = context canceled");
    EXPECT_TRUE(slow->requests().empty());
  }
  {
    // Cancelled while waiting (the client went away).
    Context ctx;
    std::optional<Result<DetectResult>> out;
    auto start = std::chrono::steady_clock::now();
    platform::http::RunTask(
        [](Client& c, Context& ctx,
           std::optional<Result<DetectResult>>& o) -> platform::http::Task<void> {
          auto ex = co_await asio::this_coro::executor;
          // Runs beside Detect on the same executor: Detect suspends while waiting for the reply,
          // which lets the timer fire at 50 ms and cancel the shared context. The context is a
          // parameter, not a capture, because the lambda object is gone by the time the coroutine
          // resumes.
          asio::co_spawn(
              ex,
              [](Context& ctx) -> platform::http::Task<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                co_await t.async_wait(asio::use_awaitable);
                ctx.Cancel();
              }(ctx),
              asio::detached);
          o.emplace(co_await c.Detect(ctx, "x", "t", "r", true, false));
        }(*c, ctx, out));
    // Below the server's 600 ms delay, so passing means the call ended on the cancellation and did
    // not wait for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms);
    ASSERT_FALSE(out->ok());
    EXPECT_NE(out->error().message().find("code = Canceled"), std::string::npos)
        << out->error().message();
  }
}

// An answer that is gRPC but not a PiiResponse is a call error like any other.
TEST(ClientTest, UnreadableAnswerIsAnInternalError) {
  // A scripted server is used because FakeServer builds its replies from a result, while this test
  // needs raw bytes under an OK status.
  auto server = platform::grpc::testing::ScriptedServer::Start(
      [](const platform::grpc::testing::Request&, platform::grpc::testing::Peer& p) {
        platform::grpc::testing::AnswerOK(p, "\xff\xff\xff");
      });
  ASSERT_TRUE(server);
  auto c = NewClient(server->address(), 500ms, false, log::Logger::Discard());
  Context ctx;
  auto got = Detect(*c, ctx, "x");
  ASSERT_FALSE(got.ok());
  const std::string want =
      "pii: detect RPC: rpc error: code = Internal desc = grpc: failed to unmarshal the received "
      "message: proto: ";
  // Stops at "proto: ", leaving the parser's own wording free to change.
  EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
  // One recorded request shows that the call really went out and that the error arose from reading
  // the answer.
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].path, "/pii.v1.PiiService/Detect");
}

TEST(ClientTest, NewNeedsAnAddressAndCloseIsFinal) {
  auto bad = Client::New("", 10ms, true, log::Logger::Discard());
  ASSERT_FALSE(bad.ok());
  // The address is empty, so nothing stands between "dial " and the colon.
  EXPECT_EQ(bad.error().message().rfind("pii: dial : ", 0), 0u);

  auto server = FakeServer::Start();
  auto c = NewClient(server->address(), 100ms, false, log::Logger::Discard());
  // Close leaves the Client object usable: a later Detect still returns normally, with an error
  // because fail-open is off.
  EXPECT_TRUE(c->Close().ok());
  Context ctx;
  auto got = Detect(*c, ctx, "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("pii: detect RPC: ", 0), 0u);
}

}  // namespace
}  // namespace ostrane::pii
