#include "internal/proxy/handler.h"

#include <utility>

#include "internal/apierror/errors.h"
#include "internal/middleware/context.h"
#include "internal/pii/client.h"
#include "internal/proxy/stream_restore.h"

namespace ostrane::proxy {

namespace log = platform::log;
using platform::http::EqualsIgnoreCase;

namespace {

constexpr std::string_view kSSEHeaders[][2] = {
    {"Content-Type", "text/event-stream"},
    {"Cache-Control", "no-cache"},
    {"Connection", "keep-alive"},
    {"X-Accel-Buffering", "no"},
};

// Per tenant: restore pseudonyms in streamed answers too (absent = off).
constexpr std::string_view kPIIRestoreStream = "pii_restore_stream";

// A plain answer's encoding buffer, reused by the requests of one thread;
// one larger than this is released after use.
constexpr size_t kKeptBufferBytes = 256 * 1024;

// Holds back the 200 of a streamed answer until its first byte, so that a
// dispatch failing before any event can still be answered with its error.
class SseWriter : public ResponseWriter {
 public:
  explicit SseWriter(ResponseWriter& inner) : inner_(inner) {}

  platform::http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    started_ = true;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (!data.empty()) {
      start();
    }
    inner_.Write(data);
  }
  bool CanFlush() const override { return inner_.CanFlush(); }
  Task<Error> Flush() override {
    start();
    return inner_.Flush();
  }
  int status() const override { return inner_.status(); }
  bool committed() const override { return inner_.committed(); }

  // Whether anything of the stream has been handed to the client's writer.
  bool started() const { return started_; }

 private:
  void start() {
    if (!started_) {
      started_ = true;
      inner_.WriteHeader(200);
    }
  }

  ResponseWriter& inner_;
  bool started_ = false;
};

// An APIError is answered unchanged; anything else becomes `fallback`.
void writeError(ResponseWriter& w, const Error& err, apierror::APIError (*fallback)(std::string)) {
  if (const apierror::APIError* api = apierror::AsAPIError(err)) {
    apierror::WriteError(w, *api);
  } else {
    apierror::WriteError(w, fallback(err.message()));
  }
}

// The last event of a stream that failed midway: the error envelope as one
// "data:" event. A failed write changes nothing: the client is gone.
Task<void> WriteErrorEvent(ResponseWriter& w, const Error& err) {
  const apierror::APIError* api = apierror::AsAPIError(err);
  std::string event = "data: ";
  event +=
      apierror::EncodeEnvelope(api != nullptr ? *api : apierror::NewUpstreamError(err.message()));
  event += "\n\n";
  w.Write(event);
  (void)co_await w.Flush();
}

// Content-Type, 200 and the answer as JSON with its final line feed.
void writeJSON(ResponseWriter& w, const ChatResponse& resp) {
  thread_local std::string buf;
  buf.clear();
  provider::EncodeChatResponse(resp, buf, /*newline=*/true);
  w.header().Set("Content-Type", "application/json");
  // With its length declared the answer can leave at once (see handleSend)
  // and still be framed as one plain body.
  w.header().Set("Content-Length", std::to_string(buf.size()));
  w.WriteHeader(200);
  w.Write(buf);
  if (buf.capacity() > kKeptBufferBytes) {
    std::string().swap(buf);
  }
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::string extractLastUserMessage(const ChatRequest& req) {
  for (auto it = req.Messages.rbegin(); it != req.Messages.rend(); ++it) {
    if (EqualsIgnoreCase(it->Role, "user")) {
      return it->Content;
    }
  }
  return std::string();
}

EntityMap BuildEntityMap(const std::vector<pii::Entity>& entities) {
  EntityMap m;
  m.reserve(entities.size());
  for (const pii::Entity& e : entities) {
    if (!e.Pseudonym.empty()) {
      m.insert_or_assign(e.Pseudonym, e.OriginalValue);
    }
  }
  return m;
}

void replaceLastUserMessage(ChatRequest& req, std::string text) {
  for (auto it = req.Messages.rbegin(); it != req.Messages.rend(); ++it) {
    if (EqualsIgnoreCase(it->Role, "user")) {
      it->Content = std::move(text);
      return;
    }
  }
}

Handler::Handler(std::shared_ptr<provider::Adapter> adapter, std::shared_ptr<pii::Client> piiClient,
                 std::shared_ptr<auditlog::Logger> auditLogger,
                 std::shared_ptr<crypto::Encryptor> encryptor, log::Logger& logger)
    : adapter_(std::move(adapter)),
      piiClient_(std::move(piiClient)),
      auditLogger_(std::move(auditLogger)),
      encryptor_(std::move(encryptor)),
      logger_(logger) {}

Handler& Handler::WithFlagStore(std::shared_ptr<flags::FlagStore> store) {
  flagStore_ = std::move(store);
  return *this;
}

platform::http::Handler Handler::AsHandler() {
  return [self = shared_from_this()](Request& r, ResponseWriter& w) -> Task<void> {
    return self->ServeHTTP(w, r);
  };
}

template <class... Extra>
void Handler::LogLine(log::Level level, logMsg msg, const baseFields& b,
                      const Extra&... extra) const {
  if (!logger_.Enabled(level)) {
    return;
  }
  if (b.has_claims) {
    logger_.Log(level, msg.text,
                {log::String("request_id", b.request_id), log::String("model", b.model),
                 log::Bool("stream", b.stream), log::String("user_id", b.user_id),
                 log::String("tenant_id", b.tenant_id), extra...},
                msg.loc);
  } else {
    logger_.Log(level, msg.text,
                {log::String("request_id", b.request_id), log::String("model", b.model),
                 log::Bool("stream", b.stream), extra...},
                msg.loc);
  }
}

Task<void> Handler::ServeHTTP(ResponseWriter& w, Request& r) {
  RequestFacts facts;
  facts.StartTime = std::chrono::system_clock::now();
  facts.Started = std::chrono::steady_clock::now();
  facts.RequestID = std::string(middleware::RequestIDFromContext(r.ctx));

  Result<ChatRequest> decoded = provider::DecodeChatRequest(r.body);
  if (!decoded.ok()) {
    apierror::WriteError(
        w, apierror::NewBadRequestError("invalid JSON body: " + decoded.error().message()));
    co_return;
  }
  ChatRequest& req = *decoded;

  if (Error err = adapter_->Validate(req); !err.ok()) {
    writeError(w, err, &apierror::NewBadRequestError);
    co_return;
  }

  baseFields base;
  base.request_id = facts.RequestID;
  base.model = req.Model;
  base.stream = req.Stream;
  if (const middleware::UserClaims* claims = middleware::ClaimsFromContext(r.ctx)) {
    facts.UserID = claims->UserID;
    facts.TenantID = claims->TenantID;
    facts.Department = claims->Department;
    if (!claims->Roles.empty()) {
      facts.UserRole = claims->Roles.front();
    }
    base.has_claims = true;
    base.user_id = facts.UserID;
    base.tenant_id = facts.TenantID;
  }

  prompts p;
  if (!co_await pseudonymize(w, r, req, facts, p)) {
    co_return;
  }

  if (req.Stream) {
    // With the tenant's "pii_restore_stream" on, pseudonyms are restored in
    // the streamed deltas as well; by default they reach the client as is.
    if (p.entities && !p.entities->empty() && co_await restoreStreams(r, facts)) {
      restoringWriter rw(w, *p.entities);
      co_await handleStream(rw, r, req, base, p.forAudit, p.original, facts);
      (void)co_await rw.Finish();
    } else {
      co_await handleStream(w, r, req, base, p.forAudit, p.original, facts);
    }
  } else {
    co_await handleSend(w, r, req, base, p.entities ? &*p.entities : nullptr, p.forAudit,
                        p.original, facts);
  }
}

Task<bool> Handler::pseudonymize(ResponseWriter& w, Request& r, ChatRequest& req,
                                 RequestFacts& facts, prompts& out) {
  out.original = extractLastUserMessage(req);
  out.forAudit = out.original;
  // Without a client or a prompt nothing can run: skip the flag lookups too.
  if (!piiClient_ || out.original.empty()) {
    co_return true;
  }
  const bool askFlags = flagStore_ && !facts.TenantID.empty();
  if (askFlags) {
    // A failing store leaves detection on.
    Result<bool> on =
        co_await flagStore_->IsEnabled(r.ctx, facts.TenantID, std::string(flags::kPIIEnabled));
    if (on.ok() && !*on) {
      co_return true;
    }
  }
  bool zeroRetention = false;
  if (askFlags) {
    Result<bool> zr =
        co_await flagStore_->IsEnabled(r.ctx, facts.TenantID, std::string(flags::kZeroRetention));
    zeroRetention = zr.ok() && *zr;
  }

  Result<pii::DetectResult> found = co_await piiClient_->Detect(
      r.ctx, out.original, facts.TenantID, facts.RequestID, /*enableNER=*/true, zeroRetention);
  if (!found.ok()) {
    apierror::WriteError(
        w, apierror::NewUpstreamError("PII service error: " + found.error().message()));
    co_return false;
  }
  const std::vector<pii::Entity>& entities = found->Entities;
  facts.PIIEntityCount = static_cast<int>(entities.size());
  if (!entities.empty()) {
    std::vector<std::string_view> types;
    types.reserve(entities.size());
    for (const pii::Entity& e : entities) {
      types.push_back(e.EntityType);
    }
    facts.Sensitivity = routing::ScoreFromEntities(types);
    // The provider router routes on it.
    routing::WithSensitivity(r.ctx, facts.Sensitivity);
  }
  if (found->AnonymizedText != out.original) {
    out.forAudit = found->AnonymizedText;
    replaceLastUserMessage(req, std::move(found->AnonymizedText));
    out.entities = BuildEntityMap(entities);
    logger_.Debug("pii anonymized prompt",
                  {log::Int("entities", static_cast<int64_t>(entities.size())),
                   log::Int("pii_ms", found->ProcessingTimeMs)});
  }
  co_return true;
}

Task<bool> Handler::restoreStreams(Request& r, const RequestFacts& facts) {
  if (!flagStore_ || facts.TenantID.empty()) {
    co_return false;
  }
  Result<bool> on =
      co_await flagStore_->IsEnabled(r.ctx, facts.TenantID, std::string(kPIIRestoreStream));
  co_return on.ok() && *on;
}

Task<void> Handler::handleSend(ResponseWriter& w, Request& r, ChatRequest& req,
                               const baseFields& base, const EntityMap* entities,
                               std::string_view promptForAudit, std::string_view originalPrompt,
                               const RequestFacts& facts) {
  Result<ChatResponse> sent = co_await adapter_->Send(r.ctx, req);
  int64_t latencyMs = millisSince(facts.Started);

  if (!sent.ok()) {
    co_await fireAuditEntry(facts, req, nullptr, originalPrompt, promptForAudit, latencyMs,
                            sent.error());
    writeError(w, sent.error(), &apierror::NewUpstreamError);
    LogLine(log::Level::kError, "proxy send error", base, log::Err(sent.error()));
    co_return;
  }
  ChatResponse& resp = *sent;
  // Only message contents are restored; every other field is the provider's.
  if (entities != nullptr && !entities->empty()) {
    for (provider::Choice& c : resp.Choices) {
      c.Message.Content = Depseudonymize(c.Message.Content, entities);
    }
  }

  co_await fireAuditEntry(facts, req, &resp, originalPrompt, promptForAudit, latencyMs, Error());

  writeJSON(w, resp);
  // Send the answer before logging, so the log line is not on the client's
  // path, and a failed write is reported.
  if (w.CanFlush()) {
    if (Error err = co_await w.Flush(); !err.ok()) {
      LogLine(log::Level::kError, "encoding response", base, log::Err(err));
    }
  }

  LogLine(log::Level::kInfo, "proxy send ok", base,
          log::Duration("latency", std::chrono::steady_clock::now() - facts.Started),
          log::Int("total_tokens", resp.Usage.TotalTokens));
}

Task<void> Handler::handleStream(ResponseWriter& w, Request& r, ChatRequest& req,
                                 const baseFields& base, std::string_view promptForAudit,
                                 std::string_view originalPrompt, const RequestFacts& facts) {
  for (const auto& [name, value] : kSSEHeaders) {
    w.header().Set(name, value);
  }
  // The 200 goes out with the first event (see sseWriter).
  SseWriter sw(w);
  Error err = co_await adapter_->Stream(r.ctx, req, sw);
  int64_t latencyMs = millisSince(facts.Started);

  co_await fireAuditEntry(facts, req, nullptr, originalPrompt, promptForAudit, latencyMs, err);

  if (!err.ok()) {
    // Nothing reached the client yet: answer the error as a plain request
    // would. Otherwise end the stream with one error event and no [DONE]:
    // OpenAI clients read an end without [DONE] as a complete answer.
    if (!sw.started()) {
      for (const auto& [name, value] : kSSEHeaders) {
        w.header().Del(name);
      }
      writeError(w, err, &apierror::NewUpstreamError);
    } else if (!r.ctx.cancelled()) {  // else the client is gone
      co_await WriteErrorEvent(sw, err);
    }
    LogLine(log::Level::kError, "proxy stream error", base, log::Err(err));
    co_return;
  }
  LogLine(log::Level::kInfo, "proxy stream ok", base,
          log::Duration("latency", std::chrono::steady_clock::now() - facts.Started));
}

std::shared_ptr<Handler> NewWithAudit(std::shared_ptr<provider::Adapter> adapter,
                                      std::shared_ptr<pii::Client> piiClient,
                                      std::shared_ptr<auditlog::Logger> auditLogger,
                                      std::shared_ptr<crypto::Encryptor> encryptor,
                                      log::Logger& logger) {
  return std::make_shared<Handler>(std::move(adapter), std::move(piiClient), std::move(auditLogger),
                                   std::move(encryptor), logger);
}

}  // namespace ostrane::proxy
