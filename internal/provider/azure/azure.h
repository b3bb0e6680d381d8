#pragma once
// The adapter for one Azure OpenAI deployment. Azure speaks the OpenAI
// chat-completion format, so this works like the OpenAI-compatible adapter
// and reuses its SSE relay; the URL, the key header and the messages differ.
//
// Thread-safety: immutable after construction; serves all requests
// concurrently. Each instance owns its own connection pool.

#include <memory>
#include <string>
#include <string_view>

#include "internal/provider/openai/upstream.h"
#include "internal/provider/provider.h"
#include "platform/httpclient/client.h"

namespace ostrane::provider::azure {

inline constexpr std::string_view kDefaultAPIVersion = "2024-02-01";
inline constexpr int kDefaultTimeoutSeconds = 30;

struct Config {
  std::string APIKey;
  std::string ResourceName;  // leftmost label of the resource's host name
  std::string DeploymentID;
  std::string APIVersion;
  int TimeoutSeconds = 0;
  int MaxConns = 0;
};

class Adapter final : public provider::Adapter {
 public:
  // `cfg` is used as given (New fills the defaults).
  Adapter(Config cfg, std::string test_base_url, const openai::ClientOptions& opts);

  Task<Error> HealthCheck(Context& ctx) override;
  Task<Result<ChatResponse>> Send(Context& ctx, ChatRequest& req) override;
  Task<Error> Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) override;
  Error Validate(const ChatRequest& req) override { return ValidateRequest(req); }

  const Config& config() const { return cfg_; }
  const std::shared_ptr<platform::httpclient::Transport>& transport() const {
    return clients_.transport();
  }
  // The chat completions URL of the deployment (exposed for tests).
  std::string chatURL() const;

 private:
  // testBaseURL when set, else https://<ResourceName>.openai.azure.com.
  std::string endpoint() const;
  void setHeaders(platform::httpclient::Request& req) const;

  Config cfg_;
  std::string testBaseURL_;
  openai::Clients clients_;
};

// An empty APIVersion becomes "2024-02-01", a TimeoutSeconds of 0 means
// 30 s; resource and deployment are not checked. `opts` are test hooks.
std::shared_ptr<Adapter> New(Config cfg, const openai::ClientOptions& opts = {});
// As New, with `base_url` replacing the resource endpoint in every URL.
std::shared_ptr<Adapter> NewWithBaseURL(std::string base_url, Config cfg,
                                        const openai::ClientOptions& opts = {});

// The upstream status table.
Error mapUpstreamStatus(int status);

}  // namespace ostrane::provider::azure
