#pragma once
// The adapter for upstreams speaking the OpenAI chat-completion API:
// OpenAI itself, Mistral and a local Ollama server (see their packages for
// the other defaults). Requests are forwarded as they are, answers returned
// as decoded, streamed answers relayed line by line.
//
// Thread-safety: immutable after construction; serves all requests
// concurrently. Each instance owns its own connection pool.

#include <memory>
#include <string>
#include <string_view>

#include "internal/provider/openai/upstream.h"
#include "internal/provider/provider.h"
#include "platform/httpclient/client.h"

namespace ostrane::provider::openai {

inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr int kDefaultTimeoutSeconds = 30;

struct Config {
  std::string APIKey;   // sent as "Bearer <key>", also when empty
  std::string BaseURL;  // API root with its version path, no trailing slash
  int TimeoutSeconds = 0;
  int MaxConns = 0;  // idle connections kept
};

class Adapter final : public provider::Adapter {
 public:
  // `cfg` is used as given (the constructors below fill the defaults).
  Adapter(Config cfg, const ClientOptions& opts);

  Task<Error> HealthCheck(Context& ctx) override;
  Task<Result<ChatResponse>> Send(Context& ctx, ChatRequest& req) override;
  Task<Error> Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) override;
  Error Validate(const ChatRequest& req) override { return ValidateRequest(req); }

  const Config& config() const { return cfg_; }
  // The adapter's connection transport (tests look at its pool).
  const std::shared_ptr<httpclient::Transport>& transport() const { return clients_.transport(); }

 private:
  void setHeaders(httpclient::Request& req) const;

  Config cfg_;
  std::string chat_url_;
  std::string models_url_;
  std::string authorization_;
  Clients clients_;
};

// Builds the OpenAI adapter: an empty BaseURL becomes kDefaultBaseURL, a
// TimeoutSeconds of 0 means 30 s. `opts` are test hooks.
std::shared_ptr<Adapter> New(Config cfg, const ClientOptions& opts = {});

// The upstream status table (also used by Mistral and Ollama).
Error mapUpstreamStatus(int status);

// Relays an open SSE body to `w`: every non-empty line becomes one event
// ("%s\n\n") followed by a flush; a line that trims to "data: [DONE]" ends
// the relay, leaving the rest of the body unread.
Task<Error> PipeSSE(httpclient::LineScanner& lines, ResponseWriter& w);

}  // namespace ostrane::provider::openai
