#pragma once
// The service configuration: one immutable record built once at start from
// config.yaml (in "." or "./config") and OSTRANE_* environment variables.
// Precedence per key: environment, then file, then the built-in default.
//
// Thread-safety: Load has no shared state; a loaded Config is read-only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace ostrane::config {

struct ServerConfig {
  int64_t Port = 0;
  int64_t ShutdownTimeout = 0;  // seconds
  std::string Env;
  std::string TenantName;
  std::vector<std::string> AllowedOrigins;
};

struct DatabaseConfig {
  std::string URL;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string MigrationsPath;
};

struct RedisConfig {
  std::string URL;
};

struct KeycloakConfig {
  std::string BaseURL;
  std::string Realm;
  std::string ClientID;
};

struct PIIConfig {
  bool Enabled = false;
  std::string ServiceAddr;
  int64_t TimeoutMs = 0;
  bool FailOpen = false;
  int64_t BusyPollUs = 0;
};

struct LogConfig {
  std::string Level;
  std::string Format;
};

struct OpenAIConfig {
  std::string APIKey;
  std::string BaseURL;
  int64_t TimeoutSeconds = 0;
  int64_t MaxConns = 0;
};

struct AnthropicConfig {
  std::string APIKey;
  std::string BaseURL;
  std::string Version;
  int64_t TimeoutSeconds = 0;
  int64_t MaxConns = 0;
};

struct AzureConfig {
  std::string APIKey;
  std::string ResourceName;
  std::string DeploymentID;
  std::string APIVersion;
  int64_t TimeoutSeconds = 0;
  int64_t MaxConns = 0;
  // Overrides the endpoint built from the resource name (empty = derive it);
  // lets tests and private endpoints point the adapter elsewhere.
  std::string BaseURL;
};

struct MistralConfig {
  std::string APIKey;
  std::string BaseURL;
  int64_t TimeoutSeconds = 0;
  int64_t MaxConns = 0;
};

struct OllamaConfig {
  std::string BaseURL;
  int64_t TimeoutSeconds = 0;
  int64_t MaxConns = 0;
};

struct ProvidersConfig {
  OpenAIConfig OpenAI;
  AnthropicConfig Anthropic;
  AzureConfig Azure;
  MistralConfig Mistral;
  OllamaConfig Ollama;
};

struct RBACConfig {
  std::vector<std::string> UserAllowedModels;
  bool AuditorCanComplete = false;
};

struct MetricsConfig {
  bool Enabled = false;
  std::string Path;
};

struct RoutingConfig {
  int64_t CacheTTLSeconds = 0;
};

struct ClickHouseConfig {
  std::string DSN;
  int64_t MaxConns = 0;
  int64_t DialTimeoutSec = 0;
};

struct CryptoConfig {
  std::string AESKeyBase64;
};

// The configuration section; not the per-tenant limit record of the limiter.
struct RateLimitConfig {
  int64_t DefaultTenantRPM = 0;
  int64_t DefaultTenantBurst = 0;
  int64_t DefaultUserRPM = 0;
  int64_t DefaultUserBurst = 0;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  RedisConfig Redis;
  KeycloakConfig Keycloak;
  PIIConfig PII;
  LogConfig Log;
  ProvidersConfig Providers;
  RBACConfig RBAC;
  MetricsConfig Metrics;
  RoutingConfig Routing;
  ClickHouseConfig ClickHouse;
  CryptoConfig Crypto;
  RateLimitConfig RateLimit;
};

// Returns the value of an environment variable, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct LoadOptions {
  // Directory searched for config.yaml, then its "config" sub-directory.
  std::filesystem::path working_dir = ".";
  // Environment source; empty means the process environment.
  EnvLookup getenv;
};

// Reads the working directory and the process environment.
Result<Config> Load();
Result<Config> Load(const LoadOptions& options);

// The record holding only the built-in defaults (no file, no environment).
Config Defaults();

}  // namespace ostrane::config
