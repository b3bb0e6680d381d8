/*
 * Talks to upstreams with the OpenAI chat API by preparing a request and handing it to the shared
 * helpers SendChat, StreamChat and CheckHealth. The constructor joins the URLs and the
 * Authorization value once, and the calls only read them afterwards. Send and Stream encode the
 * body and check the URL before the helper runs, so those errors are internal ones and reach no
 * upstream. StreamErrorEvent stands apart: it turns an error object found in a stream line into an
 * API error.
 */
#include "internal/provider/openai/openai.h"

#include <algorithm>
#include <boost/json/object.hpp>

#include "internal/apierror/errors.h"
#include "internal/provider/openai/sse.h"
#include "platform/json/decode.h"

namespace ostrane::provider::openai {

namespace {

constexpr Dialect kDialect = {
    .send_timeout = "upstream request timed out",
    .send_failed = "calling OpenAI: ",
    .stream_timeout = "upstream stream timed out",
    .stream_failed = "opening stream to OpenAI: ",
    .map_status = &mapUpstreamStatus,
};

constexpr HealthTexts kHealth = {
    .failed = "OpenAI health check failed: ",
    .bad_status = "OpenAI health check returned HTTP ",
};

}  // namespace

Error mapUpstreamStatus(int status) {
  switch (status) {
    case 400:
      return apierror::NewBadRequestError("OpenAI rejected the request");
    case 401:
      return apierror::NewAuthError("upstream rejected the API key");
    // Both timeouts, the upstream's own and its gateway's, become the same error.
    case 408:
    case 504:
      return apierror::NewTimeoutError("OpenAI request timed out");
    case 429:
      return apierror::NewRateLimitError("OpenAI rate limit reached");
    default:
      return apierror::NewUpstreamError("OpenAI returned HTTP " + std::to_string(status));
  }
}

// The URLs, the header value and clients_ are all derived from cfg_, because cfg has been moved
// from. Members are initialised in the order of their declaration, so cfg_ must stay first.
Adapter::Adapter(Config cfg, const ClientOptions& opts)
    : cfg_(std::move(cfg)),
      chat_url_(cfg_.BaseURL + "/chat/completions"),
      models_url_(cfg_.BaseURL + "/models"),
      authorization_("Bearer " + cfg_.APIKey),
      // A negative limit, like 0, means none.
      clients_(cfg_.MaxConns, std::chrono::seconds(std::max(cfg_.TimeoutSeconds, 0)), opts) {}

std::shared_ptr<Adapter> New(Config cfg, const ClientOptions& opts) {
  if (cfg.BaseURL.empty()) {
    cfg.BaseURL = kDefaultBaseURL;
  }
  // Only 0 is replaced. A negative limit is kept in the configuration and means no limit, as the
  // constructor raises it to 0.
  if (cfg.TimeoutSeconds == 0) {
    cfg.TimeoutSeconds = kDefaultTimeoutSeconds;
  }
  return std::make_shared<Adapter>(std::move(cfg), opts);
}

void Adapter::setHeaders(httpclient::Request& req) const {
  req.headers.Set("Authorization", authorization_);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
}

Task<Result<ChatResponse>> Adapter::Send(Context& ctx, ChatRequest& req) {
  httpclient::Request hreq;
  if (Error e = EncodeForUpstream(req, hreq.body); !e.ok()) {
    co_return apierror::NewInternalError("marshaling request: " + e.message()).ToError();
  }
  hreq.method = "POST";
  hreq.url = chat_url_;
  if (Error e = CheckURL(hreq.url); !e.ok()) {
    co_return apierror::NewInternalError("building request: " + e.message()).ToError();
  }
  setHeaders(hreq);
  co_return co_await SendChat(clients_, kDialect, hreq, ctx);
}

Task<Error> Adapter::Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) {
  // Has to precede the encoding, or the body would lack "stream":true. It writes to the caller's
  // request, which stays marked.
  req.Stream = true;
  httpclient::Request hreq;
  if (Error e = EncodeForUpstream(req, hreq.body); !e.ok()) {
    co_return apierror::NewInternalError("marshaling stream request: " + e.message());
  }
  hreq.method = "POST";
  hreq.url = chat_url_;
  if (Error e = CheckURL(hreq.url); !e.ok()) {
    co_return apierror::NewInternalError("building stream request: " + e.message());
  }
  setHeaders(hreq);
  co_return co_await StreamChat(clients_, kDialect, hreq, ctx, w);
}

Task<Error> Adapter::HealthCheck(Context& ctx) {
  httpclient::Request hreq;
  hreq.method = "GET";
  hreq.url = models_url_;
  if (Error e = CheckURL(hreq.url); !e.ok()) {
    co_return Error::Wrap("building health check request: ", e);
  }
  setHeaders(hreq);
  co_return co_await CheckHealth(clients_, kHealth, hreq, ctx);
}

// Not a coroutine itself: it returns the task of PipeLines directly.
Task<Error> PipeSSE(httpclient::LineScanner& lines, ResponseWriter& w) {
  return PipeLines(lines, w);
}

// Starts from a general upstream error and overwrites only what the line supplies. For example,
// data: {"error":{"message":"busy","code":""}} gives the message "busy" and keeps the default type
// and code.
Error StreamErrorEvent(std::string_view line) {
  apierror::APIError e = apierror::NewUpstreamError("upstream stream error");
  // Skips the "data: " prefix, or whatever else precedes the object. The line must contain a '{':
  // without one, find returns npos and substr throws std::out_of_range.
  std::string_view payload = line.substr(line.find('{'));
  Result<boost::json::object> parsed = platform::json::ParseObject(payload, true);
  if (!parsed.ok()) {
    return e;
  }
  const boost::json::value* err = parsed->if_contains("error");
  // Some errors are a bare string, as in {"error":"busy"}. The text becomes the message, and the
  // next check then returns because there are no fields to read.
  if (err != nullptr && err->is_string() && !err->get_string().empty()) {
    e.Message = std::string(err->get_string());
  }
  if (err == nullptr || !err->is_object()) {
    return e;
  }
  // Gives an empty string for a key that is absent or not a string, so a numeric code such as 429
  // leaves the default in place.
  auto text = [&err](std::string_view key) -> std::string {
    const boost::json::value* v = err->get_object().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  if (std::string m = text("message"); !m.empty()) {
    e.Message = std::move(m);
  }
  if (std::string t = text("type"); !t.empty()) {
    e.Type = std::move(t);
  }
  if (std::string c = text("code"); !c.empty()) {
    e.Code = std::move(c);
  }
  return e;
}

}  // namespace ostrane::provider::openai
