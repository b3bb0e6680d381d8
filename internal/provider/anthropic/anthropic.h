#pragma once
// The adapter for Anthropic's Messages API. OpenAI-style requests are
// translated into Anthropic requests, answers back into ChatResponse, and
// Anthropic's event stream into OpenAI-style chunk events.
//
// Thread-safety: immutable after construction; serves all requests
// concurrently. Each instance owns its own connection pool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/openai/upstream.h"
#include "internal/provider/provider.h"
#include "platform/httpclient/client.h"

namespace ostrane::provider::anthropic {

inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kDefaultVersion = "2023-06-01";
inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr int64_t kDefaultMaxTokens = 4096;

struct Config {
  std::string APIKey;
  std::string BaseURL;  // API root with its version path, no trailing slash
  std::string Version;  // anthropic-version header
  int TimeoutSeconds = 0;
  int MaxConns = 0;
};

// Wire records of the Messages API (only the fields the gateway uses).
struct anthropicRequest {
  std::string Model;
  int64_t MaxTokens = 0;
  std::string System;  // omitted when empty
  std::vector<Message> Messages;
  bool Stream = false;  // omitted when false
};

struct anthropicContent {
  std::string Type;
  std::string Text;
};

struct anthropicUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
};

struct anthropicResponse {
  std::string ID;
  std::string Type;
  std::string Model;
  std::vector<anthropicContent> Content;
  std::string StopReason;
  anthropicUsage Usage;
};

// System messages are joined into `System` with "\n"; the others keep their
// order; max_tokens defaults to 4096; sampling options are not forwarded.
anthropicRequest toAnthropicRequest(const ChatRequest& req);
ChatResponse fromAnthropicResponse(const anthropicResponse& resp);

// JSON of an Anthropic request, appended to `out`.
void EncodeAnthropicRequest(const anthropicRequest& req, std::string& out);
// Decodes the first JSON value of `json` (data after it is ignored).
Result<anthropicResponse> DecodeAnthropicResponse(std::string_view json);

class Adapter final : public provider::Adapter {
 public:
  // `cfg` is used as given (NewWithBaseURL fills the defaults).
  Adapter(std::string test_base_url, Config cfg, const openai::ClientOptions& opts);

  Task<Error> HealthCheck(Context& ctx) override;
  Task<Result<ChatResponse>> Send(Context& ctx, ChatRequest& req) override;
  Task<Error> Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) override;
  Error Validate(const ChatRequest& req) override { return ValidateRequest(req); }

  const Config& config() const { return cfg_; }
  // testBaseURL when set, else BaseURL.
  const std::string& baseURL() const { return testBaseURL_.empty() ? cfg_.BaseURL : testBaseURL_; }
  std::string messagesURL() const { return baseURL() + "/messages"; }
  const std::shared_ptr<platform::httpclient::Transport>& transport() const {
    return clients_.transport();
  }

 private:
  void setHeaders(platform::httpclient::Request& req) const;

  Config cfg_;
  std::string testBaseURL_;
  openai::Clients clients_;
};

// An empty BaseURL becomes kDefaultBaseURL, an empty Version "2023-06-01",
// a TimeoutSeconds of 0 means 30 s. A non-empty `test_base_url` replaces
// BaseURL for every request. `opts` are test hooks.
std::shared_ptr<Adapter> NewWithBaseURL(std::string test_base_url, Config cfg,
                                        const openai::ClientOptions& opts = {});
std::shared_ptr<Adapter> New(Config cfg, const openai::ClientOptions& opts = {});

// The upstream status table.
Error mapUpstreamStatus(int status);

// Turns Anthropic's event stream into OpenAI-style chunk events: one chunk
// per non-empty text delta, then "data: [DONE]" on message_stop (the rest of
// the body is not read). A stream ending without message_stop ends without
// "[DONE]".
Task<Error> PipeAnthropicSSE(platform::httpclient::LineScanner& lines, ResponseWriter& w);

}  // namespace ostrane::provider::anthropic
