/*
 * Drives the chat completion handler from a JSON body to the recorded response and log lines. Post
 * builds a request with its context, Serve runs it through the handler and the real router into
 * fake providers, and the tests compare status, headers, body, call counts and captured log
 * fields. The fakes are scripted before a request is served. Breaker state lives as long as the
 * fixture, so failures add up between the requests of one test but not from one test to the next.
 */
#include "internal/proxy/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "internal/apierror/errors.h"
#include "internal/middleware/context.h"
#include "internal/router/router.h"
#include "internal/router/testing/fakes.h"
#include "platform/http/testing.h"

namespace ostrane::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::http::ResponseRecorder;
using router::fakes::FakeAdapter;
using router::fakes::FieldOf;

// The search runs from the back and ignores the case of the role, so "B" wins over "A" and "User"
// counts as a user. Without a user message the result is empty, which the pseudonymisation step
// takes as nothing to detect.
TEST(ExtractLastUserMessageTest, Table) {
  struct Case {
    std::vector<provider::Message> messages;
    std::string want;
  } cases[] = {
      {{{"system", "S"}, {"user", "A"}, {"assistant", "X"}, {"user", "B"}}, "B"},
      {{{"User", "capitalised"}, {"assistant", "X"}}, "capitalised"},
      {{{"system", "S"}, {"assistant", "X"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.Messages = c.messages;
    EXPECT_EQ(extractLastUserMessage(req), c.want);
  }
}

// The handler over the real router, whose providers are fakes: "openai" and
// "ollama" registered, no "anthropic"; a breaker with a fake clock.
class HandlerTest : public ::testing::Test {
 protected:
  // Time moves only when a test changes `mono`, so the breaker's 60 s can pass without waiting.
  // WallNow is derived from the same value, which keeps both clocks in step.
  class FakeClock : public circuitbreaker::Clock {
   public:
    std::chrono::steady_clock::time_point Now() const override { return mono; }
    std::chrono::system_clock::time_point WallNow() const override {
      return std::chrono::system_clock::time_point(mono.time_since_epoch());
    }
    std::chrono::steady_clock::time_point mono{100h};
  };

  void SetUp() override {
    router::Adapters adapters;
    for (const char* n : {"openai", "ollama"}) {
      auto a = std::make_shared<FakeAdapter>(n);
      // The same object goes to the router and to fake_, so a test can script or inspect a
      // provider after the router has been built.
      fake_[n] = a;
      adapters.emplace(n, a);
    }
    // Five failures open a provider's circuit and 60 s on clock_ let it be tried again;
    // OpenCircuitAnswersAtOnceThenProbes relies on both numbers.
    breaker_ = circuitbreaker::New(5, 60s, clock_);
    router_ = router::NewWithEngineAndBreaker(std::move(adapters), engine_, breaker_, rbac_,
                                              logs_.logger());
    // The nulls are the PII client, the audit logger and the encryptor. Without a PII client the
    // pseudonymisation step returns early, so prompts reach the providers unchanged and no answer
    // is restored here.
    handler_ = NewWithAudit(router_, nullptr, nullptr, nullptr, logs_.logger());
  }

  // A request as the /v1 middlewares hand it over.
  static std::unique_ptr<platform::http::Request> Post(std::string body,
                                                       std::vector<std::string> roles = {"admin"}) {
    auto r = std::make_unique<platform::http::Request>();
    r->method = "POST";
    r->path = r->target = "/v1/chat/completions";
    r->body = std::move(body);
    middleware::withRequestID(r->ctx, "abc");
    // The first two values are the user and tenant ids that the log lines must show. ServeHTTP
    // takes the first entry of `roles` as the caller's role for its facts.
    middleware::WithClaims(r->ctx, {"u-1", "t-1", "u@example.org", std::move(roles), "legal"});
    return r;
  }
  // The object is left open after the messages and closed by either ending. The model is inserted
  // without JSON escaping, so it must hold no quote or backslash.
  static std::string Body(std::string_view model, bool stream = false) {
    std::string b = R"({"model":")" + std::string(model) +
                    R"(","messages":[{"role":"user","content":"bonjour"}])";
    b += stream ? R"(,"stream":true})" : "}";
    return b;
  }
  ResponseRecorder Serve(platform::http::Request& r) {
    ResponseRecorder w;
    // AsHandler calls shared_from_this, so handler_ has to be owned by a shared_ptr, as the one
    // from NewWithAudit is.
    platform::http::Serve(handler_->AsHandler(), r, w);
    return w;
  }
  ResponseRecorder Serve(std::string body, std::vector<std::string> roles = {"admin"}) {
    auto r_owner = Post(std::move(body), std::move(roles));
    auto& r = *r_owner;
    return Serve(r);
  }
  // Returns a copy because the parsed document is a temporary that ends with the statement. A body
  // that is not JSON, or has no "error" member, throws and so fails the test.
  static boost::json::object ErrorOf(const ResponseRecorder& w) {
    return boost::json::parse(w.body()).at("error").as_object();
  }
  static void ExpectEnvelope(ResponseRecorder& w, int status, std::string_view type,
                             std::string_view code, std::string_view message) {
    EXPECT_EQ(w.code(), status);
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
    // handleStream sets these three before it dispatches. A stream that fails before its first
    // event must have removed them again, so that its error looks the same as that of a plain
    // request.
    EXPECT_FALSE(w.header().Has("Cache-Control"));
    EXPECT_FALSE(w.header().Has("X-Accel-Buffering"));
    EXPECT_FALSE(w.header().Has("Connection"));
    auto e = ErrorOf(w);
    EXPECT_EQ(e.at("type").as_string(), type);
    EXPECT_EQ(e.at("code").as_string(), code);
    EXPECT_EQ(e.at("message").as_string(), message);
  }

  // The models open to the role "user"; the refusal message in AccessRefusedPlainAndStreamed lists
  // them in this order.
  config::RBACConfig rbac_{{"gpt-4o-mini", "gpt-3.5-turbo", "mistral-small"}, false};
  // Declared before router_ and handler_ and therefore destroyed after them: the handler keeps a
  // reference to this logger, not a share in it.
  router::fakes::LogCapture logs_;
  std::map<std::string, std::shared_ptr<FakeAdapter>> fake_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<router::fakes::FakeEngine> engine_ =
      std::make_shared<router::fakes::FakeEngine>();
  std::shared_ptr<circuitbreaker::Breaker> breaker_;
  std::shared_ptr<router::Router> router_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(HandlerTest, RejectedBeforeDispatch) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {"not JSON", "not json", "invalid JSON body: "},
      {"stop as a bare string", R"({"model":"gpt-4o","messages":[],"stop":"x"})",
       "invalid JSON body: "},
      {"content as parts",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":[{"type":"text"}]}]})",
       "invalid JSON body: "},
      {"no model", R"({"messages":[{"role":"user","content":"hi"}]})", "field 'model' is required"},
      {"no messages", R"({"model":"gpt-4o","stream":true})", "field 'messages' must not be empty"},
  };
  // The prefix shows which step refused the body. ServeHTTP puts "invalid JSON body: " before a
  // decoding error, as in the first three cases, while the text of a failed Validate, as in the
  // last two, comes through without it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(c.body);
    EXPECT_EQ(w.code(), 400);
    auto e = ErrorOf(w);
    EXPECT_EQ(e.at("type").as_string(), "invalid_request_error");
    EXPECT_EQ(e.at("code").as_string(), "invalid_request");
    std::string msg(e.at("message").as_string());
    EXPECT_EQ(msg.substr(0, c.want_prefix.size()), c.want_prefix) << msg;
  }
  EXPECT_EQ(fake_["openai"]->send_calls + fake_["openai"]->stream_calls, 0);
  // Both refusals return before the base log fields are filled, so the handler writes no line for
  // them.
  EXPECT_TRUE(logs_.Lines().empty());

  // A Validate failure that is not an APIError: 400 with its text.
  fake_["openai"]->validate_err = Error("odd request");
  auto w = Serve(Body("gpt-4o"));
  ExpectEnvelope(w, 400, "invalid_request_error", "invalid_request", "odd request");
}

TEST_F(HandlerTest, PlainAnswerReencodedWithoutProvider) {
  auto w = Serve(Body("gpt-4o"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  std::string want;
  provider::EncodeChatResponse(router::fakes::Answer("resp-openai", "hello from openai"), want);
  EXPECT_EQ(w.body(), want);
  // The router stamped Provider "openai"; it is never serialised.
  std::vector<std::string> keys;
  boost::json::value parsed = boost::json::parse(w.body());
  for (const auto& kv : parsed.as_object()) {
    keys.emplace_back(kv.key());
  }
  // Boost.JSON keeps members in the order they were parsed, so this comparison checks the order of
  // the serialised fields as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "object", "created", "model", "choices", "usage"}));
  EXPECT_EQ(w.body().back(), '\n');

  auto ok = logs_.With("proxy send ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(FieldOf(ok[0], "level"), "info");
  EXPECT_EQ(FieldOf(ok[0], "request_id"), "abc");
  EXPECT_EQ(FieldOf(ok[0], "model"), "gpt-4o");
  EXPECT_EQ(FieldOf(ok[0], "stream"), "false");
  EXPECT_EQ(FieldOf(ok[0], "user_id"), "u-1");
  EXPECT_EQ(FieldOf(ok[0], "tenant_id"), "t-1");
  EXPECT_EQ(FieldOf(ok[0], "total_tokens"), "7");
  EXPECT_TRUE(ok[0].at("latency").is_number());
  // Base fields first, in their order, then the line's own.
  std::string line = logs_.Lines().back();
  // Each key must lie further right than the one before it. A search for the names alone would not
  // notice the line's own fields moving ahead of the base fields.
  size_t last = 0;
  for (const char* key : {"\"request_id\"", "\"model\"", "\"stream\"", "\"user_id\"",
                          "\"tenant_id\"", "\"latency\"", "\"total_tokens\""}) {
    size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(HandlerTest, PlainAnswerLeavesBeforeTheLogLineAndReportsAFailedWrite) {
  {
    auto r_owner = Post(Body("gpt-4o"), {"admin"});
    auto& r = *r_owner;
    ResponseRecorder w;
    platform::http::Serve(handler_->AsHandler(), r, w);
    // handleSend flushes exactly once, after the whole body has been written, and the declared
    // length covers the final line feed too.
    EXPECT_EQ(w.flushes(), 1);
    EXPECT_EQ(w.header().Get("Content-Length"), std::to_string(w.body().size()));
    EXPECT_TRUE(logs_.With("encoding response").empty());
  }
  auto r_owner = Post(Body("gpt-4o"), {"admin"});
  auto& r = *r_owner;
  ResponseRecorder broken;
  // With the connection broken, Flush returns an error. The status and body have already been
  // handed over by then, so the handler can only log the failure.
  broken.BreakConnection();
  platform::http::Serve(handler_->AsHandler(), r, broken);
  auto enc = logs_.With("encoding response");
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(FieldOf(enc[0], "level"), "error");
  EXPECT_FALSE(FieldOf(enc[0], "error").empty());
  // The handler still goes on to its final line.
  EXPECT_EQ(logs_.With("proxy send ok").size(), 2u);
}

TEST_F(HandlerTest, StreamRelaysEventsAndEnds) {
  auto w = Serve(Body("gpt-4o", /*stream=*/true));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.header().Get("Connection"), "keep-alive");
  EXPECT_EQ(w.header().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.body(), "data: {\"from\":\"openai\"}\n\ndata: [DONE]\n\n");
  // One flush for each of the two events; the handler adds none of its own when a stream succeeds.
  EXPECT_EQ(w.flushes(), 2);
  auto ok = logs_.With("proxy stream ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(FieldOf(ok[0], "stream"), "true");
  EXPECT_TRUE(ok[0].at("latency").is_number());
}

// A refusal of the access check reaches the client as 403, streamed too:
// the stream's 200 is only sent with its first event.
TEST_F(HandlerTest, AccessRefusedPlainAndStreamed) {
  const std::string want =
      "model \"gpt-4o\" is not available for your role \u2014 allowed models for your role: "
      "[gpt-4o-mini, gpt-3.5-turbo, mistral-small]. Contact your administrator to request access.";
  // One plain and one streamed request, which is why exactly one "proxy send error" and one "proxy
  // stream error" are expected further down.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "plain");
    auto w = Serve(Body("gpt-4o", stream), {"user"});
    ExpectEnvelope(w, 403, "permission_error", "insufficient_permissions", want);
    // Neither error path flushes. For the stream, a flush would have started the 200 before the
    // 403 could be written.
    EXPECT_EQ(w.flushes(), 0);
  }
  EXPECT_EQ(fake_["openai"]->send_calls + fake_["openai"]->stream_calls, 0);
  auto send = logs_.With("proxy send error");
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(FieldOf(send[0], "level"), "error");
  EXPECT_EQ(FieldOf(send[0], "error"), want);
  auto stream = logs_.With("proxy stream error");
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(FieldOf(stream[0], "error"), want);
  EXPECT_EQ(FieldOf(stream[0], "stream"), "true");
}

// An APIError keeps its own status, type and code on both paths, while a plain Error is wrapped as
// an upstream error, hence the 502 of the last case. A 403 from the provider is also a 502 here,
// so the caller cannot take it for a refusal of their own role.
TEST_F(HandlerTest, ProviderErrorsPassThrough) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string type, code, message, retry_after;
  } cases[] = {
      {"rate limit", apierror::NewRateLimitError("OpenAI rate limit reached"), 429,
       "rate_limit_error", "rate_limit_exceeded", "OpenAI rate limit reached", "1"},
      {"time-out", apierror::NewTimeoutError("OpenAI request timed out"), 504, "api_error",
       "upstream_timeout", "OpenAI request timed out", ""},
      {"upstream 403", apierror::NewUpstreamError("OpenAI returned HTTP 403"), 502, "api_error",
       "upstream_error", "OpenAI returned HTTP 403", ""},
      {"plain error", Error("decoding response: unexpected end"), 502, "api_error",
       "upstream_error", "decoding response: unexpected end", ""},
  };
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(c.name + (stream ? " streamed" : " plain"));
      // A fresh breaker per case so that no circuit opens.
      router_ = router::New({{"openai", fake_["openai"]}}, rbac_, logs_.logger());
      handler_ = NewWithAudit(router_, nullptr, nullptr, nullptr, logs_.logger());
      fake_["openai"]->FailWith(c.err);
      auto w = Serve(Body("gpt-4o", stream));
      ExpectEnvelope(w, c.status, c.type, c.code, c.message);
      EXPECT_EQ(w.header().Get("Retry-After"), c.retry_after);
    }
  }
}

TEST_F(HandlerTest, OpenCircuitAnswersAtOnceThenProbes) {
  // Scripts every call to fail until the hook is cleared, so that the five requests below use up
  // the breaker's allowance.
  fake_["openai"]->FailWith(apierror::NewUpstreamError("calling OpenAI: connection refused"));
  for (int i = 0; i < 5; i++) {
    auto w = Serve(Body("gpt-4o"));
    EXPECT_EQ(w.code(), 502);
  }
  EXPECT_EQ(fake_["openai"]->send_calls, 5);
  // The circuit was opened by plain sends alone, yet it refuses the stream as well: the state
  // belongs to the provider, not to the kind of call.
  for (bool stream : {false, true}) {
    auto w = Serve(Body("gpt-4o", stream));
    ExpectEnvelope(w, 502, "api_error", "upstream_error",
                   "circuit breaker open for provider openai");
  }
  // Still 5, so neither of the two refused requests reached the provider.
  EXPECT_EQ(fake_["openai"]->send_calls + fake_["openai"]->stream_calls, 5);

  // Exactly the 60 s given to the breaker in SetUp, so the next request is let through as a probe.
  clock_->mono += 60s;
  // Clears the scripted failure of plain sends, so the probe succeeds and closes the circuit.
  fake_["openai"]->on_send = nullptr;
  auto w = Serve(Body("gpt-4o"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(fake_["openai"]->send_calls, 6);
  EXPECT_EQ(breaker_->Status("openai").State, "closed");
}

TEST_F(HandlerTest, PolicyFallbackOrder) {
  // Makes the policy choose "ollama" first, with "openai" as its only fallback.
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("calling OpenAI: connection refused"));
  auto w = Serve(Body("llama3"));
  EXPECT_EQ(w.code(), 200);
  // The id names the fake that answered, so it proves the fallback's answer was delivered and not
  // just that a second dispatch took place.
  EXPECT_EQ(boost::json::parse(w.body()).at("id").as_string(), "resp-openai");
  auto dispatched = logs_.With("routing request");
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(FieldOf(dispatched[0], "provider"), "ollama");
  EXPECT_EQ(FieldOf(dispatched[1], "provider"), "openai");
  // The fallback receives the model name the client sent, without translation to one of its own.
  EXPECT_EQ(fake_["openai"]->models_seen, std::vector<std::string>{"llama3"});
}

TEST_F(HandlerTest, ClaudeWithoutAnthropicServedByOpenAI) {
  auto w = Serve(Body("claude-3-haiku"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(fake_["openai"]->models_seen, std::vector<std::string>{"claude-3-haiku"});
  auto dispatched = logs_.With("routing request");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(FieldOf(dispatched[0], "provider"), "openai");
}

// Once an event has left, the 200 and the partial text cannot be taken back, and a second
// provider's answer would be appended to the first. The handler therefore closes the stream with
// an error event, wrapping the plain Error as an upstream error, while the log keeps the original
// text.
TEST_F(HandlerTest, StreamFailingMidwayDoesNotFallBack) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->events = {"data: {\"part\":1}"};
  fake_["ollama"]->stream_err = Error("reading SSE body: connection reset");
  auto w = Serve(Body("llama3", true));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  // The failure is the stream's last event, and no [DONE] follows.
  EXPECT_EQ(w.body(),
            "data: {\"part\":1}\n\n"
            "data: {\"error\":{\"type\":\"api_error\",\"message\":\"reading SSE body: connection "
            "reset\",\"code\":\"upstream_error\"}}\n\n");
  EXPECT_EQ(fake_["openai"]->stream_calls, 0);
  EXPECT_EQ(logs_.Count("provider failed mid-stream, not falling back"), 1u);
  auto err = logs_.With("proxy stream error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(FieldOf(err[0], "error"), "reading SSE body: connection reset");
}

// The failed provider wrote nothing, so the 200 was still held back and the second provider's
// first event released it. The SSE headers stay in place because the handler sees only the
// router's final outcome, which is a success.
TEST_F(HandlerTest, StreamFailingBeforeAnyEventFallsBack) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("opening stream to OpenAI: refused"));
  auto w = Serve(Body("llama3", true));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body(), "data: {\"from\":\"openai\"}\n\ndata: [DONE]\n\n");
  EXPECT_EQ(logs_.Count("proxy stream ok"), 1u);
}

// Waits until the request context is cancelled, as an upstream read does.
Task<Error> WaitForCancel(Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // A timer that never expires on its own; cancelling it is what ends the wait.
  asio::steady_timer t(ex, std::chrono::steady_clock::time_point::max());
  // The callback holds a reference to the local timer, so it has to be removed before this
  // coroutine returns.
  uint64_t h = ctx.OnCancel([&t] { t.cancel(); });
  boost::system::error_code ec;
  // Cancelling completes the wait with an error. redirect_error stores it in `ec` instead of
  // throwing, and it can be ignored because the reason is read from the context.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ctx.RemoveOnCancel(h);
  co_return Error(std::string("reading SSE body: ") + (ctx.Err() != nullptr ? ctx.Err() : "?"));
}

TEST_F(HandlerTest, ClientDisconnectMidStream) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->events = {"data: {\"part\":1}"};
  // Keeps the provider's stream open after its only event, so the cancellation arrives while the
  // handler is still waiting on it.
  fake_["ollama"]->after_events = [](Context& ctx) { return WaitForCancel(ctx); };
  auto r_owner = Post(Body("llama3", true));
  auto& r = *r_owner;
  ResponseRecorder w;
  std::exception_ptr failure;
  // The Serve helper would return only after the answer, too late to cancel, so this coroutine
  // runs the handler beside itself. Its state comes in as parameters because they live in the
  // coroutine frame, whereas captures would live only as long as the lambda object.
  platform::http::RunTask([](Handler& h, platform::http::Request& r, ResponseRecorder& w,
                             std::exception_ptr& failure) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // An exception in the spawned handler would not reach this coroutine, so it is stored and
    // checked after the run.
    asio::co_spawn(ex, h.ServeHTTP(w, r), [&failure](std::exception_ptr e) { failure = e; });
    // The client goes away once it has received the first event.
    while (w.flushes() == 0) {
      // Gives the executor a turn so that the handler can proceed; a loop without suspension would
      // hold the thread.
      co_await asio::post(ex, asio::use_awaitable);
    }
    // Wakes WaitForCancel, whose error then comes back through handleStream. That sees the
    // cancelled context and writes no error event.
    r.ctx.Cancel();
  }(*handler_, r, w, failure));
  ASSERT_FALSE(failure);
  EXPECT_EQ(w.code(), 200);
  // Nobody is left to read an error event.
  EXPECT_EQ(w.body(), "data: {\"part\":1}\n\n");
  EXPECT_EQ(fake_["openai"]->stream_calls, 0);
  auto err = logs_.With("proxy stream error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(FieldOf(err[0], "error"), "reading SSE body: context canceled");
  EXPECT_EQ(logs_.Count("proxy stream ok"), 0u);
}

// The last provider's error is the one reported: 504 from "openai", not the 502 that the failure
// of "ollama" would give. Two providers failed, but the handler logs a single outcome.
TEST_F(HandlerTest, StreamEveryProviderFailingBeforeWriting) {
  engine_->Match("ollama", {"openai"});
  fake_["ollama"]->FailWith(apierror::NewUpstreamError("opening stream to OpenAI: refused"));
  fake_["openai"]->FailWith(apierror::NewTimeoutError("upstream stream timed out"));
  auto w = Serve(Body("llama3", true));
  ExpectEnvelope(w, 504, "api_error", "upstream_timeout", "upstream stream timed out");
  EXPECT_EQ(logs_.Count("proxy stream error"), 1u);
}

TEST_F(HandlerTest, NoClaimsNoCallerFields) {
  // A bare request, without the request id and claims that Post would put in its context.
  platform::http::Request r;
  r.body = Body("gpt-4o-mini");
  auto w = Serve(r);
  EXPECT_EQ(w.code(), 200);
  auto ok = logs_.With("proxy send ok");
  ASSERT_EQ(ok.size(), 1u);
  // The request id is a base field and is logged even when empty, whereas the user and tenant
  // fields are left out entirely when there are no claims.
  EXPECT_EQ(FieldOf(ok[0], "request_id"), "");
  EXPECT_EQ(FieldOf(ok[0], "user_id"), "<absent>");
  EXPECT_EQ(FieldOf(ok[0], "tenant_id"), "<absent>");
}

}  // namespace
}  // namespace ostrane::proxy
