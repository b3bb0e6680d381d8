/*
 * Exercises the Anthropic adapter at two levels: the pure translations are compared as exact JSON
 * or field values, and Send, Stream and HealthCheck run on an event loop against a mock upstream.
 * A networked test sets the mock's reply, builds an adapter pointed at it, runs the call to
 * completion, then checks the returned error, the bytes the ResponseRecorder collected and the
 * requests the mock recorded. Recorded requests pile up across the cases of a table test, so cases
 * that look at them take the latest ones or count from a baseline.
 */
#include "internal/provider/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/provider/testing/mock_upstream.h"
#include "internal/provider/testing/run.h"
#include "platform/http/testing.h"

namespace ostrane::provider::anthropic {
namespace {

namespace pt = ostrane::provider::testing;
using namespace std::chrono_literals;
using platform::http::ResponseRecorder;

// Carries two text blocks so that a test can tell "first block only" from joining them: the
// expected content is "bonjour", with no trace of "dropped". The token counts 12 and 30 feed the
// total of 42 checked in the Send test.
constexpr const char* kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-3-5-sonnet",)"
    R"("content":[{"type":"text","text":"bonjour"},{"type":"text","text":"dropped"}],)"
    R"("stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":30}})";

// Leaves the token limit and the stream flag unset, so a body built from it shows max_tokens 4096
// and no "stream" field unless the call under test adds one.
ChatRequest Sample() {
  ChatRequest req;
  req.Model = "claude-3-5-sonnet";
  req.Messages = {{"user", "hi"}};
  return req;
}

// Runs translation and encoding together, so the table below checks the exact bytes that both
// steps produce, field order included.
std::string Encoded(const ChatRequest& req) {
  std::string out;
  EncodeAnthropicRequest(toAnthropicRequest(req), out);
  return out;
}

// Whole strings are compared, so a field that should be left out, such as an empty system text,
// fails the case if it appears.
TEST(ToAnthropicRequestTest, Translation) {
  struct Case {
    const char* name;
    ChatRequest req;
    std::string want;
  };
  // In the first case "A" and "B" are taken out from between the other turns and become "A\nB",
  // while u1, a1, u2 stay in order. The last case shows that the role match is exact: "System"
  // with a capital stays an ordinary message, and the unknown role "tool" is forwarded instead of
  // being rejected.
  const Case cases[] = {
      {"system messages joined, others keep their order",
       {.Model = "claude-3",
        .Messages = {{"system", "A"},
                     {"user", "u1"},
                     {"assistant", "a1"},
                     {"system", "B"},
                     {"user", "u2"}}},
       R"({"model":"claude-3","max_tokens":4096,"system":"A\nB","messages":[)"
       R"({"role":"user","content":"u1"},{"role":"assistant","content":"a1"},)"
       R"({"role":"user","content":"u2"}]})"},
      {"max_tokens given; sampling options and user dropped",
       {.Model = "claude-3",
        .Messages = {{"user", "u"}},
        .Temperature = 0.2,
        .MaxTokens = 50,
        .TopP = 0.9,
        .N = 2,
        .Stop = {"x"},
        .User = "someone"},
       R"({"model":"claude-3","max_tokens":50,"messages":[{"role":"user","content":"u"}]})"},
      {"roles passed through unchecked",
       {.Model = "m", .Messages = {{"tool", "t"}, {"System", "not a system role"}}},
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"tool","content":"t"},)"
       R"({"role":"System","content":"not a system role"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(c.req), c.want) << c.name;
  }
  // Translation leaves the stream flag off; a streaming body has to get "stream":true later, on
  // the Stream path, as the header test shows.
  EXPECT_FALSE(toAnthropicRequest(Sample()).Stream);
}

TEST(FromAnthropicResponseTest, Translation) {
  struct Case {
    const char* name;
    const char* json;
    std::string content;
    std::string finish;
  };
  // Position decides, not type: with a tool_use block first, the content is empty even though a
  // text block follows. The stop reason is passed on in Anthropic's own words, so "end_turn" stays
  // "end_turn", and a null one becomes an empty string.
  const Case cases[] = {
      {"first block only", kAnswer, "bonjour", "end_turn"},
      {"first block not text",
       R"({"content":[{"type":"tool_use","id":"t1","input":{}},{"type":"text","text":"x"}],)"
       R"("stop_reason":"tool_use"})",
       "", "tool_use"},
      {"no content", R"({"content":[],"stop_reason":null})", "", ""},
  };
  for (const Case& c : cases) {
    Result<anthropicResponse> decoded = DecodeAnthropicResponse(c.json);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    ChatResponse resp = fromAnthropicResponse(*decoded);
    // An answer without content blocks still gives one choice, and this check has to stop the test
    // before Choices[0] is read.
    ASSERT_EQ(resp.Choices.size(), 1u) << c.name;
    EXPECT_EQ(resp.Choices[0].Index, 0);
    EXPECT_EQ(resp.Choices[0].Message.Role, "assistant");
    EXPECT_EQ(resp.Choices[0].Message.Content, c.content) << c.name;
    EXPECT_EQ(resp.Choices[0].FinishReason, c.finish) << c.name;
  }
}

// Checks the message by prefix because the text after it can hold transport or decoder detail. The
// ASSERT leaves only this helper, so a caller carries on after a failure here; it does keep the
// null pointer from being read below.
void ExpectAPIError(const Error& err, int status, const std::string& code,
                    const std::string& message_prefix, int retry_after = 0) {
  const apierror::APIError* api = apierror::AsAPIError(err);
  ASSERT_NE(api, nullptr) << "not an APIError: " << err.message();
  EXPECT_EQ(api->HTTPStatus, status);
  EXPECT_EQ(api->Code, code);
  EXPECT_TRUE(api->Message.starts_with(message_prefix)) << api->Message;
  EXPECT_EQ(api->RetryAfterSec, retry_after);
}

// The mock and the loop are members, so they outlive the adapters that a test body creates.
class AnthropicTest : public ::testing::Test {
 protected:
  // The "/v1" belongs to the base URL because the adapter adds just "/messages" to it. An empty
  // version is passed on as it is and lets NewWithBaseURL fill in the default.
  std::shared_ptr<Adapter> Make(std::string version = "") {
    return NewWithBaseURL(up_.url() + "/v1",
                          {.APIKey = "ak-1", .Version = std::move(version), .MaxConns = 4});
  }

  pt::MockUpstream up_;
  pt::Loop loop_;
};

TEST_F(AnthropicTest, SendReturnsAnOpenAIShapedAnswer) {
  up_.SetReply(pt::Reply::JSON(200, kAnswer));
  auto a = Make();
  Context ctx;
  ChatRequest req = Sample();
  // Set so that the body check at the end proves the sampling option is dropped on the real send
  // path too, not only in the translator.
  req.Temperature = 0.5;
  Result<ChatResponse> resp = loop_.Run(a->Send(ctx, req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Usage.PromptTokens, 12);
  EXPECT_EQ(resp->Usage.CompletionTokens, 30);
  // The upstream reports no total; it is the sum 12 + 30.
  EXPECT_EQ(resp->Usage.TotalTokens, 42);
  std::string out;
  EncodeChatResponse(*resp, out);
  EXPECT_EQ(out,
            R"({"id":"msg_1","object":"chat.completion","created":0,"model":"claude-3-5-sonnet",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"bonjour"},)"
            R"("finish_reason":"end_turn"}],"usage":{"prompt_tokens":12,"completion_tokens":30,)"
            R"("total_tokens":42}})"
            "\n");
  EXPECT_EQ(
      up_.last().body,
      R"({"model":"claude-3-5-sonnet","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(AnthropicTest, HeadersOnEveryRequest) {
  struct Case {
    const char* version;
    const char* want_version;
  };
  const Case cases[] = {{"", "2023-06-01"}, {"2024-10-22", "2024-10-22"}};
  // One handler serves all three calls by looking at the body: only the streaming request contains
  // "stream":true, so Send and the health check get JSON and Stream gets an event stream that ends
  // at once.
  up_.SetHandler([](const pt::RecordedRequest& r) {
    return r.body.find("\"stream\":true") == std::string::npos
               ? pt::Reply::JSON(200, kAnswer)
               : pt::Reply::SSE({"event: message_stop", "data: {}"});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_version);
    auto a = Make(c.version);
    Context ctx;
    ChatRequest req = Sample();
    ASSERT_TRUE(loop_.Run(a->Send(ctx, req)).ok());
    ResponseRecorder w;
    ASSERT_TRUE(loop_.Run(a->Stream(ctx, req, w)).ok());
    EXPECT_FALSE(req.Stream) << "the caller's request is left alone";
    ASSERT_TRUE(loop_.Run(a->HealthCheck(ctx)).ok());

    std::vector<pt::RecordedRequest> got = up_.requests();
    // Guards the end() - 3 below, which would be invalid with fewer than three requests.
    ASSERT_GE(got.size(), 3u);
    // Keeps this case's requests: the first round has 3 and drops none, the second has 6 and drops
    // the 3 from the first.
    got.erase(got.begin(), got.end() - 3);
    // Follows the order of the calls above: Send, Stream, HealthCheck. Index 1 is therefore the
    // streaming request whose body is compared below.
    const char* targets[] = {"/v1/messages", "/v1/messages", "/v1/models"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].target, targets[i]);
      EXPECT_EQ(got[i].headers.Get("x-api-key"), "ak-1");
      EXPECT_EQ(got[i].headers.Get("anthropic-version"), c.want_version);
      EXPECT_EQ(got[i].headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(got[i].headers.Get("Accept"), "application/json");
      EXPECT_FALSE(got[i].headers.Has("Authorization"));
    }
    EXPECT_EQ(
        got[1].body,
        R"({"model":"claude-3-5-sonnet","max_tokens":4096,"messages":[{"role":"user","content":"hi"}],"stream":true})");
  }
}

TEST_F(AnthropicTest, UpstreamStatusTable) {
  struct Case {
    int upstream;
    int status;
    const char* type;
    const char* code;
    const char* message;
    int retry_after;
  };
  // 408 and 504 both end as 504, while statuses without a row of their own, such as 403, 500 and
  // 529, become 502 with the number in the message. Only 429 carries a retry hint, of 1 second.
  const Case cases[] = {
      {400, 400, "invalid_request_error", "invalid_request", "Anthropic rejected the request", 0},
      {401, 401, "authentication_error", "invalid_api_key", "Anthropic rejected the API key", 0},
      {408, 504, "api_error", "upstream_timeout", "Anthropic request timed out", 0},
      {504, 504, "api_error", "upstream_timeout", "Anthropic request timed out", 0},
      {429, 429, "rate_limit_error", "rate_limit_exceeded", "Anthropic rate limit reached", 1},
      {529, 502, "api_error", "upstream_error", "Anthropic returned HTTP 529", 0},
      {403, 502, "api_error", "upstream_error", "Anthropic returned HTTP 403", 0},
      {500, 502, "api_error", "upstream_error", "Anthropic returned HTTP 500", 0},
  };
  auto a = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    // The upstream's own "detail" text must not reach the client: the expected messages are exact
    // and do not contain it.
    up_.SetReply(pt::Reply::JSON(c.upstream, R"({"type":"error","error":{"message":"detail"}})"));
    Context ctx;
    ChatRequest req = Sample();
    Result<ChatResponse> resp = loop_.Run(a->Send(ctx, req));
    ASSERT_FALSE(resp.ok());
    const apierror::APIError* api = apierror::AsAPIError(resp.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->HTTPStatus, c.status);
    EXPECT_EQ(api->Type, c.type);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->RetryAfterSec, c.retry_after);
  }
}

TEST_F(AnthropicTest, FailuresBeforeAnAnswer) {
  struct Case {
    const char* name;
    bool stream;
    bool refused;
    pt::Reply reply;
    int status;
    const char* code;
    const char* message_prefix;
  };
  // Send and Stream word the same failure differently, so both are listed. In the "disconnect"
  // cases the upstream stays silent and the caller's context is cancelled, which is reported as a
  // 504 timeout.
  const Case cases[] = {
      {"send refused", false, true, {}, 502, "upstream_error", "calling Anthropic: "},
      {"send disconnect", false, false, pt::Reply::Hang(), 504, "upstream_timeout",
       "Anthropic request timed out"},
      {"send undecodable", false, false, pt::Reply::JSON(200, "[1,"), 502, "upstream_error",
       "decoding response: "},
      {"stream refused", true, true, {}, 502, "upstream_error", "opening stream to Anthropic: "},
      {"stream disconnect", true, false, pt::Reply::Hang(), 504, "upstream_timeout",
       "Anthropic stream timed out"},
      {"stream status", true, false, pt::Reply::JSON(529, "{}"), 502, "upstream_error",
       "Anthropic returned HTTP 529"},
  };
  // Started only to obtain a URL and then stopped, so that connecting to it is refused.
  pt::MockUpstream gone;
  std::string closed = gone.url();
  gone.Stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(c.reply);
    Context ctx;
    if (c.reply.hang) {
      // Cancelling when the request arrives, not before, makes sure the call is already waiting
      // for an answer. The hook posts the cancel to the loop that runs the call.
      up_.OnRequest([&](const pt::RecordedRequest&) { loop_.Post([&] { ctx.Cancel(); }); });
    }
    auto a = NewWithBaseURL((c.refused ? closed : up_.url()) + "/v1", {.MaxConns = 4});
    ChatRequest req = Sample();
    Error err;
    ResponseRecorder w;
    if (c.stream) {
      err = loop_.Run(a->Stream(ctx, req, w));
    } else {
      Result<ChatResponse> resp = loop_.Run(a->Send(ctx, req));
      ASSERT_FALSE(resp.ok());
      err = resp.error();
    }
    // The hook refers to this round's ctx, which is destroyed at the end of the round, so it has
    // to be removed before then.
    up_.OnRequest(nullptr);
    ExpectAPIError(err, c.status, c.code, c.message_prefix);
    // No bytes may go out before a failure of this kind, so that the caller can still answer with
    // an error status.
    EXPECT_EQ(w.body(), "");
  }
}

// Splices both arguments in without JSON escaping, so they must already be valid inside a JSON
// string.
std::string Delta(const std::string& type, const std::string& text) {
  return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":")" + type +
         R"(","text":")" + text + R"("}})";
}

std::string Chunk(const std::string& content) {
  return R"(data: {"id":"chatcmpl-anthropic","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
         content + "\"}}]}\n\n";
}

TEST_F(AnthropicTest, StreamConversion) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want_body;
    std::string want_error;  // prefix; empty: success
  };
  // The events that come before the first delta; none of them may produce a chunk.
  const std::vector<std::string> opening = {
      "event: message_start",
      R"(data: {"type":"message_start","message":{"id":"msg_1","content":[]}})",
      "",
      "event: content_block_start",
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      "",
      "event: ping",
      R"(data: {"type":"ping"})",
      "",
  };
  auto with_opening = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = opening;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // The event name holds for every data line until the next recognised event line. So in the
  // second case one event line covers five skipped payloads and "ok", and in the fourth
  // "event:message_stop" changes nothing and "b" is still relayed. The 70 KB case shows that a
  // line over the reader's limit fails the stream after "a" has gone out.
  const Case cases[] = {
      {"two deltas then message_stop",
       with_opening({"event: content_block_delta", Delta("text_delta", "Bon"), "",
                     "event: content_block_delta", Delta("text_delta", "jour <3"), "",
                     "event: content_block_stop", R"(data: {"type":"content_block_stop"})", "",
                     "event: message_delta",
                     R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})", "",
                     "event: message_stop", R"(data: {"type":"message_stop"})", "",
                     "event: content_block_delta", Delta("text_delta", "never read")}),
       Chunk("Bon") + Chunk("jour \\u003c3") + "data: [DONE]\n\n", ""},
      {"non-text and empty deltas give no chunk",
       {"event: content_block_delta", Delta("input_json_delta", "{}"), Delta("text_delta", ""),
        "data: not json", "data: {\"delta\":{\"type\":\"text_delta\",\"text\":1}}",
        Delta("text_delta", "ok"), "event: message_stop", "data: {}"},
       Chunk("ok") + "data: [DONE]\n\n",
       ""},
      {"no message_stop: success without [DONE]",
       {"event: content_block_delta", Delta("text_delta", "a")},
       Chunk("a"),
       ""},
      {"event line without the blank is not recognised",
       {"event: content_block_delta", Delta("text_delta", "a"), "event:message_stop",
        R"(data: {"type":"message_stop"})", Delta("text_delta", "b")},
       Chunk("a") + Chunk("b"),
       ""},
      {"data line without the blank is ignored",
       {"event: content_block_delta", R"(data:{"delta":{"type":"text_delta","text":"x"}})"},
       "",
       ""},
      {"a 70 KB line",
       {"event: content_block_delta", Delta("text_delta", "a"),
        Delta("text_delta", std::string(70 * 1000, 'x'))},
       Chunk("a"),
       "reading Anthropic SSE body: "},
  };
  auto a = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pt::Reply reply = pt::Reply::SSE(c.lines);
    // If the relay read past message_stop it would wait for this.
    reply.chunks.push_back({"data: late\n", 30s});
    // Cases without the end marker read the body to its end, so the delayed chunk would hold them
    // up for 30 seconds; it is taken off again for them.
    if (!c.want_body.ends_with("[DONE]\n\n")) {
      reply.chunks.pop_back();
    }
    up_.SetReply(reply);
    Context ctx;
    ChatRequest req = Sample();
    ResponseRecorder w;
    Error err = loop_.Run(a->Stream(ctx, req, w));
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.want_error)) << err.message();
      // A read failure in mid-stream is a plain error, unlike the API errors for failures before
      // the answer.
      EXPECT_EQ(apierror::AsAPIError(err), nullptr);
    }
    // Checked on failure as well: chunks relayed before the error stay in the body.
    EXPECT_EQ(w.body(), c.want_body);
  }
}

// Anthropic's error event ends the stream: what came before is relayed, the
// event itself is not, and the failure carries its message and error type.
TEST_F(AnthropicTest, StreamErrorEventEndsTheStream) {
  // The delta after the error event must not show up; the converter returns at the error's data
  // line.
  up_.SetReply(pt::Reply::SSE(
      {"event: content_block_delta", Delta("text_delta", "a"), "", "event: error",
       R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "event: content_block_delta", Delta("text_delta", "never read")}));
  auto a = Make();
  Context ctx;
  ChatRequest req = Sample();
  ResponseRecorder w;
  Error err = loop_.Run(a->Stream(ctx, req, w));
  EXPECT_EQ(w.body(), Chunk("a"));
  const apierror::APIError* api = apierror::AsAPIError(err);
  ASSERT_NE(api, nullptr) << err.message();
  EXPECT_EQ(api->Message, "Overloaded");
  // The upstream's error type ends up in Code, while Type is "api_error".
  EXPECT_EQ(api->Code, "overloaded_error");
  EXPECT_EQ(api->Type, "api_error");
}

TEST_F(AnthropicTest, StreamWriterFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool can_flush;
    std::string want;
  };
  // A chunk write is only buffered, so a broken connection surfaces at the flush that follows,
  // with the "writing SSE chunk: " prefix. The end marker is written without a flush, which is why
  // the last case expects success on the same broken connection.
  const Case cases[] = {
      {"no flush support", {"event: message_stop", "data: {}"}, false, std::string(kErrNoFlush)},
      {"broken chunk write",
       {"event: content_block_delta", Delta("text_delta", "a")},
       true,
       "writing SSE chunk: write: broken pipe"},
      // The end marker leaves with the end of the answer: a broken
      // connection shows there, not in the converter.
      {"broken connection at the end marker", {"event: message_stop", "data: {}"}, true, ""},
  };
  auto a = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(pt::Reply::SSE(c.lines));
    // The mock's count includes earlier cases, so the check below compares against this value.
    size_t before = up_.request_count();
    Context ctx;
    ChatRequest req = Sample();
    ResponseRecorder w(c.can_flush);
    if (c.can_flush) {
      w.BreakConnection();
    }
    Error err = loop_.Run(a->Stream(ctx, req, w));
    EXPECT_EQ(err.message(), c.want);
    // Holds even without flush support, because the converter tests CanFlush only once the
    // upstream has answered.
    EXPECT_EQ(up_.request_count(), before + 1) << "the upstream is asked first";
  }
}

TEST_F(AnthropicTest, HealthCheck) {
  struct Case {
    const char* name;
    pt::Reply reply;
    std::optional<std::chrono::milliseconds> deadline;  // the 5 s default when unset
    std::string want;                                   // prefix; empty: healthy
  };
  // The hanging case sets 150 ms so that the test need not wait out the default deadline. Any
  // status problem is reported with its number, while a missing answer gets the "failed" wording.
  const Case cases[] = {
      {"200 is healthy", pt::Reply::JSON(200, "{}"), std::nullopt, ""},
      {"other status", pt::Reply::JSON(500, "{}"), std::nullopt,
       "Anthropic health check returned HTTP 500"},
      {"no answer within the deadline", pt::Reply::Hang(), 150ms,
       "Anthropic health check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.SetReply(c.reply);
    openai::ClientOptions opts;
    opts.health_timeout = c.deadline;
    auto a = NewWithBaseURL(up_.url() + "/v1", {.MaxConns = 4}, opts);
    Context ctx;
    Error err = loop_.Run(a->HealthCheck(ctx));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
    }
  }
}

// Only reads back configuration and URLs; no request is sent, so the real API address is not
// contacted.
TEST(AnthropicConstructorTest, Defaults) {
  auto plain = New({.APIKey = "k"});
  EXPECT_EQ(plain->config().BaseURL, "https://api.anthropic.com/v1");
  EXPECT_EQ(plain->config().Version, "2023-06-01");
  EXPECT_EQ(plain->config().TimeoutSeconds, 30);
  EXPECT_EQ(plain->messagesURL(), "https://api.anthropic.com/v1/messages");

  // Both addresses are given to show which one wins: the test URL is used for requests, while the
  // explicit version and the 5 second timeout are kept instead of the defaults.
  auto test = NewWithBaseURL(
      "http://127.0.0.1:1/v1",
      {.BaseURL = "https://example.invalid/v1", .Version = "v", .TimeoutSeconds = 5});
  EXPECT_EQ(test->baseURL(), "http://127.0.0.1:1/v1");
  EXPECT_EQ(test->messagesURL(), "http://127.0.0.1:1/v1/messages");
  EXPECT_EQ(test->config().Version, "v");
  EXPECT_EQ(test->config().TimeoutSeconds, 5);
}

}  // namespace
}  // namespace ostrane::provider::anthropic
