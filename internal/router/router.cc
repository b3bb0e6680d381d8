/*
 * Takes a chat request through an access check, a choice of providers and an ordered walk over
 * them. Send and Stream share the first two steps: authorize, then resolveWithEngine, which yields
 * a chain from the routing engine or a single provider from the prefix rules. The walk asks the
 * breaker before each attempt and tells it the outcome afterwards, and it stops early when the
 * client is gone, the time has run out or part of a stream has been sent. The registry, the rules
 * and the access settings are only read here; the health state that changes between requests is
 * kept in the breaker.
 */
#include "internal/router/router.h"

#include <utility>

#include "internal/apierror/errors.h"
#include "internal/middleware/context.h"
#include "platform/base/quote.h"
#include "platform/http/http.h"

namespace ostrane::router {

namespace log = platform::log;

// No prefix here is the beginning of another, so the order has no effect yet. With the first match
// winning, a longer prefix such as "gpt-4o" would have to stand above "gpt-" to be reached. The
// last three have no hyphen, so "phi3" and "philosopher" both go to ollama.
const std::vector<modelRule> defaultModelRules = {
    {"gpt-", "openai"},       {"o1-", "openai"},       {"o3-", "openai"},
    {"claude-", "anthropic"}, {"mistral-", "mistral"}, {"mixtral-", "mistral"},
    {"llama", "ollama"},      {"phi", "ollama"},       {"qwen", "ollama"},
};

namespace {

constexpr std::string_view kFallbackProvider = "openai";

bool hasRole(const std::vector<std::string>& roles, std::string_view role) {
  for (const auto& r : roles) {
    if (platform::http::EqualsIgnoreCase(r, role)) {
      return true;
    }
  }
  return false;
}

// Each entry is a prefix: "gpt-4o-mini" also admits "gpt-4o-mini-2024-07-18", while "gpt-4o" is
// shorter than the entry and stays out. An empty list admits nothing.
bool modelMatchesAny(std::string_view model, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (model.starts_with(a)) {  // equality included
      return true;
    }
  }
  return false;
}

// Records whether any byte of the answer went through it, so a failed
// provider is replaced only while the client has seen nothing of its stream.
class TrackingWriter : public ResponseWriter {
 public:
  explicit TrackingWriter(ResponseWriter& inner) : inner_(inner) {}

  platform::http::Headers& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    // A status alone already fixes the answer, so it counts even when no body follows.
    touched_ = true;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (!data.empty()) {
      touched_ = true;
    }
    inner_.Write(data);
  }
  bool CanFlush() const override { return inner_.CanFlush(); }
  Task<Error> Flush() override {
    // A flush can send the headers on their own, so it counts without any body bytes.
    touched_ = true;
    return inner_.Flush();
  }
  int status() const override { return inner_.status(); }
  bool committed() const override { return inner_.committed(); }

  bool touched() const { return touched_; }

 private:
  ResponseWriter& inner_;
  bool touched_ = false;
};

}  // namespace

// The order of the checks decides for callers with several roles. Admin or manager wins over
// everything; auditor comes next, so {"auditor", "user"} is refused while AuditorCanComplete is
// off, even for a model on the user list. Everyone else, including a caller with no role or an
// unknown one, is held to UserAllowedModels.
Error HasAccess(const std::vector<std::string>& roles, std::string_view model,
                const config::RBACConfig& rbac) {
  if (hasRole(roles, "admin") || hasRole(roles, "manager")) {
    return Error();
  }
  if (hasRole(roles, "auditor")) {
    if (rbac.AuditorCanComplete) {
      return Error();
    }
    return apierror::NewForbiddenError("auditors are not permitted to make completion requests");
  }
  if (modelMatchesAny(model, rbac.UserAllowedModels)) {
    return Error();
  }
  std::string msg = "model \"";
  msg += model;
  msg += "\" is not available for your role \u2014 allowed models for your role: [";
  for (size_t i = 0; i < rbac.UserAllowedModels.size(); i++) {
    if (i > 0) {
      msg += ", ";
    }
    msg += rbac.UserAllowedModels[i];
  }
  msg += "]. Contact your administrator to request access.";
  return apierror::NewForbiddenError(std::move(msg));
}

int64_t estimateTokens(const ChatRequest& req) {
  int64_t total = 0;
  for (const auto& m : req.Messages) {
    // The division is made per message: sizes 400, 401 and 3 give 100 + 100 + 0 = 200, where
    // dividing the sum of 804 would give 201.
    total += static_cast<int64_t>(m.Content.size() / 4);
  }
  return total;
}

// Both engine and breaker may be null, and each use tests for it: without an engine the static
// rules decide, without a breaker each provider is admitted and no outcome is recorded.
Router::Router(Adapters adapters, const config::RBACConfig& rbac, log::Logger& logger,
               std::shared_ptr<routing::Engine> engine,
               std::shared_ptr<circuitbreaker::Breaker> breaker)
    : adapters_(std::move(adapters)),
      modelRules_(defaultModelRules),
      rbac_(rbac),
      fallback_(kFallbackProvider),
      engine_(std::move(engine)),
      breaker_(std::move(breaker)),
      logger_(logger) {}

Router& Router::WithFlagStore(std::shared_ptr<flags::FlagStore> store) {
  flagStore_ = std::move(store);
  return *this;
}

Error Router::authorize(const Context& ctx, std::string_view model) const {
  // A request without claims is judged as one without roles, so it may still use the models on the
  // user list. The static vector gives both branches an object to refer to, so no role list is
  // copied.
  static const std::vector<std::string> kNoRoles;
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(ctx);
  return HasAccess(claims != nullptr ? claims->Roles : kNoRoles, model, rbac_);
}

// Two lookups: the provider of the first matching rule, then the fallback if that one is not
// registered. "claude-3-opus" with only openai and ollama registered goes to openai; with ollama
// alone neither lookup succeeds, and the error names anthropic, the provider the rule chose.
Result<Router::candidate> Router::resolve(std::string_view model) const {
  std::string_view chosen = fallback_;
  for (const auto& rule : modelRules_) {
    if (!model.empty() && model.starts_with(rule.prefix)) {
      chosen = rule.provider;
      break;
    }
  }
  if (auto it = adapters_.find(chosen); it != adapters_.end()) {
    // The candidate borrows the adapter and the map's key. Both stay valid as long as the router,
    // because adapters_ is const.
    return candidate{it->second.get(), it->first};
  }
  if (auto it = adapters_.find(fallback_); it != adapters_.end()) {
    return candidate{it->second.get(), it->first};
  }
  std::string msg = "no adapter configured for model ";
  AppendQuotedText(msg, model);
  msg += " (resolved to provider ";
  AppendQuotedText(msg, chosen);
  msg += ")";
  return Error(apierror::NewUpstreamError(std::move(msg)));
}

// The engine is not asked, so the adapter that validates here can differ from the one that Send or
// Stream later picks by policy.
Error Router::Validate(const ChatRequest& req) {
  auto c = resolve(req.Model);
  if (!c.ok()) {
    return c.error();
  }
  return c->adapter->Validate(req);
}

// Asks the adapters one after another in name order and stops at the first failure, so later ones
// are not asked. An empty registry passes.
Task<Error> Router::HealthCheck(Context& ctx) {
  for (const auto& [name, adapter] : adapters_) {
    Error err = co_await adapter->HealthCheck(ctx);
    if (!err.ok()) {
      co_return Error::Wrap("provider " + name + " unhealthy: ", err);
    }
  }
  co_return Error();
}

std::vector<circuitbreaker::Status> Router::ProviderStatuses() const {
  if (breaker_ == nullptr) {
    return {};
  }
  return breaker_->Statuses();
}

Task<bool> Router::isRoutingEnabled(Context& ctx) const {
  if (flagStore_ == nullptr) {
    co_return true;
  }
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(ctx);
  std::string tenant = claims != nullptr ? claims->TenantID : std::string();
  Result<bool> on =
      co_await flagStore_->IsEnabled(ctx, std::move(tenant), std::string(flags::kRoutingEnabled));
  // A failing store leaves policy routing on.
  co_return !on.ok() || *on;
}

routing::RoutingContext Router::buildRoutingContext(const Context& ctx,
                                                    const ChatRequest& req) const {
  routing::RoutingContext rc;
  rc.Model = req.Model;
  rc.TokenEstimate = estimateTokens(req);
  if (const middleware::UserClaims* claims = middleware::ClaimsFromContext(ctx)) {
    rc.TenantID = claims->TenantID;
    rc.Department = claims->Department;
    if (!claims->Roles.empty()) {
      // Only the first role reaches the engine: {"admin", "user"} is seen as "admin", so the order
      // of the roles in the claims matters to routing, though not to HasAccess.
      rc.UserRole = claims->Roles.front();
    }
  }
  rc.Sensitivity = routing::SensitivityFromContext(ctx).value_or(routing::Sensitivity::kNone);
  return rc;
}

// Keeps the policy's order, the primary first, and silently drops names that are not registered:
// "azure" with the fallback "anthropic" becomes a chain of anthropic alone. Duplicates stay and
// are tried again. The policy's model is not used; adapters receive the request's own model. A
// successful result has at least one entry, which the walks rely on.
Result<Router::chain> Router::buildFallbackChain(std::string_view provider,
                                                 std::string_view /*model*/,
                                                 const std::vector<std::string>& fallbacks) const {
  chain c;
  c.reserve(1 + fallbacks.size());
  auto keep = [&](std::string_view name) {
    if (auto it = adapters_.find(name); it != adapters_.end()) {
      c.push_back(candidate{it->second.get(), it->first});
    }
  };
  keep(provider);
  for (const auto& f : fallbacks) {
    keep(f);
  }
  if (c.empty()) {
    std::string msg = "no adapter configured for provider ";
    AppendQuotedText(msg, provider);
    msg += " or its fallbacks";
    return Error(apierror::NewUpstreamError(std::move(msg)));
  }
  return c;
}

Task<Result<Router::chain>> Router::resolveWithEngine(Context& ctx, const ChatRequest& req) const {
  // Without an engine the flag store is not asked at all, since the null test comes first.
  if (engine_ != nullptr && co_await isRoutingEnabled(ctx)) {
    routing::RoutingContext rc = buildRoutingContext(ctx, req);
    Result<std::optional<routing::Action>> match = co_await engine_->Evaluate(ctx, rc);
    // Engine failures and no match fall through to the static choice.
    if (match.ok() && match->has_value()) {
      const routing::Action& action = **match;
      Result<chain> c = buildFallbackChain(action.Provider, action.Model, action.FallbackProviders);
      if (c.ok()) {
        co_return c;
      }
      logger_.Warn("routing engine matched but providers not configured, using static rules",
                   {log::String("provider", action.Provider)});
    }
  }
  Result<candidate> one = resolve(req.Model);
  if (!one.ok()) {
    co_return one.error();
  }
  // A static choice is a chain of one, so when this provider fails or its circuit is open, the
  // request fails with it.
  co_return chain{*one};
}

namespace {

// An upstream answer that blames the caller's own request (invalid request,
// too large, unprocessable) says nothing about the provider's health: it must
// not let one caller's malformed requests open the circuit for everyone.
bool BlamesRequest(const Error& err) {
  // An error that carries no APIError, such as a decoding failure, gives null here and so counts
  // against the provider.
  const apierror::APIError* api = apierror::AsAPIError(err);
  return api != nullptr &&
         (api->HTTPStatus == 400 || api->HTTPStatus == 413 || api->HTTPStatus == 422);
}

// A failed attempt's verdict: a breaker failure, or for a request-blamed
// answer neither failure nor success (a probe slot it held is freed).
void ReportFailure(circuitbreaker::Breaker* breaker, std::string_view name, const Error& err) {
  if (breaker == nullptr) {
    return;
  }
  if (BlamesRequest(err)) {
    breaker->Release(name);
  } else {
    breaker->Failure(name);
  }
}

}  // namespace

// A true result may have taken the breaker's only probe slot, so the walks follow each admitted
// attempt with one Success, Failure or Release. A new way out of a walk has to do the same, or the
// slot stays taken.
bool Router::admit(std::string_view name, Error& last) const {
  if (breaker_ == nullptr || breaker_->Allow(name)) {
    return true;
  }
  logger_.Warn("circuit breaker open, skipping provider", {log::String("provider", name)});
  // Kept as the walk's error, so a chain whose providers are all skipped still ends in a failure.
  // It also replaces the error of an earlier candidate.
  last = apierror::NewUpstreamError("circuit breaker open for provider " + std::string(name));
  return false;
}

// True also means that the attempt has been released, so the caller must return without reporting
// it again. An expired request gives false while the provider was silent, and true once it had
// sent something.
bool Router::clientLeft(const Context& ctx, std::string_view name, bool silent) const {
  // A request whose time ran out while the provider had sent nothing is the
  // provider's failure, as a time-out of its own would be.
  if (!ctx.cancelled() || (ctx.expired() && silent)) {
    return false;
  }
  if (breaker_ != nullptr) {
    breaker_->Release(name);
  }
  return true;
}

void Router::logDispatch(const Context& ctx, std::string_view op, std::string_view model,
                         std::string_view provider) const {
  // Tested first, so the fields are not built for a line that would be dropped.
  if (!logger_.Enabled(log::Level::kInfo)) {
    return;
  }
  if (const middleware::UserClaims* claims = middleware::ClaimsFromContext(ctx)) {
    logger_.Info(
        "routing request",
        {log::String("op", op), log::String("model", model), log::String("provider", provider),
         log::String("user_id", claims->UserID), log::String("tenant_id", claims->TenantID)});
  } else {
    logger_.Info("routing request", {log::String("op", op), log::String("model", model),
                                     log::String("provider", provider)});
  }
}

Task<Result<ChatResponse>> Router::sendWithFallback(Context& ctx, ChatRequest& req,
                                                    const chain& c) {
  // Each pass that does not return sets this, either in admit or at the end of the loop. As the
  // chain is never empty, the error returned after the loop is a real one.
  Error last;
  for (const candidate& p : c) {
    if (!admit(p.name, last)) {
      continue;
    }
    logDispatch(ctx, "send", req.Model, p.name);
    Result<ChatResponse> r = co_await p.adapter->Send(ctx, req);
    if (r.ok()) {
      if (breaker_ != nullptr) {
        breaker_->Success(p.name);
      }
      // Replaces whatever the adapter put there with its registered name, the same one that keys
      // the breaker.
      r->Provider = std::string(p.name);
      co_return r;
    }
    // A cancelled request leaves nobody to answer: no further candidates.
    if (clientLeft(ctx, p.name, /*silent=*/true)) {
      co_return r.error();
    }
    // Reported before the cancelled test below, so a provider that used up all the time is still
    // charged with it.
    ReportFailure(breaker_.get(), p.name, r.error());
    logger_.Warn("provider failed, trying fallback",
                 {log::String("provider", p.name), log::Err(r.error())});
    if (ctx.cancelled()) {
      co_return r.error();  // the time ran out: none left for another
    }
    last = r.error();
  }
  co_return last;
}

Task<Error> Router::streamWithFallback(Context& ctx, ChatRequest& req, ResponseWriter& w,
                                       const chain& c) {
  // One tracker serves the whole walk. The loop ends as soon as it is touched, so each further
  // attempt starts with a stream the client has seen nothing of.
  TrackingWriter tw(w);
  Error last;
  for (const candidate& p : c) {
    if (!admit(p.name, last)) {
      continue;
    }
    logDispatch(ctx, "stream", req.Model, p.name);
    Error err = co_await p.adapter->Stream(ctx, req, tw);
    if (err.ok()) {
      if (breaker_ != nullptr) {
        breaker_->Success(p.name);
      }
      co_return Error();
    }
    if (clientLeft(ctx, p.name, /*silent=*/!tw.touched())) {
      co_return err;
    }
    ReportFailure(breaker_.get(), p.name, err);
    // Once part of a stream reached the client, another provider's stream
    // would be spliced onto it: the failure ends the answer instead.
    if (tw.touched()) {
      logger_.Warn("provider failed mid-stream, not falling back",
                   {log::String("provider", p.name), log::Err(err)});
      co_return err;
    }
    logger_.Warn("provider failed, trying fallback",
                 {log::String("provider", p.name), log::Err(err)});
    if (ctx.cancelled()) {
      co_return err;  // the time ran out: none left for another
    }
    last = err;
  }
  co_return last;
}

Task<Result<ChatResponse>> Router::Send(Context& ctx, ChatRequest& req) {
  // Comes before everything else, so a refused request reaches neither the flag store nor the
  // engine, the breaker or an adapter.
  if (Error err = authorize(ctx, req.Model); !err.ok()) {
    co_return err;
  }
  Result<chain> c = co_await resolveWithEngine(ctx, req);
  if (!c.ok()) {
    co_return c.error();
  }
  // The chain is passed by reference and lives in this coroutine's frame, so the walk has to be
  // awaited here and not handed back as a task.
  co_return co_await sendWithFallback(ctx, req, *c);
}

Task<Error> Router::Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) {
  // A failure here or in the choice of providers leaves w unwritten, so the caller can still send
  // an error answer of its own.
  if (Error err = authorize(ctx, req.Model); !err.ok()) {
    co_return err;
  }
  Result<chain> c = co_await resolveWithEngine(ctx, req);
  if (!c.ok()) {
    co_return c.error();
  }
  co_return co_await streamWithFallback(ctx, req, w, *c);
}

std::shared_ptr<Router> New(Adapters adapters, const config::RBACConfig& rbac,
                            log::Logger& logger) {
  return std::make_shared<Router>(std::move(adapters), rbac, logger);
}

std::shared_ptr<Router> NewWithEngine(Adapters adapters, std::shared_ptr<routing::Engine> engine,
                                      const config::RBACConfig& rbac, log::Logger& logger) {
  return std::make_shared<Router>(std::move(adapters), rbac, logger, std::move(engine));
}

std::shared_ptr<Router> NewWithEngineAndBreaker(Adapters adapters,
                                                std::shared_ptr<routing::Engine> engine,
                                                std::shared_ptr<circuitbreaker::Breaker> breaker,
                                                const config::RBACConfig& rbac,
                                                log::Logger& logger) {
  return std::make_shared<Router>(std::move(adapters), rbac, logger, std::move(engine),
                                  std::move(breaker));
}

}  // namespace ostrane::router
