/*
 * Exercises Load and Defaults through the public interface, with real files in a temporary
 * directory and a map standing in for the process environment. A test writes YAML with WriteFile,
 * fills env_, calls LoadHere and then checks either the fields of the Config or the wording of the
 * error. Tests that loop over a table reuse one fixture, so those that vary the file or the
 * variable name must reset that state between cases. Together they cover the defaults, the
 * precedence of the sources, the file search, list and bool parsing, type errors and integer
 * bounds.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace ostrane::config {
namespace {

namespace fs = std::filesystem;

// A private working directory and environment per test.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, which is why the template is a mutable std::string
  // passed by data(). The directory it creates has a unique name, so tests running in parallel do
  // not see each other's files. dir_ is assigned after the call because the final name is not
  // known before it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrane-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the parent directories first, so "config/config.yaml" works in a fresh directory. An
  // existing file is truncated and replaced. The stream is a temporary that closes at the end of
  // the statement, so the text has reached the file before a following LoadHere reads it.
  void WriteFile(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

  // Supplies both options, so neither the current directory nor the real environment of the test
  // run can influence the result. The lambda reads env_ during the call, which means changes made
  // between two calls take effect on the second.
  Result<Config> LoadHere() {
    LoadOptions opts;
    opts.working_dir = dir_;
    opts.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      // A missing entry is reported as unset, while an entry holding an empty string is passed on
      // as such. That difference lets a test give Load a variable that is present but empty.
      if (it == env_.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    return Load(opts);
  }

  fs::path dir_;
  // Keyed by the full variable name, prefix included, because Load asks for the name that EnvName
  // produces.
  std::map<std::string, std::string> env_;
};

using Strings = std::vector<std::string>;

// Pins the default of every key in the table, so changing a default means changing this test too.
// Keys with no default text are expected to be empty strings. The list default is written as one
// comma-separated text, and the allowed models confirm that it is split into three entries.
TEST_F(ConfigTest, NoFileNoEnvironmentGivesDefaults) {
  Result<Config> r = LoadHere();
  // ASSERT rather than EXPECT, because the lines below dereference the result and that needs a
  // loaded Config.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Config& c = *r;
  EXPECT_EQ(c.Server.Port, 8090);
  EXPECT_EQ(c.Server.ShutdownTimeout, 30);
  EXPECT_EQ(c.Server.Env, "development");
  EXPECT_EQ(c.Server.TenantName, "");
  EXPECT_EQ(c.Server.AllowedOrigins, Strings{"http://localhost:3000"});
  EXPECT_EQ(c.Database.URL, "");
  EXPECT_EQ(c.Database.MaxOpenConns, 25);
  EXPECT_EQ(c.Database.MaxIdleConns, 5);
  EXPECT_EQ(c.Database.MigrationsPath, "migrations");
  EXPECT_EQ(c.Redis.URL, "");
  EXPECT_EQ(c.Keycloak.BaseURL, "");
  EXPECT_EQ(c.Keycloak.Realm, "");
  EXPECT_EQ(c.Keycloak.ClientID, "");
  EXPECT_FALSE(c.PII.Enabled);
  EXPECT_EQ(c.PII.ServiceAddr, "localhost:50051");
  EXPECT_EQ(c.PII.TimeoutMs, 100);
  EXPECT_TRUE(c.PII.FailOpen);
  EXPECT_EQ(c.PII.BusyPollUs, 200);
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Providers.OpenAI.APIKey, "");
  EXPECT_EQ(c.Providers.OpenAI.BaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(c.Providers.OpenAI.TimeoutSeconds, 30);
  EXPECT_EQ(c.Providers.OpenAI.MaxConns, 100);
  EXPECT_EQ(c.Providers.Anthropic.APIKey, "");
  EXPECT_EQ(c.Providers.Anthropic.BaseURL, "https://api.anthropic.com/v1");
  EXPECT_EQ(c.Providers.Anthropic.Version, "2023-06-01");
  EXPECT_EQ(c.Providers.Anthropic.TimeoutSeconds, 30);
  EXPECT_EQ(c.Providers.Anthropic.MaxConns, 100);
  EXPECT_EQ(c.Providers.Azure.APIKey, "");
  EXPECT_EQ(c.Providers.Azure.ResourceName, "");
  EXPECT_EQ(c.Providers.Azure.DeploymentID, "");
  EXPECT_EQ(c.Providers.Azure.APIVersion, "2024-02-01");
  EXPECT_EQ(c.Providers.Azure.TimeoutSeconds, 30);
  EXPECT_EQ(c.Providers.Azure.MaxConns, 100);
  EXPECT_EQ(c.Providers.Azure.BaseURL, "");
  EXPECT_EQ(c.Providers.Mistral.APIKey, "");
  EXPECT_EQ(c.Providers.Mistral.BaseURL, "https://api.mistral.ai/v1");
  EXPECT_EQ(c.Providers.Mistral.TimeoutSeconds, 30);
  EXPECT_EQ(c.Providers.Mistral.MaxConns, 100);
  EXPECT_EQ(c.Providers.Ollama.BaseURL, "http://localhost:11434/v1");
  EXPECT_EQ(c.Providers.Ollama.TimeoutSeconds, 120);
  EXPECT_EQ(c.Providers.Ollama.MaxConns, 10);
  EXPECT_EQ(c.RBAC.UserAllowedModels, (Strings{"gpt-4o-mini", "gpt-3.5-turbo", "mistral-small"}));
  EXPECT_FALSE(c.RBAC.AuditorCanComplete);
  EXPECT_TRUE(c.Metrics.Enabled);
  EXPECT_EQ(c.Metrics.Path, "/metrics");
  EXPECT_EQ(c.Routing.CacheTTLSeconds, 30);
  EXPECT_EQ(c.ClickHouse.DSN, "");
  EXPECT_EQ(c.ClickHouse.MaxConns, 10);
  EXPECT_EQ(c.ClickHouse.DialTimeoutSec, 5);
  EXPECT_EQ(c.Crypto.AESKeyBase64, "");
  EXPECT_EQ(c.RateLimit.DefaultTenantRPM, 1000);
  EXPECT_EQ(c.RateLimit.DefaultTenantBurst, 200);
  EXPECT_EQ(c.RateLimit.DefaultUserRPM, 100);
  EXPECT_EQ(c.RateLimit.DefaultUserBurst, 20);
}

// Every key is reachable through its environment variable, with or without
// a default.
TEST_F(ConfigTest, EveryKeyHasAnEnvironmentVariable) {
  struct Case {
    const char* var;
    const char* value;
    // Reads one field back as text so that integers, bools, strings and lists can share a table.
    // For a list it takes the first entry with at(0), which throws if the list came back empty.
    std::function<std::string(const Config&)> got;
  };
  // Each integer in the table is different and each bool is the opposite of its default, so a row
  // wired to the wrong integer field or a variable that is ignored shows up as a mismatch. The
  // integers also lie within their ranges, since one refused value would fail the single load that
  // all rows share.
  const Case cases[] = {
      {"OSTRANE_SERVER_PORT", "1", [](auto& c) { return std::to_string(c.Server.Port); }},
      {"OSTRANE_SERVER_SHUTDOWN_TIMEOUT_SECONDS", "2",
       [](auto& c) { return std::to_string(c.Server.ShutdownTimeout); }},
      {"OSTRANE_SERVER_ENV", "production", [](auto& c) { return c.Server.Env; }},
      {"OSTRANE_SERVER_TENANT_NAME", "Acme", [](auto& c) { return c.Server.TenantName; }},
      {"OSTRANE_SERVER_ALLOWED_ORIGINS", "https://a.example",
       [](auto& c) { return c.Server.AllowedOrigins.at(0); }},
      {"OSTRANE_DATABASE_URL", "postgres://db", [](auto& c) { return c.Database.URL; }},
      {"OSTRANE_DATABASE_MAX_OPEN_CONNS", "3",
       [](auto& c) { return std::to_string(c.Database.MaxOpenConns); }},
      {"OSTRANE_DATABASE_MAX_IDLE_CONNS", "4",
       [](auto& c) { return std::to_string(c.Database.MaxIdleConns); }},
      {"OSTRANE_DATABASE_MIGRATIONS_PATH", "m", [](auto& c) { return c.Database.MigrationsPath; }},
      {"OSTRANE_REDIS_URL", "redis://r", [](auto& c) { return c.Redis.URL; }},
      {"OSTRANE_KEYCLOAK_BASE_URL", "http://kc", [](auto& c) { return c.Keycloak.BaseURL; }},
      {"OSTRANE_KEYCLOAK_REALM", "realm", [](auto& c) { return c.Keycloak.Realm; }},
      {"OSTRANE_KEYCLOAK_CLIENT_ID", "cid", [](auto& c) { return c.Keycloak.ClientID; }},
      {"OSTRANE_PII_ENABLED", "true", [](auto& c) { return std::to_string(c.PII.Enabled); }},
      {"OSTRANE_PII_SERVICE_ADDR", "pii:1", [](auto& c) { return c.PII.ServiceAddr; }},
      {"OSTRANE_PII_TIMEOUT_MS", "5", [](auto& c) { return std::to_string(c.PII.TimeoutMs); }},
      {"OSTRANE_PII_FAIL_OPEN", "false", [](auto& c) { return std::to_string(c.PII.FailOpen); }},
      {"OSTRANE_PII_BUSY_POLL_US", "0", [](auto& c) { return std::to_string(c.PII.BusyPollUs); }},
      {"OSTRANE_LOG_LEVEL", "debug", [](auto& c) { return c.Log.Level; }},
      {"OSTRANE_LOG_FORMAT", "console", [](auto& c) { return c.Log.Format; }},
      {"OSTRANE_PROVIDERS_OPENAI_API_KEY", "k1", [](auto& c) { return c.Providers.OpenAI.APIKey; }},
      {"OSTRANE_PROVIDERS_OPENAI_BASE_URL", "http://o",
       [](auto& c) { return c.Providers.OpenAI.BaseURL; }},
      {"OSTRANE_PROVIDERS_OPENAI_TIMEOUT_SECONDS", "6",
       [](auto& c) { return std::to_string(c.Providers.OpenAI.TimeoutSeconds); }},
      {"OSTRANE_PROVIDERS_OPENAI_MAX_CONNS", "7",
       [](auto& c) { return std::to_string(c.Providers.OpenAI.MaxConns); }},
      {"OSTRANE_PROVIDERS_ANTHROPIC_API_KEY", "k2",
       [](auto& c) { return c.Providers.Anthropic.APIKey; }},
      {"OSTRANE_PROVIDERS_ANTHROPIC_BASE_URL", "http://a",
       [](auto& c) { return c.Providers.Anthropic.BaseURL; }},
      {"OSTRANE_PROVIDERS_ANTHROPIC_VERSION", "v",
       [](auto& c) { return c.Providers.Anthropic.Version; }},
      {"OSTRANE_PROVIDERS_ANTHROPIC_TIMEOUT_SECONDS", "8",
       [](auto& c) { return std::to_string(c.Providers.Anthropic.TimeoutSeconds); }},
      {"OSTRANE_PROVIDERS_ANTHROPIC_MAX_CONNS", "9",
       [](auto& c) { return std::to_string(c.Providers.Anthropic.MaxConns); }},
      {"OSTRANE_PROVIDERS_AZURE_API_KEY", "k3", [](auto& c) { return c.Providers.Azure.APIKey; }},
      {"OSTRANE_PROVIDERS_AZURE_RESOURCE_NAME", "res",
       [](auto& c) { return c.Providers.Azure.ResourceName; }},
      {"OSTRANE_PROVIDERS_AZURE_DEPLOYMENT_ID", "dep",
       [](auto& c) { return c.Providers.Azure.DeploymentID; }},
      {"OSTRANE_PROVIDERS_AZURE_API_VERSION", "av",
       [](auto& c) { return c.Providers.Azure.APIVersion; }},
      {"OSTRANE_PROVIDERS_AZURE_TIMEOUT_SECONDS", "10",
       [](auto& c) { return std::to_string(c.Providers.Azure.TimeoutSeconds); }},
      {"OSTRANE_PROVIDERS_AZURE_MAX_CONNS", "11",
       [](auto& c) { return std::to_string(c.Providers.Azure.MaxConns); }},
      {"OSTRANE_PROVIDERS_AZURE_BASE_URL", "http://az",
       [](auto& c) { return c.Providers.Azure.BaseURL; }},
      {"OSTRANE_PROVIDERS_MISTRAL_API_KEY", "k4",
       [](auto& c) { return c.Providers.Mistral.APIKey; }},
      {"OSTRANE_PROVIDERS_MISTRAL_BASE_URL", "http://m",
       [](auto& c) { return c.Providers.Mistral.BaseURL; }},
      {"OSTRANE_PROVIDERS_MISTRAL_TIMEOUT_SECONDS", "12",
       [](auto& c) { return std::to_string(c.Providers.Mistral.TimeoutSeconds); }},
      {"OSTRANE_PROVIDERS_MISTRAL_MAX_CONNS", "13",
       [](auto& c) { return std::to_string(c.Providers.Mistral.MaxConns); }},
      {"OSTRANE_PROVIDERS_OLLAMA_BASE_URL", "http://ol",
       [](auto& c) { return c.Providers.Ollama.BaseURL; }},
      {"OSTRANE_PROVIDERS_OLLAMA_TIMEOUT_SECONDS", "14",
       [](auto& c) { return std::to_string(c.Providers.Ollama.TimeoutSeconds); }},
      {"OSTRANE_PROVIDERS_OLLAMA_MAX_CONNS", "15",
       [](auto& c) { return std::to_string(c.Providers.Ollama.MaxConns); }},
      {"OSTRANE_RBAC_USER_ALLOWED_MODELS", "gpt-4o",
       [](auto& c) { return c.RBAC.UserAllowedModels.at(0); }},
      {"OSTRANE_RBAC_AUDITOR_CAN_COMPLETE", "true",
       [](auto& c) { return std::to_string(c.RBAC.AuditorCanComplete); }},
      {"OSTRANE_METRICS_ENABLED", "false",
       [](auto& c) { return std::to_string(c.Metrics.Enabled); }},
      {"OSTRANE_METRICS_PATH", "/m", [](auto& c) { return c.Metrics.Path; }},
      {"OSTRANE_ROUTING_CACHE_TTL_SECONDS", "16",
       [](auto& c) { return std::to_string(c.Routing.CacheTTLSeconds); }},
      {"OSTRANE_CLICKHOUSE_DSN", "clickhouse://c", [](auto& c) { return c.ClickHouse.DSN; }},
      {"OSTRANE_CLICKHOUSE_MAX_CONNS", "17",
       [](auto& c) { return std::to_string(c.ClickHouse.MaxConns); }},
      {"OSTRANE_CLICKHOUSE_DIAL_TIMEOUT_SECONDS", "18",
       [](auto& c) { return std::to_string(c.ClickHouse.DialTimeoutSec); }},
      {"OSTRANE_CRYPTO_AES_KEY_BASE64", "a2V5", [](auto& c) { return c.Crypto.AESKeyBase64; }},
      {"OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM", "19",
       [](auto& c) { return std::to_string(c.RateLimit.DefaultTenantRPM); }},
      {"OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST", "20",
       [](auto& c) { return std::to_string(c.RateLimit.DefaultTenantBurst); }},
      {"OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM", "21",
       [](auto& c) { return std::to_string(c.RateLimit.DefaultUserRPM); }},
      {"OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST", "22",
       [](auto& c) { return std::to_string(c.RateLimit.DefaultUserBurst); }},
  };
  // All variables are set together before one load, which also shows that no key disturbs another.
  for (const Case& c : cases) {
    env_[c.var] = c.value;
  }
  Result<Config> r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const Case& c : cases) {
    std::string want = c.value;
    // std::to_string has no bool overload and prints the promoted integer, so "true" comes back as
    // "1" and "false" as "0".
    if (want == "true") want = "1";
    if (want == "false") want = "0";
    EXPECT_EQ(c.got(*r), want) << c.var;
  }
}

// Shows the three layers in one load: the port is in both sources and the variable's 9000 wins
// over 8000, the environment name comes from the file instead of "development", and the shutdown
// time-out is in neither and stays at 30. The unknown section must not cause an error, as Load
// looks up just the names it has in its table.
TEST_F(ConfigTest, EnvironmentBeatsFileBeatsDefault) {
  WriteFile("config.yaml",
            "server:\n"
            "  port: 8000\n"
            "  env: staging\n"
            "unknown_section:\n"
            "  whatever: 1\n");
  env_["OSTRANE_SERVER_PORT"] = "9000";
  Result<Config> r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Server.Port, 9000);
  EXPECT_EQ(r->Server.Env, "staging");
  EXPECT_EQ(r->Server.ShutdownTimeout, 30);
}

// If the empty text were taken as a value, it would be stored as 0 and then refused by the port's
// lower bound of 1. The file's 8000 proves that the lookup falls through to the next layer.
TEST_F(ConfigTest, EmptyEnvironmentVariableCountsAsUnset) {
  WriteFile("config.yaml", "server:\n  port: 8000\n");
  env_["OSTRANE_SERVER_PORT"] = "";
  Result<Config> r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Server.Port, 8000);
}

TEST_F(ConfigTest, FileSearchOrder) {
  // Only ./config/config.yaml: it is read.
  WriteFile("config/config.yaml", "server:\n  port: 7001\n");
  Result<Config> r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Server.Port, 7001);

  // Both: the working directory wins.
  WriteFile("config.yaml", "server:\n  port: 7000\n");
  // The file in the config directory is still there, so 7000 shows a choice between two candidates
  // and not merely that the new file can be read.
  r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Server.Port, 7000);
}

// The file has no database section at all. The value still arrives because Load goes through its
// own key table and not through the sections the file happens to contain.
TEST_F(ConfigTest, EnvironmentOnlyKeyWithoutFileSection) {
  WriteFile("config.yaml", "server:\n  port: 8000\n");
  env_["OSTRANE_DATABASE_URL"] = "postgres://u@localhost/ostrane";
  Result<Config> r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Database.URL, "postgres://u@localhost/ostrane");
}

// Covers the two ways to write a list, comma-separated text and a YAML sequence, and how they
// interact with the environment. The empty sequence matters most: it must replace the default
// origin with an empty list, unlike a null value, which would leave the default in place.
TEST_F(ConfigTest, Lists) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    const char* env;   // nullptr: unset
    Strings want;
  };
  const Case cases[] = {
      {"env two origins",
       nullptr,
       "https://a.example,https://b.example",
       {"https://a.example", "https://b.example"}},
      {"env entries trimmed",
       nullptr,
       "https://a.example, https://b.example",
       {"https://a.example", "https://b.example"}},
      {"file sequence",
       "server:\n  allowed_origins:\n    - https://a.example\n    - '*'\n",
       nullptr,
       {"https://a.example", "*"}},
      {"file comma scalar",
       "server:\n  allowed_origins: https://a.example,https://b.example\n",
       nullptr,
       {"https://a.example", "https://b.example"}},
      {"file empty sequence turns the list off", "server:\n  allowed_origins: []\n", nullptr, {}},
      {"env beats file sequence",
       "server:\n  allowed_origins: [https://a.example]\n",
       "https://c.example",
       {"https://c.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory and one map, so leftovers from the previous case have to go
    // first. Removing a file that does not exist is not an error, which covers the cases that
    // wrote none.
    fs::remove(dir_ / "config.yaml");
    env_.clear();
    if (c.file) WriteFile("config.yaml", c.file);
    if (c.env) env_["OSTRANE_SERVER_ALLOWED_ORIGINS"] = c.env;
    Result<Config> r = LoadHere();
    // A failure here ends the whole test, so the later cases of the table do not run; the trace
    // above names the case that failed.
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares whole vectors, so the order and the number of entries count as well as their text.
    EXPECT_EQ(r->Server.AllowedOrigins, c.want);
  }
}

// Lists the twelve accepted spellings and three that must be refused. "tRUE" shows that case is
// not folded, and "2" that a number other than 0 or 1 is not read as true.
TEST_F(ConfigTest, BoolSpellings) {
  struct Case {
    const char* text;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {"true", true, true},   {"True", true, true},   {"TRUE", true, true},
      {"t", true, true},      {"T", true, true},      {"1", true, true},
      {"false", true, false}, {"False", true, false}, {"FALSE", true, false},
      {"f", true, false},     {"F", true, false},     {"0", true, false},
      {"yes", false, false},  {"tRUE", false, false}, {"2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Overwrites the same variable on each pass, so no reset is needed between cases.
    env_["OSTRANE_PII_ENABLED"] = c.text;
    Result<Config> r = LoadHere();
    // The error text is taken just when the load failed, so the message expression does not ask a
    // successful result for its error.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->PII.Enabled, c.want);
    } else {
      // Checks the complete message: the stage prefix, the dotted key rather than the variable
      // name, and the offending text in double quotes.
      EXPECT_EQ(r.error().message(),
                std::string("unmarshaling config: cannot parse 'pii.enabled' as bool: \"") +
                    c.text + "\"");
    }
  }
}

// Checks that bad input is refused at the right stage. A file that cannot be parsed, or whose top
// level is a list, fails while reading; a value of the wrong type or shape fails while
// unmarshaling, whether it came from the file or from a variable.
TEST_F(ConfigTest, Failures) {
  struct Case {
    const char* name;
    const char* file;
    const char* port_env;
    const char* want_prefix;
    const char* want_text;  // expected somewhere in the message
  };
  // The twenty-digit port does not fit in 64 bits, so the integer parser refuses it and it is
  // reported as unparsable; the range check is not reached. The syntax error case expects "line"
  // after the file name, which shows that the parser's position is carried into the message.
  const Case cases[] = {
      {"non-numeric port in file", "server:\n  port: abc\n", nullptr,
       "unmarshaling config: ", "cannot parse 'server.port' as int: \"abc\""},
      {"non-numeric port in environment", nullptr, "abc",
       "unmarshaling config: ", "cannot parse 'server.port' as int: \"abc\""},
      {"port out of range", nullptr, "99999999999999999999",
       "unmarshaling config: ", "'server.port' as int"},
      {"sequence for an int", "server:\n  port: [1, 2]\n", nullptr,
       "unmarshaling config: ", "'server.port' expected an int, got a sequence"},
      {"mapping inside a list", "server:\n  allowed_origins:\n    - a: b\n", nullptr,
       "unmarshaling config: ", "'server.allowed_origins[0]' expected a string"},
      {"yaml syntax error", "server:\n  port: 8000\n bad: [\n", nullptr,
       "reading config: ", "config.yaml: line "},
      {"top level not a mapping", "- a\n- b\n", nullptr, "reading config: ", "not a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "config.yaml");
    env_.clear();
    if (c.file) WriteFile("config.yaml", c.file);
    if (c.port_env) env_["OSTRANE_SERVER_PORT"] = c.port_env;
    Result<Config> r = LoadHere();
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    // rfind with start position 0 can match at the very beginning alone, so this is a starts-with
    // test.
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    // Matches a fragment because the full text can hold the temporary directory's path, which
    // differs from run to run.
    EXPECT_NE(msg.find(c.want_text), std::string::npos) << msg;
  }
}

// Covers values that parse as 64-bit integers but lie outside the bounds of their key, so they get
// past the parser and are stopped by the final check, as the "invalid config: " prefix confirms.
TEST_F(ConfigTest, IntegersOutsideTheirRangeAreRefused) {
  struct Case {
    const char* env;
    const char* value;
    const char* want_error;  // nullptr: accepted
  };
  // Ports 1 and 65535 show that both ends are included. The largest int64_t value as a time-out
  // parses but exceeds the one-week limit. 4294967297 is 2^32 + 1, which would look like a
  // harmless 1 if it were cut to 32 bits before the comparison. 1000001 is one above the bound for
  // busy_poll_us.
  const Case cases[] = {
      {"OSTRANE_SERVER_PORT", "70000", "'server.port' must be between 1 and 65535, got 70000"},
      {"OSTRANE_SERVER_PORT", "0", "'server.port' must be between 1 and 65535, got 0"},
      {"OSTRANE_SERVER_PORT", "-1", "'server.port' must be between 1 and 65535, got -1"},
      {"OSTRANE_SERVER_PORT", "65535", nullptr},
      {"OSTRANE_SERVER_PORT", "1", nullptr},
      {"OSTRANE_SERVER_SHUTDOWN_TIMEOUT_SECONDS", "-5", "'server.shutdown_timeout_seconds'"},
      {"OSTRANE_SERVER_SHUTDOWN_TIMEOUT_SECONDS", "9223372036854775807",
       "'server.shutdown_timeout_seconds'"},
      {"OSTRANE_DATABASE_MAX_OPEN_CONNS", "-1", "'database.max_open_conns'"},
      {"OSTRANE_DATABASE_MAX_OPEN_CONNS", "0", nullptr},  // no limit
      {"OSTRANE_PROVIDERS_OLLAMA_TIMEOUT_SECONDS", "-30", "'providers.ollama.timeout_seconds'"},
      {"OSTRANE_PROVIDERS_OPENAI_MAX_CONNS", "4294967297", "'providers.openai.max_conns'"},
      {"OSTRANE_PII_BUSY_POLL_US", "-1", "'pii.busy_poll_us'"},
      {"OSTRANE_PII_BUSY_POLL_US", "1000001", "'pii.busy_poll_us'"},
      // Settings whose 0 or below has a meaning (the limiter's 1, the
      // cache's default lifetime) take negative values too.
      {"OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM", "-1", nullptr},
      {"OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST", "0", nullptr},
      {"OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM", "-10000000000", "'rate_limit.default_tenant_rpm'"},
      {"OSTRANE_ROUTING_CACHE_TTL_SECONDS", "-5", nullptr},
      {"OSTRANE_ROUTING_CACHE_TTL_SECONDS", "-9223372036854775807", "'routing.cache_ttl_seconds'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.value);
    // The cases use different variables, so without this a refused value from an earlier case
    // would make the later ones fail as well.
    env_.clear();
    env_[c.env] = c.value;
    Result<Config> r = LoadHere();
    if (c.want_error == nullptr) {
      // The streamed message is evaluated when the expectation fails and not otherwise, so error()
      // is not called on a successful result.
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("invalid config: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want_error), std::string::npos) << r.error().message();
  }
  // The same bound applies to a value from the file.
  env_.clear();
  // 70000 parses as an integer, so the refusal must come from the check on the merged record and
  // not from the YAML step.
  WriteFile("config.yaml", "server:\n  port: 70000\n");
  Result<Config> r = LoadHere();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("'server.port' must be between"), std::string::npos);
}

// Contains three forms of null: a key with nothing after the colon, an explicit tilde, and a whole
// section without content. The first two are found but skipped as null; for the third, the lookup
// of max_open_conns stops because its parent is not a mapping. In each case the default survives.
TEST_F(ConfigTest, EmptyFileAndNullValuesKeepDefaults) {
  WriteFile("config.yaml", "server:\n  port:\n  env: ~\ndatabase:\n");
  Result<Config> r = LoadHere();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Server.Port, 8090);
  EXPECT_EQ(r->Server.Env, "development");
  EXPECT_EQ(r->Database.MaxOpenConns, 25);
}

}  // namespace
}  // namespace ostrane::config
