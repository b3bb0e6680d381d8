/*
 * Runs the Azure adapter against a mock upstream and checks the URLs, headers and bodies it sends
 * and the errors it returns. The URL tests need no server, as chatURL only joins strings. The
 * others share a fixture that holds the mock and the loop on which each returned task is run to
 * its end. Failures are provoked by a fixed reply status, by a port where nothing listens, or by
 * cancelling the context while the upstream hangs.
 */
#include "internal/provider/azure/azure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/provider/testing/mock_upstream.h"
#include "internal/provider/testing/run.h"
#include "platform/http/testing.h"

namespace ostrane::provider::azure {
namespace {

namespace pt = ostrane::provider::testing;
using platform::http::ResponseRecorder;

// Includes prompt_filter_results, a field Azure adds to the OpenAI format, so a successful Send
// shows that the extra field does not break decoding.
constexpr const char* kAnswer =
    R"({"id":"chatcmpl-az","object":"chat.completion","created":1700000000,)"
    R"("model":"gpt-4o-2024-05-13","prompt_filter_results":[],"choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"salut"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

ChatRequest Sample() {
  ChatRequest req;
  req.Model = "gpt-4o";
  req.Messages = {{"user", "hi"}};
  return req;
}

TEST(AzureURLTest, ChatURL) {
  struct Case {
    const char* name;
    std::shared_ptr<Adapter> adapter;
    const char* want;
  };
  const Case cases[] = {
      {"default API version", New({.ResourceName = "acme", .DeploymentID = "gpt4o-prod"}),
       "https://acme.openai.azure.com/openai/deployments/gpt4o-prod/chat/completions"
       "?api-version=2024-02-01"},
      {"given API version",
       New({.ResourceName = "acme", .DeploymentID = "d", .APIVersion = "2024-06-01"}),
       "https://acme.openai.azure.com/openai/deployments/d/chat/"
       "completions?api-version=2024-06-01"},
      {"base URL replaces the resource endpoint",
       NewWithBaseURL("http://127.0.0.1:9", {.ResourceName = "acme", .DeploymentID = "d"}),
       "http://127.0.0.1:9/openai/deployments/d/chat/completions?api-version=2024-02-01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.adapter->chatURL(), c.want) << c.name;
  }
  // An unset TimeoutSeconds is 0, which the factory replaces, so the stored configuration shows
  // 30.
  EXPECT_EQ(New({}).get()->config().TimeoutSeconds, 30);
}

class AzureTest : public ::testing::Test {
 protected:
  std::shared_ptr<Adapter> Make(const std::string& base) {
    return NewWithBaseURL(
        base, {.APIKey = "az-key", .ResourceName = "acme", .DeploymentID = "dep", .MaxConns = 4});
  }

  pt::MockUpstream up_;
  pt::Loop loop_;
};

TEST_F(AzureTest, RequestsCarryTheKeyHeaderAndTheWholeBody) {
  // One handler serves all three calls: a body with "stream":true gets an SSE answer, while the
  // plain chat request and the health check, which has no body, get the JSON one.
  up_.SetHandler([](const pt::RecordedRequest& r) {
    return r.body.find("\"stream\":true") == std::string::npos
               ? pt::Reply::JSON(200, kAnswer)
               : pt::Reply::SSE({"data: {\"x\":1}", "", "data: [DONE]"});
  });
  auto a = Make(up_.url());
  Context ctx;
  ChatRequest req = Sample();
  // Send has to come before Stream here, because Stream leaves req.Stream set and a later Send of
  // the same request would encode it too.
  Result<ChatResponse> resp = loop_.Run(a->Send(ctx, req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Model, "gpt-4o-2024-05-13");
  EXPECT_EQ(resp->Created, 1700000000);
  ResponseRecorder w;
  ASSERT_TRUE(loop_.Run(a->Stream(ctx, req, w)).ok());
  EXPECT_TRUE(req.Stream);
  // The blank upstream line is not relayed as an event of its own; the relay writes the "\n\n"
  // after each non-empty line itself.
  EXPECT_EQ(w.body(), "data: {\"x\":1}\n\ndata: [DONE]\n\n");
  ASSERT_TRUE(loop_.Run(a->HealthCheck(ctx)).ok());

  std::vector<pt::RecordedRequest> got = up_.requests();
  ASSERT_EQ(got.size(), 3u);
  const char* chat = "/openai/deployments/dep/chat/completions?api-version=2024-02-01";
  // In the order of the calls: Send, Stream, HealthCheck. The health check's path does not name
  // the deployment.
  const char* targets[] = {chat, chat, "/openai/deployments?api-version=2024-02-01"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].target, targets[i]);
    EXPECT_EQ(got[i].headers.Get("api-key"), "az-key");
    EXPECT_FALSE(got[i].headers.Has("Authorization"));
    EXPECT_EQ(got[i].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(got[i].headers.Get("Accept"), "application/json");
  }
  // The exact text matters: fields that were not set, and "stream" when false, are left out
  // instead of being sent as null or false.
  EXPECT_EQ(got[0].body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(got[1].body,
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_EQ(got[2].method, "GET");
}

TEST_F(AzureTest, UpstreamStatusTable) {
  struct Case {
    int upstream;
    int status;
    const char* type;
    const char* code;
    const char* message;
    int retry_after;
  };
  // The first number is what Azure answers, the second what the gateway's client sees. 400, 401
  // and 429 keep their status, 408 and 504 both become 504, and the other two become 502. Only the
  // rate limit suggests a retry delay, of 1 second.
  const Case cases[] = {
      {400, 400, "invalid_request_error", "invalid_request", "Azure OpenAI rejected the request",
       0},
      {401, 401, "authentication_error", "invalid_api_key", "Azure OpenAI rejected the API key", 0},
      {408, 504, "api_error", "upstream_timeout", "Azure OpenAI request timed out", 0},
      {504, 504, "api_error", "upstream_timeout", "Azure OpenAI request timed out", 0},
      {429, 429, "rate_limit_error", "rate_limit_exceeded", "Azure OpenAI rate limit reached", 1},
      {404, 502, "api_error", "upstream_error", "Azure OpenAI returned HTTP 404", 0},
      {500, 502, "api_error", "upstream_error", "Azure OpenAI returned HTTP 500", 0},
  };
  auto a = Make(up_.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    // The body names an error code of Azure's, yet the expected messages depend on the status
    // alone.
    up_.SetReply(pt::Reply::JSON(c.upstream, R"({"error":{"code":"DeploymentNotFound"}})"));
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

TEST_F(AzureTest, FailuresBeforeAnAnswer) {
  struct Case {
    const char* name;
    bool stream;
    bool refused;
    int status;
    const char* message_prefix;
  };
  // A connection that cannot be opened is a 502 with the transport's text after the prefix. A
  // context cancelled while waiting is a 504 with a fixed text.
  const Case cases[] = {
      {"send refused", false, true, 502, "calling Azure OpenAI: "},
      {"send disconnect", false, false, 504, "Azure OpenAI request timed out"},
      {"stream refused", true, true, 502, "opening stream to Azure OpenAI: "},
      {"stream disconnect", true, false, 504, "Azure OpenAI stream timed out"},
  };
  // Starting and stopping a server gives a URL whose port was just in use but no longer accepts
  // connections.
  pt::MockUpstream gone;
  std::string closed = gone.url();
  gone.Stop();
  // The upstream never answers, so in the disconnect cases only the cancellation can end the call.
  up_.SetReply(pt::Reply::Hang());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    // Cancelling from the request hook makes sure that the request has reached the upstream first.
    // In the refused cases the hook does not fire, as the adapter calls the closed port.
    up_.OnRequest([&](const pt::RecordedRequest&) { loop_.Post([&] { ctx.Cancel(); }); });
    auto a = Make(c.refused ? closed : up_.url());
    ChatRequest req = Sample();
    Error err;
    if (c.stream) {
      ResponseRecorder w;
      err = loop_.Run(a->Stream(ctx, req, w));
      // Nothing may reach the client's writer when the stream fails before the upstream has
      // answered.
      EXPECT_EQ(w.body(), "");
    } else {
      Result<ChatResponse> resp = loop_.Run(a->Send(ctx, req));
      ASSERT_FALSE(resp.ok());
      err = resp.error();
    }
    // The hook refers to this round's ctx, so it is removed before the next round creates another.
    up_.OnRequest(nullptr);
    const apierror::APIError* api = apierror::AsAPIError(err);
    ASSERT_NE(api, nullptr) << err.message();
    EXPECT_EQ(api->HTTPStatus, c.status);
    EXPECT_TRUE(api->Message.starts_with(c.message_prefix)) << api->Message;
  }
}

TEST_F(AzureTest, HealthCheckFailures) {
  up_.SetReply(pt::Reply::JSON(401, "{}"));
  Context ctx;
  // The status appears as a number in the text; the 401 wording from mapUpstreamStatus is not used
  // for health checks.
  EXPECT_EQ(loop_.Run(Make(up_.url())->HealthCheck(ctx)).message(),
            "Azure OpenAI health check returned HTTP 401");
  pt::MockUpstream gone;
  std::string closed = gone.url();
  gone.Stop();
  EXPECT_TRUE(loop_.Run(Make(closed)->HealthCheck(ctx))
                  .message()
                  .starts_with("Azure OpenAI health check failed: "));
}

}  // namespace
}  // namespace ostrane::provider::azure
