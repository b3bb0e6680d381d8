#pragma once
// The provider router: the Adapter the chat handler talks to. It checks the
// caller's role against the model, picks a provider chain (the tenant's
// routing policy when policy routing is on, else the static model rules),
// and tries the chain in order, skipping providers whose circuit is open and
// reporting every outcome to the breaker.
//
// Thread-safety: read-only after construction (WithFlagStore included, which
// belongs to start-up); serves all requests concurrently without locks.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/circuitbreaker/breaker.h"
#include "internal/config/config.h"
#include "internal/flags/flags.h"
#include "internal/provider/provider.h"
#include "internal/routing/engine.h"
#include "platform/log/log.h"

namespace ostrane::router {

using platform::http::ResponseWriter;
using platform::http::Task;
using provider::Adapter;
using provider::ChatRequest;
using provider::ChatResponse;

// The adapter registry: provider name -> adapter, filled once at start.
using Adapters = std::map<std::string, std::shared_ptr<Adapter>, std::less<>>;

// One static rule: a model whose name begins with `prefix` goes to `provider`.
struct modelRule {
  std::string_view prefix;
  std::string_view provider;
};

// Searched top to bottom, first match wins.
extern const std::vector<modelRule> defaultModelRules;

// The access rule of roles (case-insensitive) to a model (case-sensitive).
// A refusal is a 403 permission_error APIError.
Error HasAccess(const std::vector<std::string>& roles, std::string_view model,
                const config::RBACConfig& rbac);

// Sum over all messages of content bytes / 4, rounded down per message.
int64_t estimateTokens(const ChatRequest& req);

class Router : public Adapter {
 public:
  // `rbac` must outlive the router (it is the configuration's section).
  Router(Adapters adapters, const config::RBACConfig& rbac, platform::log::Logger& logger,
         std::shared_ptr<routing::Engine> engine = nullptr,
         std::shared_ptr<circuitbreaker::Breaker> breaker = nullptr);

  // Stores the flag store consulted for "routing_enabled"; start-up only.
  Router& WithFlagStore(std::shared_ptr<flags::FlagStore> store);

  Task<Error> HealthCheck(Context& ctx) override;
  Task<Result<ChatResponse>> Send(Context& ctx, ChatRequest& req) override;
  Task<Error> Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) override;
  // Static resolution of the model, then that adapter's Validate. No access
  // check, no routing policy.
  Error Validate(const ChatRequest& req) override;

  // The breaker's view of every provider; empty without a breaker.
  std::vector<circuitbreaker::Status> ProviderStatuses() const;

 private:
  friend struct RouterPeer;  // tests

  // One chain position: the adapter and the name it is registered under
  // (which keys the breaker and is stamped into the answer).
  struct candidate {
    Adapter* adapter;
    std::string_view name;  // points into adapters_
  };
  using chain = std::vector<candidate>;

  Error authorize(const Context& ctx, std::string_view model) const;
  Result<candidate> resolve(std::string_view model) const;
  Task<bool> isRoutingEnabled(Context& ctx) const;
  routing::RoutingContext buildRoutingContext(const Context& ctx, const ChatRequest& req) const;
  Task<Result<chain>> resolveWithEngine(Context& ctx, const ChatRequest& req) const;
  Result<chain> buildFallbackChain(std::string_view provider, std::string_view model,
                                   const std::vector<std::string>& fallbacks) const;
  Task<Result<ChatResponse>> sendWithFallback(Context& ctx, ChatRequest& req, const chain& c);
  Task<Error> streamWithFallback(Context& ctx, ChatRequest& req, ResponseWriter& w, const chain& c);
  void logDispatch(const Context& ctx, std::string_view op, std::string_view model,
                   std::string_view provider) const;
  // Shared by both walks: skip an open circuit, recording the circuit-open error.
  bool admit(std::string_view name, Error& last) const;
  // Whether a failed attempt was cut short by a client that went away: it
  // says nothing about the provider, so the attempt is released (no breaker
  // failure). A request whose time ran out while the provider had sent
  // nothing (`silent`) does not count as that.
  bool clientLeft(const Context& ctx, std::string_view name, bool silent) const;

  const Adapters adapters_;
  const std::vector<modelRule>& modelRules_;
  const config::RBACConfig& rbac_;
  const std::string fallback_;
  const std::shared_ptr<routing::Engine> engine_;
  const std::shared_ptr<circuitbreaker::Breaker> breaker_;
  std::shared_ptr<flags::FlagStore> flagStore_;
  platform::log::Logger& logger_;
};

// A router over the registry with the static rules and the fallback "openai".
std::shared_ptr<Router> New(Adapters adapters, const config::RBACConfig& rbac,
                            platform::log::Logger& logger);
// ... that also consults the routing engine (may be null).
std::shared_ptr<Router> NewWithEngine(Adapters adapters, std::shared_ptr<routing::Engine> engine,
                                      const config::RBACConfig& rbac,
                                      platform::log::Logger& logger);
// ... and reports to the breaker.
std::shared_ptr<Router> NewWithEngineAndBreaker(Adapters adapters,
                                                std::shared_ptr<routing::Engine> engine,
                                                std::shared_ptr<circuitbreaker::Breaker> breaker,
                                                const config::RBACConfig& rbac,
                                                platform::log::Logger& logger);

}  // namespace ostrane::router
