#include "cmd/proxy/assembly.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "internal/admin/admin.h"
#include "internal/auditlog/clickhouse_logger.h"
#include "internal/circuitbreaker/breaker.h"
#include "internal/cluster/notifier.h"
#include "internal/cluster/pg_notifier.h"
#include "internal/compliance/handler.h"
#include "internal/crypto/aes.h"
#include "internal/flags/cached_store.h"
#include "internal/flags/mem_store.h"
#include "internal/flags/pg_store.h"
#include "internal/health/health.h"
#include "internal/health/pages.h"
#include "internal/health/playground.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/middleware.h"
#include "internal/middleware/auth.h"
#include "internal/middleware/clientaddr.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/oidc.h"
#include "internal/middleware/recover.h"
#include "internal/middleware/requestid.h"
#include "internal/middleware/securityheaders.h"
#include "internal/pii/analyze.h"
#include "internal/pii/client.h"
#include "internal/provider/anthropic/anthropic.h"
#include "internal/provider/azure/azure.h"
#include "internal/provider/mistral/mistral.h"
#include "internal/provider/ollama/ollama.h"
#include "internal/provider/openai/openai.h"
#include "internal/proxy/handler.h"
#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/middleware.h"
#include "internal/ratelimit/redis_limiter.h"
#include "internal/ratelimit/store.h"
#include "internal/ratelimit/sync.h"
#include "internal/router/router.h"
#include "internal/routing/cache.h"
#include "internal/routing/engine.h"
#include "internal/routing/store.h"
#include "platform/clickhouse/clickhouse.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"
#include "platform/redis/client.h"

namespace ostrane::proxy_main {
namespace {

namespace http = platform::http;
namespace log = platform::log;
using std::chrono::seconds;

std::unique_ptr<log::Logger> buildLogger(const std::string& level, const std::string& format) {
  return std::make_unique<log::Logger>(
      log::ParseLevel(level), format == "console" ? log::Format::kConsole : log::Format::kJSON);
}

// I/O threads: the CPUs this process may run on.
int IoThreads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return n;
    }
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// routing.cache_ttl_seconds as a duration; 0 or less is left for the cache
// to replace by its default, and an absurdly large value is capped so that
// it cannot overflow the clock's nanoseconds.
std::chrono::nanoseconds RoutingTTL(int64_t secs) {
  constexpr int64_t kMaxSeconds = int64_t{10} * 365 * 24 * 3600;
  return seconds(std::min(secs, kMaxSeconds));
}

// The provider router as the admin API's source of circuit states.
class RouterStatuses final : public admin::ProviderRouter {
 public:
  explicit RouterStatuses(std::shared_ptr<const router::Router> r) : router_(std::move(r)) {}
  std::vector<circuitbreaker::Status> ProviderStatuses() const override {
    return router_->ProviderStatuses();
  }

 private:
  std::shared_ptr<const router::Router> router_;
};

// Step 12: the ClickHouse audit logger, started, or null when disabled. The
// schema comes from the file relative to the working directory, else from
// the copy built into the binary (a service started elsewhere).
std::shared_ptr<auditlog::ClickHouseLogger> BuildAuditLogger(const config::Config& cfg,
                                                             log::Logger& logger) {
  if (cfg.ClickHouse.DSN.empty()) {
    logger.Warn("clickhouse.dsn not set — audit logging disabled");
    return nullptr;
  }
  auto store = auditlog::NewClickHouseLogger(cfg.ClickHouse.DSN, cfg.ClickHouse.MaxConns,
                                             cfg.ClickHouse.DialTimeoutSec, logger);
  if (!store.ok()) {
    if (cfg.Server.Env == "development") {
      logger.Warn("ClickHouse unavailable — audit logging disabled", {log::Err(store.error())});
      return nullptr;
    }
    logger.Fatal("ClickHouse init failed", {log::Err(store.error())});
  }
  const std::string path(auditlog::kAuditLogsDDLPath);
  const bool from_file = std::filesystem::exists(path);
  Error ddl =
      from_file ? (*store)->ApplyDDL(path) : (*store)->ApplyDDLText(auditlog::kAuditLogsDDL);
  if (!ddl.ok()) {
    logger.Warn("ClickHouse DDL apply failed — audit logging disabled", {log::Err(ddl)});
    return nullptr;
  }
  logger.Info(from_file ? "ClickHouse schema applied from file"
                        : "ClickHouse schema file not found — built-in schema applied",
              {log::String("path", path)});
  (*store)->Start();
  logger.Info("ClickHouse audit logger started",
              {log::String("dsn", platform::clickhouse::MaskDSN(cfg.ClickHouse.DSN))});
  return *store;
}

}  // namespace

int Run(const config::Config& cfg, const sigset_t& signals) {
  const bool development = cfg.Server.Env == "development";

  // 2. Logger.
  auto logger_ptr = buildLogger(cfg.Log.Level, cfg.Log.Format);
  log::Logger& logger = *logger_ptr;

  // The server owns the I/O context that every outbound socket of the
  // adapters is bound to, so it is declared before them and destroyed after
  // them. Its handler is filled in once the routes exist (step 16).
  http::Handler handler;
  http::ServerOptions server_options;
  server_options.port = static_cast<uint16_t>(cfg.Server.Port);
  server_options.threads = IoThreads();
  server_options.own_answer_headers = middleware::SecurityHeaderLines(cfg.Server.Env);
  http::Server server(server_options, [&handler](http::Request& req, http::ResponseWriter& w) {
    return handler(req, w);
  });

  // 3-4. Identity provider.
  const std::string issuer = cfg.Keycloak.BaseURL + "/realms/" + cfg.Keycloak.Realm;
  logger.Info("initialising OIDC verifier", {log::String("issuer", issuer)});
  std::shared_ptr<middleware::TokenVerifier> verifier;
  {
    middleware::OIDCOptions options;
    options.logger = &logger;
    // Verified tokens are remembered by their SHA-256, never past their
    // expiry and never across a key-set change: a client's repeated token
    // then costs a hash instead of a signature check.
    options.token_cache_size = 10000;
    auto oidc = middleware::OIDCVerifier::Create(issuer, cfg.Keycloak.ClientID, options);
    if (oidc.ok()) {
      verifier = *oidc;
    } else if (development) {
      // The development identity takes over (logged with the /v1 group).
      logger.Warn("OIDC verifier unavailable — JWT auth will reject all requests",
                  {log::Err(oidc.error())});
    } else {
      logger.Fatal("failed to initialise OIDC verifier", {log::Err(oidc.error())});
    }
  }

  // 5. Adapter registry.
  router::Adapters adapters;
  {
    const auto& p = cfg.Providers;
    adapters["openai"] = provider::openai::New(provider::openai::Config{
        p.OpenAI.APIKey, p.OpenAI.BaseURL, static_cast<int>(p.OpenAI.TimeoutSeconds),
        static_cast<int>(p.OpenAI.MaxConns)});
    if (!p.Anthropic.APIKey.empty()) {
      adapters["anthropic"] = provider::anthropic::New(provider::anthropic::Config{
          p.Anthropic.APIKey, p.Anthropic.BaseURL, p.Anthropic.Version,
          static_cast<int>(p.Anthropic.TimeoutSeconds), static_cast<int>(p.Anthropic.MaxConns)});
      logger.Info("Anthropic adapter enabled");
    }
    if (!p.Azure.APIKey.empty() && !p.Azure.ResourceName.empty()) {
      provider::azure::Config az{p.Azure.APIKey,
                                 p.Azure.ResourceName,
                                 p.Azure.DeploymentID,
                                 p.Azure.APIVersion,
                                 static_cast<int>(p.Azure.TimeoutSeconds),
                                 static_cast<int>(p.Azure.MaxConns)};
      adapters["azure"] = p.Azure.BaseURL.empty()
                              ? provider::azure::New(az)
                              : provider::azure::NewWithBaseURL(p.Azure.BaseURL, az);
      logger.Info("Azure OpenAI adapter enabled",
                  {log::String("resource", p.Azure.ResourceName),
                   log::String("deployment", p.Azure.DeploymentID)});
    }
    if (!p.Mistral.APIKey.empty()) {
      adapters["mistral"] = provider::mistral::New(provider::mistral::Config{
          p.Mistral.APIKey, p.Mistral.BaseURL, static_cast<int>(p.Mistral.TimeoutSeconds),
          static_cast<int>(p.Mistral.MaxConns)});
      logger.Info("Mistral adapter enabled");
    }
    adapters["ollama"] = provider::ollama::New(
        provider::ollama::Config{p.Ollama.BaseURL, static_cast<int>(p.Ollama.TimeoutSeconds),
                                 static_cast<int>(p.Ollama.MaxConns)});
    logger.Info(
        "Ollama adapter enabled",
        {log::String("base_url", p.Ollama.BaseURL.empty() ? provider::ollama::kDefaultBaseURL
                                                          : std::string_view(p.Ollama.BaseURL))});
  }

  // 6. Database.
  std::shared_ptr<platform::pg::Pool> db;
  if (!cfg.Database.URL.empty()) {
    auto pool = platform::pg::Pool::Open(
        cfg.Database.URL,
        {static_cast<int>(cfg.Database.MaxOpenConns), static_cast<int>(cfg.Database.MaxIdleConns)});
    if (!pool.ok()) {
      logger.Fatal("failed to open database", {log::Err(pool.error())});
    }
    if (Error err = (*pool)->Ping(); !err.ok()) {
      if (development) {
        logger.Warn("database unavailable — routing engine disabled", {log::Err(err)});
      } else {
        logger.Fatal("database ping failed", {log::Err(err)});
      }
    } else {
      db = *pool;
      logger.Info("database connected",
                  {log::String("url", platform::pg::MaskPassword(cfg.Database.URL))});
    }
  }

  // 7. Routing engine (only with a database).
  std::shared_ptr<routing::Engine> engine;
  std::shared_ptr<routing::PgStore> rule_store;
  if (db) {
    rule_store = routing::NewPgStore(db, logger);
    auto cache = std::make_shared<routing::RuleCache>(
        rule_store, RoutingTTL(cfg.Routing.CacheTTLSeconds), logger);
    engine = routing::New(cache, logger);
    engine->Start();
    logger.Info("routing engine started", {log::Duration("cache_ttl", cache->ttl())});
  }

  // 8. Circuit breaker.
  auto breaker = circuitbreaker::New(5, seconds(60));
  logger.Info("circuit breaker initialised",
              {log::Int("threshold", 5), log::Duration("open_ttl", seconds(60))});

  // 9. Provider router.
  const size_t adapter_count = adapters.size();
  auto provider_router =
      router::NewWithEngineAndBreaker(std::move(adapters), engine, breaker, cfg.RBAC, logger);
  logger.Info("provider router initialised",
              {log::Int("adapter_count", static_cast<int64_t>(adapter_count)),
               log::Strings("user_allowed_models", cfg.RBAC.UserAllowedModels),
               log::Bool("routing_engine", engine != nullptr)});

  // 10. PII client.
  std::shared_ptr<pii::Client> pii_client;
  if (cfg.PII.Enabled) {
    auto built = pii::Client::New(cfg.PII.ServiceAddr, std::chrono::milliseconds(cfg.PII.TimeoutMs),
                                  cfg.PII.FailOpen, logger);
    if (!built.ok()) {
      logger.Warn("PII client init failed — PII disabled", {log::Err(built.error())});
    } else {
      pii_client = *built;
      pii_client->SetBusyPoll(std::chrono::microseconds(cfg.PII.BusyPollUs));
      logger.Info("PII client connected", {log::String("addr", cfg.PII.ServiceAddr)});
    }
  }

  // 11. Prompt encryptor.
  std::shared_ptr<crypto::Encryptor> encryptor;
  if (cfg.Crypto.AESKeyBase64.empty()) {
    logger.Warn("OSTRANE_CRYPTO_AES_KEY_BASE64 not set — prompt encryption disabled");
  } else if (auto enc = crypto::NewEncryptor(cfg.Crypto.AESKeyBase64); !enc.ok()) {
    logger.Warn("crypto encryptor init failed — prompt encryption disabled",
                {log::Err(enc.error())});
  } else {
    encryptor = *enc;
    logger.Info("AES-256-GCM encryptor enabled");
  }

  // 12. Audit logger.
  std::shared_ptr<auditlog::ClickHouseLogger> audit_logger = BuildAuditLogger(cfg, logger);

  // 13. Flag store.
  std::shared_ptr<flags::FlagStore> flag_store;
  std::shared_ptr<flags::CachedFlagStore> cached_flags;
  if (db) {
    // Flags are read on every routed request: answers are remembered for
    // the routing cache's time-to-live; writes through this store (the
    // admin API) are seen at once, and any other change to the table as
    // soon as the database announces it (see the change notifications).
    cached_flags = std::make_shared<flags::CachedFlagStore>(
        std::make_shared<flags::PgFlagStore>(db), RoutingTTL(cfg.Routing.CacheTTLSeconds));
    flag_store = cached_flags;
    logger.Info("feature flag store: PostgreSQL");
  } else {
    flag_store = std::make_shared<flags::MemFlagStore>();
    logger.Warn("feature flag store: in-memory (no database)");
  }
  provider_router->WithFlagStore(flag_store);

  // 14. Chat handler.
  auto chat = proxy::NewWithAudit(provider_router, pii_client, audit_logger, encryptor, logger);
  chat->WithFlagStore(flag_store);

  // 15. Rate limiter.
  ratelimit::RateLimitConfig defaults;
  defaults.RequestsPerMin = cfg.RateLimit.DefaultTenantRPM;
  defaults.BurstSize = cfg.RateLimit.DefaultTenantBurst;
  defaults.UserRPM = cfg.RateLimit.DefaultUserRPM;
  defaults.UserBurst = cfg.RateLimit.DefaultUserBurst;
  defaults.IsEnabled = true;
  auto limiter = std::make_shared<ratelimit::Limiter>(defaults, logger);
  std::shared_ptr<ratelimit::Store> rl_store;
  if (db) {
    rl_store = std::make_shared<ratelimit::Store>(db, logger);
    ratelimit::LoadOverrides(*rl_store, *limiter, logger);
  }
  // With redis.url, every replica spends from the same buckets in Redis; the
  // in-process buckets above decide while Redis is unreachable.
  std::unique_ptr<ratelimit::RedisLimiter> shared_limiter;
  if (!cfg.Redis.URL.empty()) {
    auto created = ratelimit::RedisLimiter::Create(cfg.Redis.URL, *limiter, logger);
    if (!created.ok()) {
      // Like any optional backend: the service runs without it.
      logger.Warn("invalid redis.url — rate limits kept in this process",
                  {log::Err(created.error())});
    } else {
      shared_limiter = std::move(created).value();
      logger.Info("rate limits shared through Redis",
                  {log::String("url", platform::redis::MaskPassword(cfg.Redis.URL))});
    }
  }
  logger.Info("rate limiter initialised",
              {log::Int("default_tenant_rpm", cfg.RateLimit.DefaultTenantRPM),
               log::Int("default_user_rpm", cfg.RateLimit.DefaultUserRPM)});

  // Replicas sharing the database tell each other about override and
  // policy changes; the admin endpoints that make them publish through
  // `notifier`. Declared after what its handlers touch, so that it stops
  // listening before they go.
  std::shared_ptr<cluster::ChangeNotifier> notifier = std::make_shared<cluster::NoopNotifier>();
  if (db) {
    cluster::ChangeHandlers on_change;
    on_change.rate_limit = [&](std::string tenant) -> http::Task<void> {
      (void)co_await ratelimit::ApplyStoredOverride(*rl_store, *limiter, std::move(tenant), logger);
    };
    if (engine) {
      on_change.routing_policies = [cache = engine->Cache()](std::string tenant) {
        cache->Invalidate(tenant);
      };
    }
    on_change.flags = [cached_flags] { cached_flags->ForgetAll(); };
    on_change.resync = [&, cache = engine ? engine->Cache() : nullptr]() -> http::Task<void> {
      // Whatever was announced while the channel was down: rules and flags
      // reload on their next request, overrides now.
      if (cache) {
        cache->InvalidateAll();
      }
      cached_flags->ForgetAll();
      (void)co_await ratelimit::ReloadOverrides(*rl_store, *limiter, logger);
    };
    auto pg_notifier = std::make_shared<cluster::PgChangeNotifier>(cfg.Database.URL, db,
                                                                   std::move(on_change), logger);
    pg_notifier->Start();
    notifier = pg_notifier;
    logger.Info("change notifications: PostgreSQL", {log::String("channel", cluster::kChannel)});
  }

  // 16. Routes and middleware chains.
  http::Router root;
  root.Use(middleware::SecurityHeaders(cfg.Server.Env));
  root.Use(middleware::RequestID);
  root.Use(middleware::ClientAddress());
  root.Use(middleware::Recover());
  if (cfg.Metrics.Enabled) {
    root.Use(metrics::Middleware("openai"));
  }
  health::RegisterPages(root);
  root.Get("/healthz", health::Handler);
  root.Get("/playground", health::PlaygroundHandler);
  root.Post("/playground/analyze", health::PlaygroundAnalyzeHandler(pii_client, logger));
  if (cfg.Metrics.Enabled) {
    root.Get(cfg.Metrics.Path, metrics::ExpositionHandler());
  }

  auto v1 = std::make_unique<http::Router>();
  v1->Use(middleware::CORS(cfg.Server.AllowedOrigins));
  if (!verifier) {
    auto mock = std::make_shared<middleware::MockVerifier>();
    mock->Claims = middleware::DevelopmentClaims();
    verifier = mock;
    logger.Warn("running in DEV mode — JWT validation is DISABLED");
  }
  v1->Use(middleware::Auth(verifier));
  v1->Use(shared_limiter ? ratelimit::RateLimit(*shared_limiter) : ratelimit::RateLimit(*limiter));
  v1->Post("/chat/completions", chat->AsHandler());
  // The admin API exists exactly when the routing engine does; the handler
  // outlives the routes until the end of Run.
  std::shared_ptr<admin::Handler> admin_handler;
  if (engine) {
    // The audit reader (logs and costs) exists only with ClickHouse.
    admin_handler = audit_logger
                        ? admin::NewWithAudit(rule_store, engine->Cache(), audit_logger, logger)
                        : admin::New(rule_store, engine->Cache(), logger);
    admin_handler->WithDB(db)
        .WithRouter(std::make_shared<RouterStatuses>(provider_router))
        .WithRateLimiter(limiter)
        .WithFlagStore(flag_store)
        .WithNotifier(notifier);
    v1->Mount("/admin", admin_handler->Routes());
  }
  // The compliance API exists exactly when the database does; its routes
  // keep the handler alive.
  if (db) {
    auto compliance_handler = compliance::New(compliance::NewPgStore(db, logger), logger);
    compliance_handler->WithDB(db).WithAudit(audit_logger).WithTenantName(cfg.Server.TenantName);
    v1->Mount("/admin/compliance", compliance_handler->Routes());
    logger.Info("compliance module started");
  }
  v1->Post("/pii/analyze",
           pii::AnalyzeHandler::Route(std::make_shared<pii::AnalyzeHandler>(pii_client, logger)));
  root.Mount("/v1", std::move(v1));

  // 17. HTTP server (built first, see above; it gets its handler now).
  handler = root.Build();
  const std::string addr = ":" + std::to_string(cfg.Server.Port);

  // 19. Serve in the background. A signal already pending when start-up ends
  // can stop the server before this task listens; that is a shutdown, not a
  // serving failure.
  std::atomic<bool> stopping{false};
  std::thread serving([&] {
    logger.Info("Ostrane IA proxy started",
                {log::String("addr", addr), log::String("env", cfg.Server.Env),
                 log::Bool("metrics", cfg.Metrics.Enabled), log::String("oidc_issuer", issuer),
                 log::Bool("audit_logging", audit_logger != nullptr),
                 log::Bool("encryption", encryptor != nullptr)});
    if (Error err = server.Listen(); !err.ok()) {
      if (stopping.load()) {
        return;
      }
      logger.Fatal("server error", {log::Err(err)});
    }
    if (Error err = server.Serve(); !err.ok()) {
      logger.Fatal("server error", {log::Err(err)});
    }
  });

  // 20. Wait for the first termination signal; later ones change nothing.
  int sig = 0;
  sigwait(&signals, &sig);
  logger.Info("shutdown signal received, draining connections...");
  stopping.store(true);
  if (engine) {
    engine->Stop();
  }

  Error err =
      server.Shutdown(std::chrono::steady_clock::now() + seconds(cfg.Server.ShutdownTimeout));
  if (!err.ok()) {
    logger.Error("graceful shutdown failed", {log::Err(err)});
    logger.Sync();
    std::_Exit(1);
  }
  serving.join();
  logger.Info("server stopped cleanly");
  // The writer drains its queue into one final insert, so requests that were
  // in flight at the signal are recorded.
  if (audit_logger) {
    audit_logger->Stop();
  }
  if (pii_client) {
    (void)pii_client->Close();
  }
  logger.Sync();
  return 0;
}

}  // namespace ostrane::proxy_main
