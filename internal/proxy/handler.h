#pragma once
// The chat completion handler (POST /v1/chat/completions): decodes and
// validates the request, collects the caller's facts, runs the
// pseudonymisation step, dispatches through its Adapter (the provider
// router) and delivers the answer as one JSON body or as an SSE stream,
// handing every dispatch outcome to the audit step.
//
// Thread-safety: the handler's fields are read-only after start-up; every
// per-request value lives on the request's task.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/flags/flags.h"
#include "internal/pii/client.h"
#include "internal/provider/provider.h"
#include "internal/proxy/depseudo.h"
#include "internal/routing/sensitivity.h"
#include "platform/base/source_location.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

// Optional collaborators, each absent when its backend is not configured.
namespace ostrane::pii {
class Client;  // PII detection service client
}
namespace ostrane::auditlog {
class Logger;  // audit record queue
}
namespace ostrane::crypto {
class Encryptor;  // encrypts the stored prompt
}

namespace ostrane::proxy {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;
using provider::ChatRequest;
using provider::ChatResponse;

// Per-request facts shared by the handler's steps and the audit record.
struct RequestFacts {
  std::string RequestID;
  std::string TenantID;
  std::string UserID;
  std::string UserRole;  // first role of the claims
  std::string Department;
  routing::Sensitivity Sensitivity = routing::Sensitivity::kNone;
  int PIIEntityCount = 0;
  std::chrono::system_clock::time_point StartTime;  // dates the audit record
  std::chrono::steady_clock::time_point Started;    // measures latencies
};

// Content of the last message whose role is "user" (any case); empty if none.
std::string extractLastUserMessage(const ChatRequest& req);
// Replaces the content of that same message; does nothing when there is none.
void replaceLastUserMessage(ChatRequest& req, std::string text);
// Pseudonym -> original value for every entity with a pseudonym, in order
// (a later entity with the same pseudonym wins).
EntityMap BuildEntityMap(const std::vector<pii::Entity>& entities);

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<provider::Adapter> adapter, std::shared_ptr<pii::Client> piiClient,
          std::shared_ptr<auditlog::Logger> auditLogger,
          std::shared_ptr<crypto::Encryptor> encryptor, platform::log::Logger& logger);

  // Start-up only.
  Handler& WithFlagStore(std::shared_ptr<flags::FlagStore> store);

  Task<void> ServeHTTP(ResponseWriter& w, Request& r);

  // The route handler; keeps this handler alive.
  platform::http::Handler AsHandler();

 private:
  // The base log fields of every line after validation.
  struct baseFields {
    std::string_view request_id;
    std::string_view model;
    bool stream = false;
    bool has_claims = false;
    std::string_view user_id;
    std::string_view tenant_id;
  };

  // What the pseudonymisation step yields.
  struct prompts {
    std::string original;               // last user message as received
    std::string forAudit;               // the pseudonymised text when it was replaced
    std::optional<EntityMap> entities;  // absent when nothing was replaced
  };

  // Returns false when it has answered the request itself (PII failure).
  Task<bool> pseudonymize(ResponseWriter& w, Request& r, ChatRequest& req, RequestFacts& facts,
                          prompts& out);
  // Whether the tenant has streamed answers restored ("pii_restore_stream").
  Task<bool> restoreStreams(Request& r, const RequestFacts& facts);
  Task<void> handleSend(ResponseWriter& w, Request& r, ChatRequest& req, const baseFields& base,
                        const EntityMap* entities, std::string_view promptForAudit,
                        std::string_view originalPrompt, const RequestFacts& facts);
  Task<void> handleStream(ResponseWriter& w, Request& r, ChatRequest& req, const baseFields& base,
                          std::string_view promptForAudit, std::string_view originalPrompt,
                          const RequestFacts& facts);
  // Builds the request's audit record and queues it (audit.cc). Never fails
  // the request; awaits only the tenant's billing flag.
  Task<void> fireAuditEntry(const RequestFacts& facts, const ChatRequest& req,
                            const ChatResponse* resp, std::string_view originalPrompt,
                            std::string_view promptForAudit, int64_t latencyMs, const Error& err);

  // A log message that remembers where it was written.
  struct logMsg {
    logMsg(const char* t, SourceLocation l = SourceLocation::current()) : text(t), loc(l) {}
    std::string_view text;
    SourceLocation loc;
  };
  template <class... Extra>
  void LogLine(platform::log::Level level, logMsg msg, const baseFields& b,
               const Extra&... extra) const;

  const std::shared_ptr<provider::Adapter> adapter_;
  const std::shared_ptr<pii::Client> piiClient_;
  const std::shared_ptr<auditlog::Logger> auditLogger_;
  const std::shared_ptr<crypto::Encryptor> encryptor_;
  std::shared_ptr<flags::FlagStore> flagStore_;
  platform::log::Logger& logger_;
};

// The handler with its optional collaborators (each may be null).
std::shared_ptr<Handler> NewWithAudit(std::shared_ptr<provider::Adapter> adapter,
                                      std::shared_ptr<pii::Client> piiClient,
                                      std::shared_ptr<auditlog::Logger> auditLogger,
                                      std::shared_ptr<crypto::Encryptor> encryptor,
                                      platform::log::Logger& logger);

}  // namespace ostrane::proxy
