// The handler, the router and the real OpenAI-compatible adapter against
// mock upstreams on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/middleware/context.h"
#include "internal/provider/openai/openai.h"
#include "internal/provider/testing/mock_upstream.h"
#include "internal/provider/testing/run.h"
#include "internal/proxy/handler.h"
#include "internal/router/router.h"
#include "internal/router/testing/fakes.h"
#include "platform/http/testing.h"

namespace ostrane::proxy {
namespace {

using namespace std::chrono_literals;
using platform::http::ResponseRecorder;
using provider::testing::Chunk;
using provider::testing::MockUpstream;
using provider::testing::Reply;
using router::fakes::FieldOf;

// A client that goes away once it has received its first event.
class LeavingClient : public ResponseRecorder {
 public:
  // ctx must be the context of the request being served and must outlive this object, since only a
  // reference is kept.
  explicit LeavingClient(Context& ctx) : ctx_(ctx) {}
  Task<Error> Flush() override {
    // The base flush completes before the cancel, so the event written so far is delivered and the
    // cancel meets the handler while it waits for more.
    Error err = co_await ResponseRecorder::Flush();
    ctx_.Cancel();
    co_return err;
  }

 private:
  Context& ctx_;
};

// A test scripts the mocks with SetReply, builds a request with Post, runs it with Serve and then
// checks the client's answer, what the mocks received and the logs. gtest builds a new fixture for
// each test, so router state, request counts and log lines carry over only between requests of the
// same test.
class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router::Adapters adapters;
    // Each adapter name gets a mock of its own, so a mock's request_count() shows whether the
    // router tried that provider. engine_->Match uses the same names.
    adapters.emplace("ollama", provider::openai::New({"", ollama_.url() + "/v1", 5, 2}));
    adapters.emplace("openai", provider::openai::New({"sk-test", openai_.url() + "/v1", 5, 2}));
    router_ = router::NewWithEngineAndBreaker(std::move(adapters), engine_,
                                              circuitbreaker::New(5, 60s), rbac_, logs_.logger());
    // The second argument is the PII client. With null there, prompts and answers pass without
    // pseudonymisation.
    handler_ = NewWithAudit(router_, nullptr, nullptr, nullptr, logs_.logger());
  }

  // The model is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes. The caller has to keep the returned owner alive while it uses the request.
  std::unique_ptr<platform::http::Request> Post(std::string model, bool stream) {
    auto r = std::make_unique<platform::http::Request>();
    r->method = "POST";
    r->body = R"({"model":")" + model +
              R"(","messages":[{"role":"user","content":"bonjour"}],"temperature":0)" +
              (stream ? R"(,"stream":true})" : "}");
    // Serve calls the handler with no middleware in front of it, so the claims have to be put into
    // the context by hand.
    middleware::WithClaims(r->ctx, {"u-1", "t-1", "", {"manager"}, ""});
    return r;
  }
  void Serve(platform::http::Request& r, ResponseRecorder& w) {
    // Runs the coroutine to its end, streamed answers included, so results can be checked as soon
    // as this returns.
    loop_.Run(handler_->ServeHTTP(w, r));
  }

  // Members are destroyed in reverse order: handler and router go first, then the mocks they talk
  // to, and the loop last. New members should keep to that order of dependence.
  provider::testing::Loop loop_;
  MockUpstream ollama_;
  MockUpstream openai_;
  config::RBACConfig rbac_{{"gpt-4o-mini"}, false};
  router::fakes::LogCapture logs_;
  std::shared_ptr<router::fakes::FakeEngine> engine_ =
      std::make_shared<router::fakes::FakeEngine>();
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(UpstreamTest, PlainAnswerAndUpstreamRateLimit) {
  openai_.SetReply(Reply::JSON(
      200,
      R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","system_fingerprint":"fp","choices":[{"index":0,"message":{"role":"assistant","content":"a<b"},"finish_reason":null}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"));
  auto r_owner = Post("gpt-4o", false);
  auto& r = *r_owner;
  ResponseRecorder w;
  Serve(r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(
      w.body(),
      R"({"id":"chatcmpl-1","object":"chat.completion","created":0,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"a\u003cb"},"finish_reason":""}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
      "\n");
  // Forwarded as sent, temperature 0 included.
  EXPECT_EQ(boost::json::parse(openai_.last().body).at("temperature").as_int64(), 0);

  // The upstream's own message, "slow down", is not passed on; the client gets a fixed text and a
  // Retry-After of one second.
  openai_.SetReply(Reply::JSON(429, R"({"error":{"message":"slow down"}})"));
  auto r2_owner = Post("gpt-4o", false);
  auto& r2 = *r2_owner;
  ResponseRecorder w2;
  Serve(r2, w2);
  EXPECT_EQ(w2.code(), 429);
  EXPECT_EQ(w2.header().Get("Retry-After"), "1");
  EXPECT_EQ(boost::json::parse(w2.body()).at("error").at("message").as_string(),
            "OpenAI rate limit reached");
}

TEST_F(UpstreamTest, StreamRelayedToTheEnd) {
  // The blank line and the data after [DONE] test the relay: blank input lines add no events, each
  // data line goes out with its own blank line behind it, and reading stops at [DONE].
  openai_.SetReply(
      Reply::SSE({"data: {\"n\":1}", "", "data: {\"n\":2}", "data: [DONE]", "data: after"}));
  auto r_owner = Post("gpt-4o", true);
  auto& r = *r_owner;
  ResponseRecorder w;
  Serve(r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body(), "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(boost::json::parse(openai_.last().body).at("stream").as_bool());
  EXPECT_EQ(logs_.Count("proxy stream ok"), 1u);
}

// Upstream refusals before the stream's 200 reach the client as errors, and
// a policy fallback may still take over.
TEST_F(UpstreamTest, StreamRefusedBeforeItsStart) {
  // No event has been sent yet, so the status can still be 504 and the body a JSON error rather
  // than an event stream.
  openai_.SetReply(Reply::JSON(504, "{}"));
  auto r_owner = Post("gpt-4o", true);
  auto& r = *r_owner;
  ResponseRecorder w;
  Serve(r, w);
  EXPECT_EQ(w.code(), 504);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(w.body()).at("error").at("code").as_string(), "upstream_timeout");

  // Makes ollama the first choice and openai its fallback. The 503 comes before any output, so the
  // client sees only openai's events under a plain 200.
  engine_->Match("ollama", {"openai"});
  ollama_.SetReply(Reply::JSON(503, "{}"));
  openai_.SetReply(Reply::SSE({"data: {\"from\":\"openai\"}", "data: [DONE]"}));
  auto r2_owner = Post("llama3", true);
  auto& r2 = *r2_owner;
  ResponseRecorder w2;
  Serve(r2, w2);
  EXPECT_EQ(w2.code(), 200);
  EXPECT_EQ(w2.body(), "data: {\"from\":\"openai\"}\n\ndata: [DONE]\n\n");
}

TEST_F(UpstreamTest, StreamBrokenMidwayIsNotContinuedElsewhere) {
  engine_->Match("ollama", {"openai"});
  Reply broken = Reply::SSE({"data: {\"n\":1}"});
  // 70 * 1024 = 71680 bytes without a line break are more than the SSE reader accepts as one line,
  // so reading fails after the first event has gone out.
  broken.chunks.push_back(Chunk{std::string(70 * 1024, 'x') + "\n"});
  ollama_.SetReply(broken);
  auto r_owner = Post("llama3", true);
  auto& r = *r_owner;
  ResponseRecorder w;
  Serve(r, w);
  EXPECT_EQ(w.code(), 200);
  // The 200 is already sent, so the failure can only be told inside the stream, as a last event
  // with no [DONE] behind it.
  EXPECT_EQ(w.body(),
            "data: {\"n\":1}\n\n"
            "data: {\"error\":{\"type\":\"api_error\",\"message\":\"reading SSE body: "
            "bufio.Scanner: token too long\",\"code\":\"upstream_error\"}}\n\n");
  // The fallback was configured, so zero requests prove that a started stream is not restarted on
  // another provider, which would mix two answers.
  EXPECT_EQ(openai_.request_count(), 0u);
  auto err = logs_.With("proxy stream error");
  ASSERT_EQ(err.size(), 1u);
  // rfind with position 0 is a prefix test: it gives 0 on a match at the start and npos otherwise.
  EXPECT_EQ(FieldOf(err[0], "error").rfind("reading SSE body: ", 0), 0u)
      << FieldOf(err[0], "error");
}

// An error event from the upstream ends the stream: the client gets it once,
// in the error envelope, without [DONE], and the failure is logged as such.
TEST_F(UpstreamTest, UpstreamErrorEventEndsTheStream) {
  engine_->Match("ollama", {"openai"});
  // The [DONE] after the error is there to show that nothing behind an error event is relayed.
  ollama_.SetReply(Reply::SSE(
      {"data: {\"n\":1}",
       R"(data: {"error":{"message":"model overloaded","type":"server_error","code":"overloaded"}})",
       "data: [DONE]"}));
  auto r_owner = Post("llama3", true);
  auto& r = *r_owner;
  ResponseRecorder w;
  Serve(r, w);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(),
            "data: {\"n\":1}\n\n"
            "data: {\"error\":{\"type\":\"server_error\",\"message\":\"model overloaded\","
            "\"code\":\"overloaded\"}}\n\n");
  EXPECT_EQ(openai_.request_count(), 0u);
  auto err = logs_.With("proxy stream error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(FieldOf(err[0], "error"), "model overloaded");
}

TEST_F(UpstreamTest, ClientLeavesMidStream) {
  Reply slow = Reply::SSE({"data: {\"n\":1}"});
  // The second event is held back for 30s, so the handler is waiting on the upstream when the
  // client leaves.
  slow.chunks.push_back(Chunk{"data: {\"n\":2}\n", 30s});
  openai_.SetReply(slow);
  auto r_owner = Post("gpt-4o", true);
  auto& r = *r_owner;
  LeavingClient w(r.ctx);
  auto started = std::chrono::steady_clock::now();
  Serve(r, w);
  // Well under the 30s delay, so passing means that the cancel interrupted the pending read; the
  // rest is slack for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "data: {\"n\":1}\n\n");
  // A client that leaves counts as a failed stream in the logs, though its recorded status stays
  // 200 and no error event is written to it.
  EXPECT_EQ(logs_.Count("proxy stream error"), 1u);
  EXPECT_EQ(logs_.Count("proxy stream ok"), 0u);
}

}  // namespace
}  // namespace ostrane::proxy
