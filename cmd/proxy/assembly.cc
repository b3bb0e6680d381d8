#include "cmd/proxy/assembly.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/circuitbreaker/breaker.h"
#include "internal/flags/mem_store.h"
#include "internal/flags/pg_store.h"
#include "internal/health/health.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/middleware.h"
#include "internal/middleware/auth.h"
#include "internal/middleware/clientaddr.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/oidc.h"
#include "internal/middleware/recover.h"
#include "internal/middleware/requestid.h"
#include "internal/middleware/securityheaders.h"
#include "internal/provider/anthropic/anthropic.h"
#include "internal/provider/azure/azure.h"
#include "internal/provider/mistral/mistral.h"
#include "internal/provider/ollama/ollama.h"
#include "internal/provider/openai/openai.h"
#include "internal/proxy/handler.h"
#include "internal/ratelimit/limiter.h"
#include "internal/ratelimit/middleware.h"
#include "internal/ratelimit/store.h"
#include "internal/router/router.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/pg/pg.h"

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
int ioThreads() {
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
  server_options.threads = ioThreads();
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
      logger.Warn("OIDC verifier unavailable", {log::Err(oidc.error())});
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

  // 7. The routing engine joins here once its package lands; absent for now.

  // 8. Circuit breaker.
  auto breaker = circuitbreaker::New(5, seconds(60));
  logger.Info("circuit breaker initialised",
              {log::Int("threshold", 5), log::Duration("open_ttl", seconds(60))});

  // 9. Provider router.
  const size_t adapter_count = adapters.size();
  auto provider_router =
      router::NewWithEngineAndBreaker(std::move(adapters), nullptr, breaker, cfg.RBAC, logger);
  logger.Info("provider router initialised",
              {log::Int("adapter_count", static_cast<int64_t>(adapter_count)),
               log::Strings("user_allowed_models", cfg.RBAC.UserAllowedModels),
               log::Bool("routing_engine", false)});

  // 10. PII client: built with the PII package; absent until then.
  if (cfg.PII.Enabled) {
    logger.Warn("PII client init failed — PII disabled",
                {log::Err("PII client not available in this build")});
  }

  // 11. Prompt encryptor.
  if (cfg.Crypto.AESKeyBase64.empty()) {
    logger.Warn("OSTRANE_CRYPTO_AES_KEY_BASE64 not set — prompt encryption disabled");
  } else {
    logger.Warn("crypto encryptor init failed — prompt encryption disabled",
                {log::Err("prompt encryption not available in this build")});
  }

  // 12. Audit logger.
  if (cfg.ClickHouse.DSN.empty()) {
    logger.Warn("clickhouse.dsn not set — audit logging disabled");
  } else if (development) {
    logger.Warn("ClickHouse unavailable — audit logging disabled",
                {log::Err("ClickHouse audit logger not available in this build")});
  } else {
    logger.Fatal("ClickHouse init failed",
                 {log::Err("ClickHouse audit logger not available in this build")});
  }

  // 13. Flag store.
  std::shared_ptr<flags::FlagStore> flag_store;
  if (db) {
    flag_store = std::make_shared<flags::PgFlagStore>(db);
    logger.Info("feature flag store: PostgreSQL");
  } else {
    flag_store = std::make_shared<flags::MemFlagStore>();
    logger.Warn("feature flag store: in-memory (no database)");
  }
  provider_router->WithFlagStore(flag_store);

  // 14. Chat handler.
  auto chat = proxy::NewWithAudit(provider_router, nullptr, nullptr, nullptr, logger);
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
  logger.Info("rate limiter initialised",
              {log::Int("default_tenant_rpm", cfg.RateLimit.DefaultTenantRPM),
               log::Int("default_user_rpm", cfg.RateLimit.DefaultUserRPM)});

  // 16. Routes and middleware chains.
  http::Router root;
  root.Use(middleware::SecurityHeaders(cfg.Server.Env));
  root.Use(middleware::RequestID);
  root.Use(middleware::ClientAddress());
  root.Use(middleware::Recover());
  if (cfg.Metrics.Enabled) {
    root.Use(metrics::Middleware("openai"));
  }
  root.Get("/healthz", health::Handler);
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
  v1->Use(ratelimit::RateLimit(*limiter));
  v1->Post("/chat/completions", chat->AsHandler());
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
                 log::Bool("audit_logging", false), log::Bool("encryption", false)});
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

  Error err =
      server.Shutdown(std::chrono::steady_clock::now() + seconds(cfg.Server.ShutdownTimeout));
  if (!err.ok()) {
    logger.Error("graceful shutdown failed", {log::Err(err)});
    logger.Sync();
    std::_Exit(1);
  }
  serving.join();
  logger.Info("server stopped cleanly");
  logger.Sync();
  return 0;
}

}  // namespace ostrane::proxy_main
