/*
 * Tests the OpenAI-compatible adapter, with the Mistral and Ollama factories built on it, through
 * real HTTP exchanges with a mock upstream. Each call returns a task, which a loop runs to its end
 * before the test looks at the result, the recorded requests and the client's recorded output. The
 * tests separate three kinds of failure: API errors with a status for the client, plain errors
 * from the relay and the health check, and internal errors raised before anything is sent. Timing
 * cases rely on large gaps between the limit and the mock's delay.
 */
#include "internal/provider/openai/openai.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/provider/mistral/mistral.h"
#include "internal/provider/ollama/ollama.h"
#include "internal/provider/testing/mock_upstream.h"
#include "internal/provider/testing/run.h"
#include "platform/http/testing.h"

namespace ostrane::provider::openai {
namespace {

namespace pt = ostrane::provider::testing;
using namespace std::chrono_literals;
using platform::http::ResponseRecorder;

// Leaves out "created" and gives null for logprobs and finish_reason, so that the decoder has to
// cope with both absent and null fields.
constexpr const char* kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o-mini-2024",)"
    R"("system_fingerprint":"fp_1","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"hello"},"logprobs":null,"finish_reason":null}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

ChatRequest Sample() {
  ChatRequest req;
  req.Model = "gpt-4o-mini";
  req.Messages = {{"user", "hi"}};
  return req;
}

// ASSERT_NE leaves only this helper, not the test that called it. It keeps the lines below from
// following a null pointer when the error is a plain one.
void ExpectAPIError(const Error& err, int status, const std::string& type, const std::string& code,
                    const std::string& message, int retry_after = 0) {
  const apierror::APIError* api = apierror::AsAPIError(err);
  ASSERT_NE(api, nullptr) << "not an APIError: " << err.message();
  EXPECT_EQ(api->HTTPStatus, status);
  EXPECT_EQ(api->Type, type);
  EXPECT_EQ(api->Code, code);
  EXPECT_EQ(api->Message, message);
  EXPECT_EQ(api->RetryAfterSec, retry_after);
}

// The URL of a port on which nothing listens.
std::string ClosedURL() {
  // Starting a server first yields a real port number; once it has stopped, a connection to that
  // port is refused instead of hanging.
  pt::MockUpstream gone;
  std::string url = gone.url();
  gone.Stop();
  return url;
}

class OpenAITest : public ::testing::Test {
 protected:
  // Leaves TimeoutSeconds at 0, so the configured limit is the 30 s default unless opts brings a
  // shorter one.
  std::shared_ptr<Adapter> Make(const ClientOptions& opts = {}) {
    return New({.APIKey = "sk-test", .BaseURL = up_.url() + "/v1", .MaxConns = 4}, opts);
  }

  // Takes the request by value, so a test can pass a temporary; the task refers to this copy and
  // is finished before it goes away.
  Result<ChatResponse> Send(Adapter& a, ChatRequest req) {
    Context ctx;
    return loop_.Run(a.Send(ctx, req));
  }

  pt::MockUpstream up_;
  pt::Loop loop_;
};

TEST_F(OpenAITest, SendForwardsTheRequestAndReturnsTheAnswerAsDecoded) {
  // A second JSON value follows the answer, and the call must still succeed with the first one.
  up_.SetReply(pt::Reply::JSON(200, std::string(kAnswer) + "\n{\"trailing\":true}"));
  auto a = Make();
  ChatRequest req = Sample();
  // An explicit 0 differs from an unset temperature: it must appear in the body as
  // "temperature":0.
  req.Temperature = 0;
  Result<ChatResponse> resp = Send(*a, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->ID, "chatcmpl-1");
  EXPECT_EQ(resp->Model, "gpt-4o-mini-2024");
  // The answer has no "created", and the adapter must not put the current time in its place.
  EXPECT_EQ(resp->Created, 0);
  ASSERT_EQ(resp->Choices.size(), 1u);
  EXPECT_EQ(resp->Choices[0].Message.Content, "hello");
  // A null finish_reason is read as an empty string.
  EXPECT_EQ(resp->Choices[0].FinishReason, "");
  EXPECT_EQ(resp->Usage.TotalTokens, 5);
  // The adapter returns the answer as decoded and does not fill in the provider's name itself.
  EXPECT_EQ(resp->Provider, "");

  pt::RecordedRequest got = up_.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(
      got.body,
      R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}],"temperature":0})");

  // Without a temperature none is sent.
  ASSERT_TRUE(Send(*a, Sample()).ok());
  EXPECT_EQ(up_.last().body,
            R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(OpenAITest, UndecodableAnswerIsAnUpstreamError) {
  // The status is 200, so only the decoding can fail. The result is a 502, because the fault lies
  // with the upstream's answer and not with the client's request.
  up_.SetReply(pt::Reply::JSON(200, "<html>oops</html>"));
  auto a = Make();
  Result<ChatResponse> resp = Send(*a, Sample());
  ASSERT_FALSE(resp.ok());
  ExpectAPIError(resp.error(), 502, "api_error", "upstream_error",
                 "decoding response: invalid character '<' at offset 0");
}

TEST_F(OpenAITest, UpstreamStatusTable) {
  struct Case {
    int upstream;
    int status;
    const char* type;
    const char* code;
    const char* message;
    int retry_after;
  };
  // Only 400, 401 and 429 reach the client with their own status. 408 and 504 both become 504, and
  // the remaining ones become 502, so that a 403 or 404 from the upstream does not look like a
  // problem with the client's own request.
  const Case cases[] = {
      {400, 400, "invalid_request_error", "invalid_request", "OpenAI rejected the request", 0},
      {401, 401, "authentication_error", "invalid_api_key", "upstream rejected the API key", 0},
      {408, 504, "api_error", "upstream_timeout", "OpenAI request timed out", 0},
      {504, 504, "api_error", "upstream_timeout", "OpenAI request timed out", 0},
      {429, 429, "rate_limit_error", "rate_limit_exceeded", "OpenAI rate limit reached", 1},
      {403, 502, "api_error", "upstream_error", "OpenAI returned HTTP 403", 0},
      {404, 502, "api_error", "upstream_error", "OpenAI returned HTTP 404", 0},
      {500, 502, "api_error", "upstream_error", "OpenAI returned HTTP 500", 0},
      {503, 502, "api_error", "upstream_error", "OpenAI returned HTTP 503", 0},
  };
  auto a = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    // The upstream's own error text is never passed on.
    up_.SetReply(pt::Reply::JSON(c.upstream, R"({"error":{"message":"upstream detail"}})"));
    Result<ChatResponse> resp = Send(*a, Sample());
    ASSERT_FALSE(resp.ok());
    ExpectAPIError(resp.error(), c.status, c.type, c.code, c.message, c.retry_after);
  }
}

TEST_F(OpenAITest, TransportFailures) {
  struct Case {
    const char* name;
    pt::Reply reply;
    ClientOptions opts;
    bool refused = false;
    bool cancel_on_request = false;             // the client goes away
    std::chrono::milliseconds ctx_deadline{0};  // the request's own deadline
    int status;
    std::string message_prefix;
  };
  ClientOptions short_headers;
  // Only the wait for the response head is limited here; the overall limit keeps its default.
  short_headers.transport = StandardTransport(4);
  short_headers.transport->response_header_timeout = 100ms;
  ClientOptions short_overall;
  short_overall.timeout = 150ms;
  // Long enough for the head to arrive on a loaded machine.
  ClientOptions body_overall;
  body_overall.timeout = 500ms;
  // The head arrives in time, the body does not.
  pt::Reply slow_body;
  // The first piece is sent at once and brings the head with it. The rest waits 30 s, far beyond
  // the 500 ms limit, so that the time runs out while the body is being read.
  slow_body.chunks = {{R"({"id":)", 0ms}, {R"("late"})", 30s}};

  // What decides the status is who ended the call. If the request's own context ended, by a
  // disconnect or its deadline, the answer is a 504 with a fixed text. If the connection or one of
  // the client's own limits failed, it is a 502, even though some of those are time limits too. A
  // limit that strikes after the head has arrived is reported as a decoding failure.
  const Case cases[] = {
      {"connection refused", {}, {}, true, false, 0ms, 502, "calling OpenAI: "},
      {"response header limit", pt::Reply::Hang(), short_headers, false, false, 0ms, 502,
       "calling OpenAI: "},
      {"client time limit", pt::Reply::Hang(), short_overall, false, false, 0ms, 502,
       "calling OpenAI: "},
      {"client time limit while reading the body", slow_body, body_overall, false, false, 0ms, 502,
       "decoding response: "},
      {"client disconnect",
       pt::Reply::Hang(),
       {},
       false,
       true,
       0ms,
       504,
       "upstream request timed out"},
      {"request deadline",
       pt::Reply::Hang(),
       {},
       false,
       false,
       150ms,
       504,
       "upstream request timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(c.reply);
    Context ctx;
    if (c.cancel_on_request) {
      // Fires once the upstream has the request, so the cancellation hits a call in flight and not
      // one still to be started. The cancel itself is posted to the loop that runs the call.
      up_.OnRequest([&](const pt::RecordedRequest&) { loop_.Post([&] { ctx.Cancel(); }); });
    }
    // A count of 0 marks a case without a deadline of its own.
    if (c.ctx_deadline.count() > 0) {
      ctx.SetDeadline(Context::Clock::now() + c.ctx_deadline);
    }
    std::string base = c.refused ? ClosedURL() : up_.url();
    auto a = New({.BaseURL = base + "/v1", .MaxConns = 4}, c.opts);
    ChatRequest req = Sample();
    Result<ChatResponse> resp = loop_.Run(a->Send(ctx, req));
    // The hook holds a reference to this round's ctx. It is removed before the first ASSERT, which
    // could leave the function and destroy ctx.
    up_.OnRequest(nullptr);
    ASSERT_FALSE(resp.ok());
    const apierror::APIError* api = apierror::AsAPIError(resp.error());
    ASSERT_NE(api, nullptr) << resp.error().message();
    EXPECT_EQ(api->HTTPStatus, c.status);
    EXPECT_EQ(api->Code, c.status == 504 ? "upstream_timeout" : "upstream_error");
    EXPECT_TRUE(api->Message.starts_with(c.message_prefix)) << api->Message;
    // The 502 messages must go on after the prefix with the cause; the 504 texts are complete as
    // they are.
    if (c.status == 502) {
      EXPECT_GT(api->Message.size(), c.message_prefix.size()) << "no transport text";
    }
  }
}

// Moves on by one character after each match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(OpenAIHeadersTest, OnEveryRequest) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Adapter>(const std::string& base)> make;
    const char* authorization;  // as written on the wire
  };
  // The three factories return the same adapter type, so one loop can check them all. Ollama's
  // configuration has no key, which leaves "Bearer " with nothing after it.
  const Case cases[] = {
      {"openai", [](const std::string& b) { return New({.APIKey = "sk-1", .BaseURL = b}); },
       "Bearer sk-1"},
      {"mistral",
       [](const std::string& b) { return mistral::New({.APIKey = "mk-2", .BaseURL = b}); },
       "Bearer mk-2"},
      {"ollama sends the bare prefix",
       [](const std::string& b) { return ollama::New({.BaseURL = b}); }, "Bearer "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw bytes are kept because the bare "Bearer " ends in a space, which a parsed header
    // value may have lost.
    pt::MockUpstream up({.capture_raw = true});
    // The reply has to suit the call: Send decodes JSON, while Stream relays lines. The body tells
    // them apart, as only a streaming request contains "stream":true.
    up.SetHandler([](const pt::RecordedRequest& r) {
      return r.body.find("\"stream\":true") == std::string::npos ? pt::Reply::JSON(200, kAnswer)
                                                                 : pt::Reply::SSE({"data: [DONE]"});
    });
    pt::Loop loop;
    auto a = c.make(up.url() + "/v1");
    Context ctx;
    ChatRequest req = Sample();
    // Send goes first because Stream marks the shared request, and a Send after it would ask the
    // upstream for a stream.
    ASSERT_TRUE(loop.Run(a->Send(ctx, req)).ok());
    ResponseRecorder w;
    ASSERT_TRUE(loop.Run(a->Stream(ctx, req, w)).ok());
    EXPECT_TRUE(req.Stream) << "Stream marks the caller's request";
    ASSERT_TRUE(loop.Run(a->HealthCheck(ctx)).ok());

    std::vector<pt::RecordedRequest> got = up.requests();
    ASSERT_EQ(got.size(), 3u);
    // In the order of the calls; the health check asks for the model list next to the chat path.
    const char* targets[] = {"/v1/chat/completions", "/v1/chat/completions", "/v1/models"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].target, targets[i]);
      EXPECT_EQ(got[i].headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got[i].headers.Get("Accept"), "application/json");
    }
    EXPECT_EQ(got[2].method, "GET");
    EXPECT_NE(got[1].body.find("\"stream\":true"), std::string::npos) << got[1].body;
    // The line breaks on both sides pin the whole header line, so that extra text after the key,
    // or a missing trailing space, would not match.
    std::string line = std::string("\r\nAuthorization: ") + c.authorization + "\r\n";
    // The capture spans the whole exchange, so three matches stand for one header line in each of
    // the three requests.
    EXPECT_EQ(Count(up.raw(), line), 3u) << up.raw();
  }
}

TEST(OpenAIConstructorTest, Defaults) {
  struct Case {
    const char* name;
    std::shared_ptr<Adapter> adapter;
    Config want;
  };
  const Case cases[] = {
      {"openai empty", New({}), {"", "https://api.openai.com/v1", 30, 0}},
      {"openai set", New({"k", "http://h/v1", 7, 3}), {"k", "http://h/v1", 7, 3}},
      {"mistral empty", mistral::New({}), {"", "https://api.mistral.ai/v1", 30, 0}},
      {"mistral set", mistral::New({"k", "http://m/v1", 9, 2}), {"k", "http://m/v1", 9, 2}},
      {"ollama empty", ollama::New({}), {"", "http://localhost:11434/v1", 120, 0}},
      {"ollama set", ollama::New({"http://o:1/v1", 5, 10}), {"", "http://o:1/v1", 5, 10}},
  };
  for (const Case& c : cases) {
    // Compares the configuration kept by the adapter, which shows the defaults after they were
    // filled in: an empty Ollama section gives 120 s, the other two 30 s.
    const Config& got = c.adapter->config();
    EXPECT_EQ(got.APIKey, c.want.APIKey) << c.name;
    EXPECT_EQ(got.BaseURL, c.want.BaseURL) << c.name;
    EXPECT_EQ(got.TimeoutSeconds, c.want.TimeoutSeconds) << c.name;
    EXPECT_EQ(got.MaxConns, c.want.MaxConns) << c.name;
  }
}

TEST_F(OpenAITest, StreamRelaysTheUpstreamLines) {
  struct Case {
    const char* name;
    pt::Reply reply;
    std::string want_body;
    std::string want_error;  // prefix; empty: success
  };
  pt::Reply done_then_stall = pt::Reply::SSE({"data: {\"a\":1}", "data: [DONE]"});
  // If the relay read past [DONE] it would wait for this.
  done_then_stall.chunks.push_back({"data: late\n", 30s});
  // The expected text follows from one rule: each non-empty line, comments and "event:" lines
  // included, is written with "\n\n" after it, and blank lines are dropped. So "data: 1\r" becomes
  // "data: 1\n\n", and a line of only "\r" vanishes. The long line is 6 + 70000 bytes, more than
  // the relay accepts. It ends in an error, but the event before it has already gone out.
  const Case cases[] = {
      {"events, comments and blank separators",
       pt::Reply::SSE({"event: delta", "data: {\"a\":1}", "", ": keep-alive", "data: [DONE]", ""}),
       "event: delta\n\ndata: {\"a\":1}\n\n: keep-alive\n\ndata: [DONE]\n\n", ""},
      {"carriage returns dropped", pt::Reply::SSE({"data: 1\r", "\r", "data: [DONE]\r"}),
       "data: 1\n\ndata: [DONE]\n\n", ""},
      {"lines after [DONE] are not read", done_then_stall, "data: {\"a\":1}\n\ndata: [DONE]\n\n",
       ""},
      {"upstream closes without [DONE]", pt::Reply::SSE({"data: 1", "data: 2"}),
       "data: 1\n\ndata: 2\n\n", ""},
      {"a 70 KB line", pt::Reply::SSE({"data: 1", "data: " + std::string(70 * 1000, 'x')}),
       "data: 1\n\n", "reading SSE body: "},
  };
  // One adapter serves all the cases. What one case leaves unread, such as the late line after
  // [DONE], must not turn up in the answer of the next.
  auto a = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(c.reply);
    Context ctx;
    ChatRequest req = Sample();
    ResponseRecorder w;
    Error err = loop_.Run(a->Stream(ctx, req, w));
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.want_error)) << err.message();
      // Part of the answer may already be with the client at this point, so no HTTP status is
      // attached to the error.
      EXPECT_EQ(apierror::AsAPIError(err), nullptr) << "relay failures are plain errors";
    }
    EXPECT_EQ(w.body(), c.want_body);
  }
}

TEST_F(OpenAITest, StreamWithoutFlushFailsAfterTheUpstreamAnswered) {
  up_.SetReply(pt::Reply::SSE({"data: 1", "data: [DONE]"}));
  auto a = Make();
  Context ctx;
  ChatRequest req = Sample();
  // A writer that cannot flush cannot pass events on as they arrive, so the stream is refused
  // instead of being held back.
  ResponseRecorder w(/*can_flush=*/false);
  Error err = loop_.Run(a->Stream(ctx, req, w));
  EXPECT_EQ(err.message(), kErrNoFlush);
  EXPECT_EQ(apierror::AsAPIError(err), nullptr);
  // The request was sent all the same: the missing flush is noticed only once the upstream has
  // answered, and before the first line is written.
  EXPECT_EQ(up_.request_count(), 1u);
  EXPECT_EQ(w.body(), "");
}

TEST_F(OpenAITest, StreamFailuresBeforeTheAnswer) {
  struct Case {
    const char* name;
    pt::Reply reply;
    bool refused = false;
    bool cancel_on_request = false;
    int status;
    std::string message_prefix;
  };
  // The positional flags are refused and cancel_on_request. All three failures happen before the
  // relay starts, so each still has a status of its own: 429 from the status table, 502 for the
  // connection, 504 for the client that left.
  const Case cases[] = {
      {"upstream status", pt::Reply::JSON(429, "{}"), false, false, 429,
       "OpenAI rate limit reached"},
      {"connection refused", {}, true, false, 502, "opening stream to OpenAI: "},
      {"client disconnect", pt::Reply::Hang(), false, true, 504, "upstream stream timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(c.reply);
    Context ctx;
    if (c.cancel_on_request) {
      up_.OnRequest([&](const pt::RecordedRequest&) { loop_.Post([&] { ctx.Cancel(); }); });
    }
    // The refused case needs its own base URL, so a new adapter is built in each round.
    auto a = New({.BaseURL = (c.refused ? ClosedURL() : up_.url()) + "/v1", .MaxConns = 4});
    ChatRequest req = Sample();
    ResponseRecorder w;
    Error err = loop_.Run(a->Stream(ctx, req, w));
    // Removed before the assertions, since the hook refers to the ctx of this round.
    up_.OnRequest(nullptr);
    const apierror::APIError* api = apierror::AsAPIError(err);
    ASSERT_NE(api, nullptr) << err.message();
    EXPECT_EQ(api->HTTPStatus, c.status);
    EXPECT_TRUE(api->Message.starts_with(c.message_prefix)) << api->Message;
    EXPECT_EQ(w.body(), "");
    // Neither a byte nor a flush may have gone out, so that the caller can still answer with an
    // ordinary error response.
    EXPECT_EQ(w.flushes(), 0);
  }
}

TEST_F(OpenAITest, StreamingClientHasNoOverallLimit) {
  pt::Reply slow = pt::Reply::SSE({"data: 1"});
  // The last line comes 400 ms after the first, four times the 100 ms limit set below. If that
  // limit covered streams, the relay would break off before [DONE].
  slow.chunks.push_back({"data: [DONE]\n", 400ms});
  up_.SetReply(slow);
  ClientOptions opts;
  opts.timeout = 100ms;  // applies to Send and HealthCheck only
  auto a = Make(opts);
  Context ctx;
  ChatRequest req = Sample();
  ResponseRecorder w;
  Error err = loop_.Run(a->Stream(ctx, req, w));
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(w.body(), "data: 1\n\ndata: [DONE]\n\n");
}

TEST_F(OpenAITest, HealthCheck) {
  struct Case {
    const char* name;
    pt::Reply reply;
    std::optional<std::chrono::milliseconds> deadline;  // the 5 s default when unset
    std::string want;                                   // prefix; empty: healthy
  };
  // Any answer other than the 200 shown here is reported by its number, and no answer at all by
  // the transport's text. The hanging upstream gets a limit of 150 ms, which keeps the test from
  // waiting for the default.
  const Case cases[] = {
      {"200 is healthy", pt::Reply::JSON(200, R"({"data":[]})"), std::nullopt, ""},
      {"other status", pt::Reply::JSON(503, "{}"), std::nullopt,
       "OpenAI health check returned HTTP 503"},
      {"no answer within the deadline", pt::Reply::Hang(), 150ms, "OpenAI health check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(c.reply);
    ClientOptions opts;
    // An unset value leaves the adapter's default in force, so only the hanging case is shortened.
    opts.health_timeout = c.deadline;
    auto a = Make(opts);
    Context ctx;
    Error err = loop_.Run(a->HealthCheck(ctx));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
      // The health check returns plain errors, without a status meant for an API client.
      EXPECT_EQ(apierror::AsAPIError(err), nullptr);
    }
  }
  Context ctx;
  // Tests the refused connection apart from the table, because it needs a base URL other than the
  // fixture's.
  auto refused = New({.BaseURL = ClosedURL() + "/v1"});
  EXPECT_TRUE(
      loop_.Run(refused->HealthCheck(ctx)).message().starts_with("OpenAI health check failed: "));
}

TEST(OpenAIReuseTest, SequentialRequestsReuseOneConnection) {
  // Providers stream token by token: the end of the chunked body comes in a
  // later write than "data: [DONE]".
  pt::Reply stream = pt::Reply::SSE({"data: {\"a\":1}", "data: {\"a\":2}", "data: [DONE]"});
  // The empty piece delays the end of the body by 20 ms after [DONE]. The connection can be used
  // again only when that end has been read, so a client that dropped it at [DONE] would open a new
  // one for each request.
  stream.chunks.push_back({"", 20ms});
  struct Case {
    const char* name;
    pt::Reply reply;
    bool stream;
  };
  const Case cases[] = {
      {"plain", pt::Reply::JSON(200, kAnswer), false},
      {"stream ending after [DONE]", stream, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new upstream and adapter for each case let the counts below start from zero.
    pt::MockUpstream up;
    pt::Loop loop;
    up.SetReply(c.reply);
    auto a = New({.APIKey = "sk-test", .BaseURL = up.url() + "/v1", .MaxConns = 4});
    // The requests run one after the other, so each can find the connection of the one before in
    // the pool.
    for (int i = 0; i < 5; ++i) {
      Context ctx;
      ChatRequest req = Sample();
      if (c.stream) {
        ResponseRecorder w;
        Error err = loop.Run(a->Stream(ctx, req, w));
        ASSERT_TRUE(err.ok()) << err.message();
        EXPECT_TRUE(w.body().ends_with("data: [DONE]\n\n"));
      } else {
        ASSERT_TRUE(loop.Run(a->Send(ctx, req)).ok());
      }
    }
    EXPECT_EQ(up.request_count(), 5u);
    // The upstream's count and the transport's own must agree: five requests over one connection,
    // which is idle in the pool again at the end.
    EXPECT_EQ(up.connections(), 1);
    EXPECT_EQ(a->transport()->ConnectionsOpened(), 1);
    EXPECT_EQ(a->transport()->IdleConnections(), 1);
  }
}

TEST(OpenAITLSTest, TrustsOnlyTheConfiguredCA) {
  pt::MockUpstream up({.tls = true});
  up.SetReply(pt::Reply::JSON(200, kAnswer));
  pt::Loop loop;
  ClientOptions trusting;
  // An own transport is needed here, because the CA file is a setting of the transport.
  trusting.transport = StandardTransport(4);
  trusting.transport->ca_file = pt::MockUpstream::ca_file();
  struct Case {
    const char* name;
    ClientOptions opts;
    bool ok;
  };
  // The second case has no CA file, so the mock's certificate cannot be verified and the call has
  // to fail.
  const Case cases[] = {{"test CA trusted", trusting, true}, {"unknown CA", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = New({.BaseURL = up.url() + "/v1", .MaxConns = 4}, c.opts);
    Context ctx;
    ChatRequest req = Sample();
    Result<ChatResponse> resp = loop.Run(a->Send(ctx, req));
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->ID, "chatcmpl-1");
      continue;
    }
    ASSERT_FALSE(resp.ok());
    const apierror::APIError* api = apierror::AsAPIError(resp.error());
    ASSERT_NE(api, nullptr);
    // A failed handshake counts as a connection failure, so it gives the same 502 and prefix as a
    // refused connection.
    EXPECT_EQ(api->HTTPStatus, 502);
    EXPECT_TRUE(api->Message.starts_with("calling OpenAI: ")) << api->Message;
  }
  // Only the trusted case got through. In the other the handshake failed before the request was
  // sent, so the upstream never saw it or its headers.
  EXPECT_EQ(up.request_count(), 1u);
}

TEST(EncodeForUpstreamTest, NonFiniteNumbersCannotBeSent) {
  ChatRequest req = Sample();
  // JSON has no way to write NaN, so the encoding fails and Send returns before a connection is
  // needed.
  req.TopP = std::numeric_limits<double>::quiet_NaN();
  pt::MockUpstream up;
  pt::Loop loop;
  auto a = New({.BaseURL = up.url() + "/v1"});
  Context ctx;
  Result<ChatResponse> resp = loop.Run(a->Send(ctx, req));
  ASSERT_FALSE(resp.ok());
  // The value comes from inside the gateway, so this is a 500 and not one of the 502s used for
  // upstream failures.
  ExpectAPIError(resp.error(), 500, "api_error", "internal_error",
                 "marshaling request: json: unsupported value: NaN");
  EXPECT_EQ(up.request_count(), 0u);
}

// A base URL that does not parse fails while the request is built (500),
// not as a provider failure.
TEST(BuildRequestTest, AnUnparsableBaseURLIsAnInternalError) {
  pt::Loop loop;
  // The first URL opens an IPv6 bracket without closing it; the second has a word where the port
  // number belongs. Both pass the constructor, which only joins strings, and fail at the URL check
  // in Send.
  for (const char* base : {"http://[::1/v1", "http://127.0.0.1:port/v1"}) {
    SCOPED_TRACE(base);
    auto a = New({.BaseURL = base});
    Context ctx;
    ChatRequest req = Sample();
    Result<ChatResponse> resp = loop.Run(a->Send(ctx, req));
    ASSERT_FALSE(resp.ok());
    const apierror::APIError* api = apierror::AsAPIError(resp.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->HTTPStatus, 500);
    // The prefix runs up to the opening quote, which shows that the message goes on to cite the
    // text that did not parse.
    EXPECT_TRUE(api->Message.starts_with("building request: parse \"")) << api->Message;
  }
}

}  // namespace
}  // namespace ostrane::provider::openai
