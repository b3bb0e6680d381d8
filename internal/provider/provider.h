#pragma once
// The provider contract: OpenAI-style chat wire types and the Adapter
// interface every upstream dialect implements (and the router too).
//
// Thread-safety: adapters are immutable after construction and serve all
// requests concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::provider {

using platform::http::ResponseWriter;
using platform::http::Task;

struct Message {
  std::string Role;
  std::string Content;
};

struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  std::optional<double> Temperature;
  std::optional<int64_t> MaxTokens;
  std::optional<double> TopP;
  std::optional<int64_t> N;
  std::vector<std::string> Stop;
  std::string User;
};

struct Choice {
  int64_t Index = 0;
  provider::Message Message;
  std::string FinishReason;
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ChatResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<Choice> Choices;
  provider::Usage Usage;
  std::string Provider;  // never serialised; set by the router
};

// Decoders: unknown keys ignored, null gives the zero value (optional
// numbers: absent), a value of another type fails naming the field, e.g.
// `field "stop": expected array of strings, got string`. Both read the first
// JSON value only and leave whatever follows it unread, as a streaming
// decoder does. The error text is what follows "invalid JSON body: " in
// answers.
Result<ChatRequest> DecodeChatRequest(std::string_view json);
Result<ChatResponse> DecodeChatResponse(std::string_view json);

// Encoders (house JSON writer; keys in table order; omission rules).
// Append to `out`; EncodeChatResponse adds the final line feed when asked.
void EncodeChatRequest(const ChatRequest& req, std::string& out);
void EncodeChatResponse(const ChatResponse& resp, std::string& out, bool newline = true);

// Validate as every concrete adapter does it: model first, then messages.
Error ValidateRequest(const ChatRequest& req);

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Probes the upstream with a short read-only request (own 5 s deadline).
  virtual Task<Error> HealthCheck(Context& ctx) = 0;
  // One request/response exchange. Failures are, as a rule, APIError values.
  virtual Task<Result<ChatResponse>> Send(Context& ctx, ChatRequest& req) = 0;
  // Relays the upstream's answer as SSE onto `w`, flushing after every event.
  // REQUIRES: the caller has set the SSE headers and status.
  // May set req.Stream = true.
  virtual Task<Error> Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) = 0;
  // Cheap structural check.
  virtual Error Validate(const ChatRequest& req) = 0;
};

inline constexpr std::string_view kErrNoFlush =
    "response writer does not support flushing (SSE not possible)";

}  // namespace ostrane::provider
