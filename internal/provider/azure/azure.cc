/*
 * Sends chat requests to one Azure OpenAI deployment by building an HTTP request and handing it to
 * the shared openai helpers. Send and Stream take the same path: encode the body, build and check
 * the URL, set the headers, then await the helper, so an encoding or URL error returns before
 * anything is sent. HealthCheck needs no body and asks for the deployment list instead. The two
 * text tables carry Azure's wording and status mapping into those helpers.
 */
#include "internal/provider/azure/azure.h"

#include <algorithm>

#include "internal/apierror/errors.h"

namespace ostrane::provider::azure {

namespace httpclient = platform::httpclient;

namespace {

constexpr openai::Dialect kDialect = {
    .send_timeout = "Azure OpenAI request timed out",
    .send_failed = "calling Azure OpenAI: ",
    .stream_timeout = "Azure OpenAI stream timed out",
    .stream_failed = "opening stream to Azure OpenAI: ",
    .map_status = &mapUpstreamStatus,
};

constexpr openai::HealthTexts kHealth = {
    .failed = "Azure OpenAI health check failed: ",
    .bad_status = "Azure OpenAI health check returned HTTP ",
};

}  // namespace

Error mapUpstreamStatus(int status) {
  switch (status) {
    case 400:
      return apierror::NewBadRequestError("Azure OpenAI rejected the request");
    case 401:
      return apierror::NewAuthError("Azure OpenAI rejected the API key");
    // A timeout seen by the upstream (408) and one seen by its gateway (504) are the same thing to
    // the caller, so both give one error.
    case 408:
    case 504:
      return apierror::NewTimeoutError("Azure OpenAI request timed out");
    case 429:
      return apierror::NewRateLimitError("Azure OpenAI rate limit reached");
    default:
      return apierror::NewUpstreamError("Azure OpenAI returned HTTP " + std::to_string(status));
  }
}

// clients_ is built from cfg_, since the parameter has been moved from by then, so cfg_ must stay
// declared before clients_.
Adapter::Adapter(Config cfg, std::string test_base_url, const openai::ClientOptions& opts)
    : cfg_(std::move(cfg)),
      testBaseURL_(std::move(test_base_url)),
      // A negative limit, like 0, means none.
      clients_(cfg_.MaxConns, std::chrono::seconds(std::max(cfg_.TimeoutSeconds, 0)), opts) {}

std::shared_ptr<Adapter> NewWithBaseURL(std::string base_url, Config cfg,
                                        const openai::ClientOptions& opts) {
  if (cfg.APIVersion.empty()) {
    cfg.APIVersion = kDefaultAPIVersion;
  }
  // Only exactly 0 gets the default. A negative value passes through and the constructor raises it
  // to 0: 0 becomes 30 s, while -5 becomes no limit.
  if (cfg.TimeoutSeconds == 0) {
    cfg.TimeoutSeconds = kDefaultTimeoutSeconds;
  }
  return std::make_shared<Adapter>(std::move(cfg), std::move(base_url), opts);
}

std::shared_ptr<Adapter> New(Config cfg, const openai::ClientOptions& opts) {
  return NewWithBaseURL("", std::move(cfg), opts);
}

std::string Adapter::endpoint() const {
  if (!testBaseURL_.empty()) {
    return testBaseURL_;
  }
  return "https://" + cfg_.ResourceName + ".openai.azure.com";
}

// The values are inserted as they are, without escaping.
std::string Adapter::chatURL() const {
  return endpoint() + "/openai/deployments/" + cfg_.DeploymentID +
         "/chat/completions?api-version=" + cfg_.APIVersion;
}

void Adapter::setHeaders(httpclient::Request& req) const {
  // Azure takes the key in its own header, not as an Authorization bearer token.
  req.headers.Set("api-key", cfg_.APIKey);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
}

Task<Result<ChatResponse>> Adapter::Send(Context& ctx, ChatRequest& req) {
  httpclient::Request hreq;
  if (Error e = openai::EncodeForUpstream(req, hreq.body); !e.ok()) {
    co_return apierror::NewInternalError("marshaling request: " + e.message()).ToError();
  }
  hreq.method = "POST";
  hreq.url = chatURL();
  // The URL comes from configuration, so one that does not parse is reported as an internal error
  // rather than an upstream failure.
  if (Error e = openai::CheckURL(hreq.url); !e.ok()) {
    co_return apierror::NewInternalError("building request: " + e.message()).ToError();
  }
  setHeaders(hreq);
  co_return co_await openai::SendChat(clients_, kDialect, hreq, ctx);
}

Task<Error> Adapter::Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) {
  // Set before encoding, so that the body carries "stream":true. The change is made to the
  // caller's request and stays there afterwards.
  req.Stream = true;
  httpclient::Request hreq;
  if (Error e = openai::EncodeForUpstream(req, hreq.body); !e.ok()) {
    co_return apierror::NewInternalError("marshaling stream request: " + e.message());
  }
  hreq.method = "POST";
  hreq.url = chatURL();
  if (Error e = openai::CheckURL(hreq.url); !e.ok()) {
    co_return apierror::NewInternalError("building stream request: " + e.message());
  }
  setHeaders(hreq);
  co_return co_await openai::StreamChat(clients_, kDialect, hreq, ctx, w);
}

Task<Error> Adapter::HealthCheck(Context& ctx) {
  httpclient::Request hreq;
  hreq.method = "GET";
  hreq.url = endpoint() + "/openai/deployments?api-version=" + cfg_.APIVersion;
  if (Error e = openai::CheckURL(hreq.url); !e.ok()) {
    // Unlike Send and Stream, this only puts a prefix before the cause and builds no internal API
    // error.
    co_return Error::Wrap("building Azure health check request: ", e);
  }
  setHeaders(hreq);
  co_return co_await openai::CheckHealth(clients_, kHealth, hreq, ctx);
}

}  // namespace ostrane::provider::azure
