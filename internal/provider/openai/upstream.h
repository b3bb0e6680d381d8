#pragma once
// Outbound plumbing shared by the adapters: the transport and its two
// clients, the health-check deadline, and the exchange steps of the
// OpenAI-compatible protocol (also spoken by Azure OpenAI).
//
// Thread-safety: Clients is immutable after construction and safe for
// concurrent use; DeadlineContext belongs to one request task.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/provider/provider.h"
#include "platform/base/context.h"
#include "platform/httpclient/client.h"

namespace ostrane::provider::openai {

namespace httpclient = platform::httpclient;

// Test hooks for the outbound clients; the service leaves them unset.
struct ClientOptions {
  // Replaces the standard transport settings as a whole (a test CA, short
  // limits). Start from StandardTransport() to change a single setting.
  std::optional<httpclient::TransportOptions> transport;
  // Replaces the regular client's overall limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the 5 s deadline of health checks.
  std::optional<std::chrono::milliseconds> health_timeout;
};

// The transport settings of every adapter, keeping `max_conns` idle
// connections in total and per host.
httpclient::TransportOptions StandardTransport(int max_conns);

// One transport owned by one adapter, with a regular client limited to
// `timeout` and a streaming client without an overall limit.
class Clients {
 public:
  Clients(int max_conns, std::chrono::milliseconds timeout, const ClientOptions& opts);

  const httpclient::Client& regular() const { return regular_; }
  const httpclient::Client& streaming() const { return streaming_; }
  const std::shared_ptr<httpclient::Transport>& transport() const { return transport_; }
  // The regular client's overall limit (0: none).
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds health_timeout() const { return health_timeout_; }

 private:
  std::shared_ptr<httpclient::Transport> transport_;
  std::chrono::milliseconds timeout_;
  httpclient::Client regular_;
  httpclient::Client streaming_;
  std::chrono::milliseconds health_timeout_;
};

// A context that ends when `parent` ends or `limit` after construction,
// whichever comes first. Values of `parent` are not visible through it.
// REQUIRES: `parent` outlives this object.
class DeadlineContext {
 public:
  DeadlineContext(Context& parent, std::chrono::milliseconds limit);
  ~DeadlineContext();
  DeadlineContext(const DeadlineContext&) = delete;
  DeadlineContext& operator=(const DeadlineContext&) = delete;

  Context& ctx() { return ctx_; }

 private:
  Context& parent_;
  Context ctx_;
  uint64_t handle_ = 0;
};

// Fails when `url` could not even be put on a request line (empty, or
// holding control characters or spaces); the transport reports the rest.
Error CheckURL(std::string_view url);

// Encodes `req` for an OpenAI-compatible upstream into `out`. Fails for
// values JSON cannot carry (non-finite numbers).
Error EncodeForUpstream(const ChatRequest& req, std::string& out);

// Reads the rest of the body of `resp` into `out`.
Task<Error> ReadBody(httpclient::StreamResponse& resp, std::string& out);

// The outcome of a non-streamed exchange that got an answer.
struct Fetched {
  int status = 0;
  std::string body;  // read for status 200 only; other bodies are dropped
  Error read_error;  // failure while reading that body
};

// Performs `hreq` with the regular client. The client's overall limit
// covers reading a 200 body as well. Fails when no answer arrived.
Task<Result<Fetched>> Fetch(const Clients& clients, const httpclient::Request& hreq, Context& ctx);

// The texts and status table of one OpenAI-compatible dialect.
struct Dialect {
  std::string_view send_timeout;    // 504 message when the context ended
  std::string_view send_failed;     // 502 prefix: "calling OpenAI: "
  std::string_view stream_timeout;  // 504 message when the context ended
  std::string_view stream_failed;   // 502 prefix: "opening stream to OpenAI: "
  Error (*map_status)(int status);
};

// Steps 3 to 7 of a chat exchange: `hreq` is built and carries its headers.
Task<Result<ChatResponse>> SendChat(const Clients& clients, const Dialect& d,
                                    const httpclient::Request& hreq, Context& ctx);
// Steps 3 to 7 of a streamed exchange; a 200 body is relayed by PipeSSE.
Task<Error> StreamChat(const Clients& clients, const Dialect& d, const httpclient::Request& hreq,
                       Context& ctx, ResponseWriter& w);

// Texts of one adapter's health check; each prefix is followed by the
// cause's text, `bad_status` by the status.
struct HealthTexts {
  std::string_view failed;      // "OpenAI health check failed: "
  std::string_view bad_status;  // "OpenAI health check returned HTTP "
};

// GET `hreq` through the regular client under the health deadline; 200 is
// healthy and the body is left unread.
Task<Error> CheckHealth(const Clients& clients, const HealthTexts& t,
                        const httpclient::Request& hreq, Context& ctx);

}  // namespace ostrane::provider::openai
