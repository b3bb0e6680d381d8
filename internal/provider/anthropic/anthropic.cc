/*
 * Carries chat requests to Anthropic's Messages API and brings the answers back in the chat
 * completion form. Send and Stream begin alike: convert the request, encode it as JSON, check the
 * URL, set the headers. Send then fetches the whole body, decodes it and converts it, while Stream
 * opens a response and pipes its lines to the writer. Failures come back as apierror values, apart
 * from those of the health check. NewWithBaseURL fills in the configuration's defaults before the
 * Adapter is built, and the calls read it from there.
 */
#include "internal/provider/anthropic/anthropic.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "internal/apierror/errors.h"
#include "internal/provider/anthropic/sse.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace ostrane::provider::anthropic {

namespace bj = boost::json;
namespace json = platform::json;
namespace httpclient = platform::httpclient;

namespace {

constexpr openai::HealthTexts kHealth = {
    .failed = "Anthropic health check failed: ",
    .bad_status = "Anthropic health check returned HTTP ",
};

void AppendInt(std::string& out, int64_t v) { out.append(std::to_string(v)); }

Error DecodeContent(const bj::array& arr, std::vector<anthropicContent>* out) {
  out->clear();
  out->reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    anthropicContent& c = out->emplace_back();
    const bj::value& v = arr[i];
    // A null element stays in the list as an empty block. As fromAnthropicResponse takes the first
    // block, [null, {"text":"Hi"}] gives an empty reply.
    if (v.is_null()) {
      continue;
    }
    const bj::object* o = v.if_object();
    if (o == nullptr) {
      // One element of the wrong kind fails the whole decode; the index in the path, as in
      // content[1], tells which.
      return json::TypeError("content[" + std::to_string(i) + "]", "object", v);
    }
    OSTRANE_RETURN_IF_ERROR(json::GetString(*o, "type", &c.Type));
    OSTRANE_RETURN_IF_ERROR(json::GetString(*o, "text", &c.Text));
  }
  return Error();
}

}  // namespace

// Anthropic takes the system prompt apart from the conversation, so system messages are gathered
// wherever they stand: system "A", user "Hi", system "B" becomes System "A\nB" and the single
// message "Hi". The others keep their order.
anthropicRequest toAnthropicRequest(const ChatRequest& req) {
  anthropicRequest out;
  out.Model = req.Model;
  // The default replaces an absent limit only; an explicit 0 is passed on.
  out.MaxTokens = req.MaxTokens.value_or(kDefaultMaxTokens);
  out.Messages.reserve(req.Messages.size());
  // A flag instead of testing System for emptiness: an empty first system message still counts, so
  // "" and "B" join to "\nB".
  bool first_system = true;
  for (const Message& m : req.Messages) {
    if (m.Role == "system") {
      if (!first_system) {
        out.System.push_back('\n');
      }
      out.System.append(m.Content);
      first_system = false;
      continue;
    }
    out.Messages.push_back(m);
  }
  return out;
}

ChatResponse fromAnthropicResponse(const anthropicResponse& resp) {
  ChatResponse out;
  out.ID = resp.ID;
  out.Object = "chat.completion";
  out.Model = resp.Model;
  Choice& c = out.Choices.emplace_back();
  c.Index = 0;
  c.Message.Role = "assistant";
  if (!resp.Content.empty()) {
    // The first block's text whatever its type; further blocks are dropped.
    c.Message.Content = resp.Content.front().Text;
  }
  // Copied untranslated, so clients see Anthropic's own words, such as "end_turn".
  c.FinishReason = resp.StopReason;
  out.Usage.PromptTokens = resp.Usage.InputTokens;
  out.Usage.CompletionTokens = resp.Usage.OutputTokens;
  out.Usage.TotalTokens = resp.Usage.InputTokens + resp.Usage.OutputTokens;
  return out;
}

// Appends to out and keeps what is there. Strings go through AppendQuoted because roles, prompts
// and the model name may hold quotes or control characters.
void EncodeAnthropicRequest(const anthropicRequest& req, std::string& out) {
  // A capacity guess to avoid regrowing, not a limit: an eighth of the content is added for
  // escapes, so 800 bytes reserve 100 more.
  size_t estimate = 96 + req.Model.size() + req.System.size();
  for (const Message& m : req.Messages) {
    estimate += 32 + m.Role.size() + m.Content.size() + m.Content.size() / 8;
  }
  out.reserve(out.size() + estimate);
  out.append("{\"model\":");
  json::AppendQuoted(out, req.Model);
  out.append(",\"max_tokens\":");
  AppendInt(out, req.MaxTokens);
  // Without system messages the key is left out entirely, not sent as an empty string.
  if (!req.System.empty()) {
    out.append(",\"system\":");
    json::AppendQuoted(out, req.System);
  }
  out.append(",\"messages\":[");
  for (size_t i = 0; i < req.Messages.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out.append("{\"role\":");
    json::AppendQuoted(out, req.Messages[i].Role);
    out.append(",\"content\":");
    json::AppendQuoted(out, req.Messages[i].Content);
    out.push_back('}');
  }
  out.push_back(']');
  if (req.Stream) {
    out.append(",\"stream\":true");
  }
  out.push_back('}');
}

Result<anthropicResponse> DecodeAnthropicResponse(std::string_view text) {
  // Takes the first JSON value and tolerates data after it, unlike AppendChunkEvent, which refuses
  // such a line.
  Result<bj::value> parsed = json::Parse(text, /*ignore_trailing=*/true);
  if (!parsed.ok()) {
    return parsed.error();
  }
  anthropicResponse out;
  // A body of null is accepted as a response with nothing in it; other values that are not objects
  // fail below.
  if (parsed->is_null()) {
    return out;
  }
  const bj::object* o = parsed->if_object();
  if (o == nullptr) {
    return Error("expected object, got " + std::string(json::KindName(*parsed)));
  }
  OSTRANE_RETURN_IF_ERROR(json::GetString(*o, "id", &out.ID));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*o, "type", &out.Type));
  OSTRANE_RETURN_IF_ERROR(json::GetString(*o, "model", &out.Model));
  const bj::array* content = nullptr;
  OSTRANE_RETURN_IF_ERROR(json::GetArray(*o, "content", &content));
  if (content != nullptr) {
    OSTRANE_RETURN_IF_ERROR(DecodeContent(*content, &out.Content));
  }
  OSTRANE_RETURN_IF_ERROR(json::GetString(*o, "stop_reason", &out.StopReason));
  const bj::object* usage = nullptr;
  OSTRANE_RETURN_IF_ERROR(json::GetObject(*o, "usage", &usage));
  if (usage != nullptr) {
    OSTRANE_RETURN_IF_ERROR(json::GetInt(*usage, "input_tokens", &out.Usage.InputTokens));
    OSTRANE_RETURN_IF_ERROR(json::GetInt(*usage, "output_tokens", &out.Usage.OutputTokens));
  }
  return out;
}

// Begins with a generic upstream error and refines it where the payload allows, so an unreadable
// payload still yields an error. {"error":{"type":"overloaded_error","message":"Overloaded"}} sets
// Message to "Overloaded" and Code to "overloaded_error".
Error StreamErrorEvent(std::string_view payload) {
  apierror::APIError e = apierror::NewUpstreamError("Anthropic stream error");
  Result<bj::object> parsed = json::ParseObject(payload, true);
  // Points into parsed, which must stay alive while err is used.
  const bj::object* err = nullptr;
  if (parsed.ok() && json::GetObject(*parsed, "error", &err).ok() && err != nullptr) {
    std::string text;
    if (json::GetString(*err, "message", &text).ok() && !text.empty()) {
      e.Message = std::move(text);
    }
    if (json::GetString(*err, "type", &text).ok() && !text.empty()) {
      e.Code = std::move(text);
    }
  }
  return e;
}

// Turns one event's payload into one chat completion chunk. False means that the event carries no
// text to forward; out is then unchanged, because writing starts after the last check.
bool AppendChunkEvent(std::string_view payload, std::string& out) {
  // One JSON value and nothing after it; anything else skips the line.
  Result<bj::value> parsed = json::Parse(payload);
  if (!parsed.ok()) {
    return false;
  }
  const bj::object* o = parsed->if_object();
  if (o == nullptr) {
    return false;
  }
  std::string type;
  const bj::object* delta = nullptr;
  // The event's type has to be readable but is not compared with anything; the delta alone decides
  // whether there is text.
  if (!json::GetString(*o, "type", &type).ok() || !json::GetObject(*o, "delta", &delta).ok()) {
    return false;
  }
  if (delta == nullptr) {
    return false;
  }
  std::string delta_type;
  std::string text;
  if (!json::GetString(*delta, "type", &delta_type).ok() ||
      !json::GetString(*delta, "text", &text).ok()) {
    return false;
  }
  // Other deltas, such as the pieces of a tool call's input, are dropped, and an empty text makes
  // no chunk.
  if (delta_type != "text_delta" || text.empty()) {
    return false;
  }
  // With the text "Hi" the delta becomes {"content":"Hi"}. The id is the same for all chunks, and
  // the blank line written after the JSON ends the server-sent event.
  out.append(
      "data: {\"id\":\"chatcmpl-anthropic\",\"object\":\"chat.completion.chunk\","
      "\"choices\":[{\"index\":0,\"delta\":{\"content\":");
  json::AppendQuoted(out, text);
  out.append("}}]}\n\n");
  return true;
}

// Callers handle 200 first, so this sees the remaining statuses. The upstream body does not enter
// the message; a status without a case, say 503, is reported by its number.
Error mapUpstreamStatus(int status) {
  switch (status) {
    case 400:
      return apierror::NewBadRequestError("Anthropic rejected the request");
    case 401:
      return apierror::NewAuthError("Anthropic rejected the API key");
    case 408:
    case 504:
      return apierror::NewTimeoutError("Anthropic request timed out");
    case 429:
      return apierror::NewRateLimitError("Anthropic rate limit reached");
    default:
      return apierror::NewUpstreamError("Anthropic returned HTTP " + std::to_string(status));
  }
}

// clients_ is built from cfg_, since the parameter has been moved from by then. Members are
// initialized in the order of their declaration, so cfg_ must stay declared before clients_.
Adapter::Adapter(std::string test_base_url, Config cfg, const openai::ClientOptions& opts)
    : cfg_(std::move(cfg)),
      testBaseURL_(std::move(test_base_url)),
      // A negative limit, like 0, means none.
      clients_(cfg_.MaxConns, std::chrono::seconds(std::max(cfg_.TimeoutSeconds, 0)), opts) {}

std::shared_ptr<Adapter> NewWithBaseURL(std::string test_base_url, Config cfg,
                                        const openai::ClientOptions& opts) {
  if (cfg.BaseURL.empty()) {
    cfg.BaseURL = kDefaultBaseURL;
  }
  if (cfg.Version.empty()) {
    cfg.Version = kDefaultVersion;
  }
  // Only 0 takes the default. A negative value passes through and the constructor turns it into no
  // limit, so that is the way to switch the timeout off.
  if (cfg.TimeoutSeconds == 0) {
    cfg.TimeoutSeconds = kDefaultTimeoutSeconds;
  }
  return std::make_shared<Adapter>(std::move(test_base_url), std::move(cfg), opts);
}

std::shared_ptr<Adapter> New(Config cfg, const openai::ClientOptions& opts) {
  return NewWithBaseURL("", std::move(cfg), opts);
}

// Shared by both message calls and the health check, so a changed header reaches all three.
void Adapter::setHeaders(httpclient::Request& req) const {
  req.headers.Set("x-api-key", cfg_.APIKey);
  req.headers.Set("anthropic-version", cfg_.Version);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
}

// A coroutine that takes its arguments by reference: the caller must keep ctx and req alive until
// the task has finished.
Task<Result<ChatResponse>> Adapter::Send(Context& ctx, ChatRequest& req) {
  httpclient::Request hreq;
  EncodeAnthropicRequest(toAnthropicRequest(req), hreq.body);
  hreq.method = "POST";
  hreq.url = messagesURL();
  // Checked before any traffic, so that a malformed base URL is reported as an internal error and
  // not as a failure of Anthropic.
  if (Error e = openai::CheckURL(hreq.url); !e.ok()) {
    co_return apierror::NewInternalError("building request: " + e.message()).ToError();
  }
  setHeaders(hreq);

  Result<openai::Fetched> resp = co_await openai::Fetch(clients_, hreq, ctx);
  if (!resp.ok()) {
    // A context that has ended also shows up as a failed fetch. Asking it first reports a timeout
    // in place of a generic upstream error.
    if (ctx.Done()) {
      co_return apierror::NewTimeoutError("Anthropic request timed out").ToError();
    }
    co_return apierror::NewUpstreamError("calling Anthropic: " + resp.error().message()).ToError();
  }
  // The status comes before the read error: a 429 whose body broke off is still reported as a rate
  // limit.
  if (resp->status != 200) {
    co_return mapUpstreamStatus(resp->status);
  }
  if (!resp->read_error.ok()) {
    co_return apierror::NewUpstreamError("decoding response: " + resp->read_error.message())
        .ToError();
  }
  Result<anthropicResponse> decoded = DecodeAnthropicResponse(resp->body);
  if (!decoded.ok()) {
    co_return apierror::NewUpstreamError("decoding response: " + decoded.error().message())
        .ToError();
  }
  co_return fromAnthropicResponse(*decoded);
}

Task<Error> Adapter::Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) {
  anthropicRequest areq = toAnthropicRequest(req);
  // Must be set before encoding; it is what adds "stream":true to the body.
  areq.Stream = true;
  httpclient::Request hreq;
  EncodeAnthropicRequest(areq, hreq.body);
  hreq.method = "POST";
  hreq.url = messagesURL();
  if (Error e = openai::CheckURL(hreq.url); !e.ok()) {
    co_return apierror::NewInternalError("building stream request: " + e.message());
  }
  setHeaders(hreq);

  Result<httpclient::StreamResponse> resp = co_await clients_.streaming().Open(hreq, ctx);
  if (!resp.ok()) {
    if (ctx.Done()) {
      co_return apierror::NewTimeoutError("Anthropic stream timed out");
    }
    co_return apierror::NewUpstreamError("opening stream to Anthropic: " + resp.error().message());
  }
  // Nothing has been written to w up to this point, so these failures come back before any output.
  if (resp->status() != 200) {
    co_return mapUpstreamStatus(resp->status());
  }
  httpclient::LineScanner lines(*resp);
  // Awaited here instead of handing the task on, because resp and lines live in this coroutine's
  // frame and must last until the piping ends.
  co_return co_await PipeAnthropicSSE(lines, w);
}

// Asks for the model list, which needs no message body. A bad URL gives a plain wrapped Error
// here, not an apierror.
Task<Error> Adapter::HealthCheck(Context& ctx) {
  httpclient::Request hreq;
  hreq.method = "GET";
  hreq.url = baseURL() + "/models";
  if (Error e = openai::CheckURL(hreq.url); !e.ok()) {
    co_return Error::Wrap("building Anthropic health check request: ", e);
  }
  setHeaders(hreq);
  co_return co_await openai::CheckHealth(clients_, kHealth, hreq, ctx);
}

// Not a coroutine itself: it passes on the inner task, so lines and w must outlive that task.
Task<Error> PipeAnthropicSSE(httpclient::LineScanner& lines, ResponseWriter& w) {
  return PipeAnthropicLines(lines, w);
}

}  // namespace ostrane::provider::anthropic
