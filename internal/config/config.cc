/*
 * Builds a Config by walking one table, kKeys, in which each row ties a dotted name to a type tag,
 * a default text and the field it fills. Load finds and parses the YAML file first, starts from
 * Defaults, then takes for each row a non-empty environment value or else the file's node, and
 * last runs CheckRanges over the merged record. Default texts, environment values and file scalars
 * all pass through SetFromText, so they share one set of parsing rules. A failure comes back as an
 * Error whose prefix names the stage that refused the input.
 */
#include "internal/config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/base/quote.h"

namespace ostrane::config {
namespace {

// Tells SetFromText, SetFromNode and CheckRanges which type lies behind the untyped field pointer:
// int64_t, bool, std::string or std::vector<std::string>. The casts are unchecked, so a row whose
// tag disagrees with the member's declared type would be undefined behaviour.
enum class Kind { kInt, kBool, kString, kList };

// One configuration key: dotted name, type, default text (a list default is
// comma-separated; nullptr means none) and the field it fills.
struct Key {
  // Serves both sources: EnvName derives the variable name from it and Find walks it as a YAML
  // path, so renaming a key changes both at once.
  const char* name;
  Kind kind;
  // Read by SetFromText like any other input, so it must be valid text for the kind; Defaults
  // discards the returned Error.
  const char* def;
  // Yields the member's address inside the given Config. The lambdas from OSTRANE_FIELD capture
  // nothing, which is what lets them convert to a plain function pointer.
  void* (*field)(Config&);
};

// A member path, not an expression: it cannot take parentheses.
#define OSTRANE_FIELD(member) \
  [](Config& c) -> void* { return &c.member; }  // NOLINT(bugprone-macro-parentheses)

// Load visits the rows in this order, so among several values that do not parse the earliest row
// is the one reported. A member of Config without a row here keeps its zero value whatever the
// file or environment says. A new integer key also needs a row in kRanges to be bounded.
const Key kKeys[] = {
    {"server.port", Kind::kInt, "8090", OSTRANE_FIELD(Server.Port)},
    {"server.shutdown_timeout_seconds", Kind::kInt, "30", OSTRANE_FIELD(Server.ShutdownTimeout)},
    {"server.env", Kind::kString, "development", OSTRANE_FIELD(Server.Env)},
    {"server.tenant_name", Kind::kString, nullptr, OSTRANE_FIELD(Server.TenantName)},
    {"server.allowed_origins", Kind::kList, "http://localhost:3000",
     OSTRANE_FIELD(Server.AllowedOrigins)},
    {"database.url", Kind::kString, nullptr, OSTRANE_FIELD(Database.URL)},
    {"database.max_open_conns", Kind::kInt, "25", OSTRANE_FIELD(Database.MaxOpenConns)},
    {"database.max_idle_conns", Kind::kInt, "5", OSTRANE_FIELD(Database.MaxIdleConns)},
    {"database.migrations_path", Kind::kString, "migrations",
     OSTRANE_FIELD(Database.MigrationsPath)},
    {"redis.url", Kind::kString, nullptr, OSTRANE_FIELD(Redis.URL)},
    {"keycloak.base_url", Kind::kString, nullptr, OSTRANE_FIELD(Keycloak.BaseURL)},
    {"keycloak.realm", Kind::kString, nullptr, OSTRANE_FIELD(Keycloak.Realm)},
    {"keycloak.client_id", Kind::kString, nullptr, OSTRANE_FIELD(Keycloak.ClientID)},
    {"pii.enabled", Kind::kBool, "false", OSTRANE_FIELD(PII.Enabled)},
    {"pii.service_addr", Kind::kString, "localhost:50051", OSTRANE_FIELD(PII.ServiceAddr)},
    {"pii.timeout_ms", Kind::kInt, "100", OSTRANE_FIELD(PII.TimeoutMs)},
    {"pii.fail_open", Kind::kBool, "true", OSTRANE_FIELD(PII.FailOpen)},
    {"pii.busy_poll_us", Kind::kInt, "200", OSTRANE_FIELD(PII.BusyPollUs)},
    {"log.level", Kind::kString, "info", OSTRANE_FIELD(Log.Level)},
    {"log.format", Kind::kString, "json", OSTRANE_FIELD(Log.Format)},
    {"providers.openai.api_key", Kind::kString, nullptr, OSTRANE_FIELD(Providers.OpenAI.APIKey)},
    {"providers.openai.base_url", Kind::kString, "https://api.openai.com/v1",
     OSTRANE_FIELD(Providers.OpenAI.BaseURL)},
    {"providers.openai.timeout_seconds", Kind::kInt, "30",
     OSTRANE_FIELD(Providers.OpenAI.TimeoutSeconds)},
    {"providers.openai.max_conns", Kind::kInt, "100", OSTRANE_FIELD(Providers.OpenAI.MaxConns)},
    {"providers.anthropic.api_key", Kind::kString, nullptr,
     OSTRANE_FIELD(Providers.Anthropic.APIKey)},
    {"providers.anthropic.base_url", Kind::kString, "https://api.anthropic.com/v1",
     OSTRANE_FIELD(Providers.Anthropic.BaseURL)},
    {"providers.anthropic.version", Kind::kString, "2023-06-01",
     OSTRANE_FIELD(Providers.Anthropic.Version)},
    {"providers.anthropic.timeout_seconds", Kind::kInt, "30",
     OSTRANE_FIELD(Providers.Anthropic.TimeoutSeconds)},
    {"providers.anthropic.max_conns", Kind::kInt, "100",
     OSTRANE_FIELD(Providers.Anthropic.MaxConns)},
    {"providers.azure.api_key", Kind::kString, nullptr, OSTRANE_FIELD(Providers.Azure.APIKey)},
    {"providers.azure.resource_name", Kind::kString, nullptr,
     OSTRANE_FIELD(Providers.Azure.ResourceName)},
    {"providers.azure.deployment_id", Kind::kString, nullptr,
     OSTRANE_FIELD(Providers.Azure.DeploymentID)},
    {"providers.azure.api_version", Kind::kString, "2024-02-01",
     OSTRANE_FIELD(Providers.Azure.APIVersion)},
    {"providers.azure.timeout_seconds", Kind::kInt, "30",
     OSTRANE_FIELD(Providers.Azure.TimeoutSeconds)},
    {"providers.azure.max_conns", Kind::kInt, "100", OSTRANE_FIELD(Providers.Azure.MaxConns)},
    {"providers.azure.base_url", Kind::kString, nullptr, OSTRANE_FIELD(Providers.Azure.BaseURL)},
    {"providers.mistral.api_key", Kind::kString, nullptr, OSTRANE_FIELD(Providers.Mistral.APIKey)},
    {"providers.mistral.base_url", Kind::kString, "https://api.mistral.ai/v1",
     OSTRANE_FIELD(Providers.Mistral.BaseURL)},
    {"providers.mistral.timeout_seconds", Kind::kInt, "30",
     OSTRANE_FIELD(Providers.Mistral.TimeoutSeconds)},
    {"providers.mistral.max_conns", Kind::kInt, "100", OSTRANE_FIELD(Providers.Mistral.MaxConns)},
    {"providers.ollama.base_url", Kind::kString, "http://localhost:11434/v1",
     OSTRANE_FIELD(Providers.Ollama.BaseURL)},
    {"providers.ollama.timeout_seconds", Kind::kInt, "120",
     OSTRANE_FIELD(Providers.Ollama.TimeoutSeconds)},
    {"providers.ollama.max_conns", Kind::kInt, "10", OSTRANE_FIELD(Providers.Ollama.MaxConns)},
    {"rbac.user_allowed_models", Kind::kList, "gpt-4o-mini,gpt-3.5-turbo,mistral-small",
     OSTRANE_FIELD(RBAC.UserAllowedModels)},
    {"rbac.auditor_can_complete", Kind::kBool, "false", OSTRANE_FIELD(RBAC.AuditorCanComplete)},
    {"metrics.enabled", Kind::kBool, "true", OSTRANE_FIELD(Metrics.Enabled)},
    {"metrics.path", Kind::kString, "/metrics", OSTRANE_FIELD(Metrics.Path)},
    {"routing.cache_ttl_seconds", Kind::kInt, "30", OSTRANE_FIELD(Routing.CacheTTLSeconds)},
    {"clickhouse.dsn", Kind::kString, nullptr, OSTRANE_FIELD(ClickHouse.DSN)},
    {"clickhouse.max_conns", Kind::kInt, "10", OSTRANE_FIELD(ClickHouse.MaxConns)},
    {"clickhouse.dial_timeout_seconds", Kind::kInt, "5", OSTRANE_FIELD(ClickHouse.DialTimeoutSec)},
    {"crypto.aes_key_base64", Kind::kString, nullptr, OSTRANE_FIELD(Crypto.AESKeyBase64)},
    {"rate_limit.default_tenant_rpm", Kind::kInt, "1000",
     OSTRANE_FIELD(RateLimit.DefaultTenantRPM)},
    {"rate_limit.default_tenant_burst", Kind::kInt, "200",
     OSTRANE_FIELD(RateLimit.DefaultTenantBurst)},
    {"rate_limit.default_user_rpm", Kind::kInt, "100", OSTRANE_FIELD(RateLimit.DefaultUserRPM)},
    {"rate_limit.default_user_burst", Kind::kInt, "20", OSTRANE_FIELD(RateLimit.DefaultUserBurst)},
};

#undef OSTRANE_FIELD

// Bounds of the integer keys whose meaningful values are obvious. A value
// outside them is refused at load: a port past 65535 would silently wrap, a
// negative count or time-out has no meaning, and an oversized time-out would
// overflow once turned into a duration. 0 stays allowed where it means "the
// default" or "no limit".
struct Range {
  // Must match a kInt name in kKeys letter for letter, since CheckRanges joins the two tables by
  // text and a row without a partner checks nothing.
  const char* name;
  // Both ends are allowed values: ports 1 and 65535 pass, 0 and 65536 do not.
  int64_t min;
  int64_t max;
};

// Comes to 604800 seconds; the pii.timeout_ms row multiplies it by 1000 to bound milliseconds by
// the same week.
constexpr int64_t kMaxSeconds = 7 * 24 * 3600;  // a week
constexpr int64_t kMaxCount = 1'000'000;        // connections
constexpr int64_t kMaxRate = 1'000'000'000;     // requests per minute or burst

const Range kRanges[] = {
    {"server.port", 1, 65535},
    {"server.shutdown_timeout_seconds", 0, kMaxSeconds},
    {"database.max_open_conns", 0, kMaxCount},
    {"database.max_idle_conns", 0, kMaxCount},
    {"pii.timeout_ms", 0, kMaxSeconds * 1000},
    {"pii.busy_poll_us", 0, 1'000'000},
    {"providers.openai.timeout_seconds", 0, kMaxSeconds},
    {"providers.openai.max_conns", 0, kMaxCount},
    {"providers.anthropic.timeout_seconds", 0, kMaxSeconds},
    {"providers.anthropic.max_conns", 0, kMaxCount},
    {"providers.azure.timeout_seconds", 0, kMaxSeconds},
    {"providers.azure.max_conns", 0, kMaxCount},
    {"providers.mistral.timeout_seconds", 0, kMaxSeconds},
    {"providers.mistral.max_conns", 0, kMaxCount},
    {"providers.ollama.timeout_seconds", 0, kMaxSeconds},
    {"providers.ollama.max_conns", 0, kMaxCount},
    // 0 or below means the default time-to-live.
    {"routing.cache_ttl_seconds", -kMaxSeconds, kMaxSeconds},
    {"clickhouse.max_conns", 0, kMaxCount},
    {"clickhouse.dial_timeout_seconds", 0, kMaxSeconds},
    // The limiter reads 0 or less as 1.
    {"rate_limit.default_tenant_rpm", -kMaxRate, kMaxRate},
    {"rate_limit.default_tenant_burst", -kMaxRate, kMaxRate},
    {"rate_limit.default_user_rpm", -kMaxRate, kMaxRate},
    {"rate_limit.default_user_burst", -kMaxRate, kMaxRate},
};

// Tried in this order within one directory, so config.yaml hides a config.yml beside it.
const char* const kFileNames[] = {"config.yaml", "config.yml"};

// Supplies the "expected ..." half of SetFromNode's message, article included.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kInt:
      return "an int";
    case Kind::kBool:
      return "a bool";
    case Kind::kString:
      return "a string";
    case Kind::kList:
      return "a list";
  }
  return "a value";
}

// Accepts an optional sign followed by decimal digits and nothing else, so spaces, a decimal point
// or a 0x prefix are refused. The result is stored on success alone; on false the caller's value
// is untouched.
bool ParseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Covers both an empty input and a sign with no digits after it.
  if (s.empty()) {
    return false;
  }
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    int d = c - '0';
    // Tests for overflow before it can happen; the division truncates toward zero, which gives the
    // smallest v that still fits. With v = -922337203685477580, a digit 8 passes and lands exactly
    // on INT64_MIN, while a digit 9 moves the limit to -922337203685477579 and is refused.
    if (v < (kMin + d) / 10) {
      return false;
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign has no int64_t value, and negating INT64_MIN would
    // itself overflow.
    if (v == kMin) {
      return false;
    }
    v = -v;
  }
  *out = v;
  return true;
}

// The spellings Go's strconv.ParseBool accepts.
bool ParseBool(std::string_view s, bool* out) {
  // Matching is exact, so mixed forms such as "tRUE" and words such as "yes" are refused.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Comma-separated list; entries are trimmed and empty ones dropped.
std::vector<std::string> SplitList(std::string_view s) {
  // For " a, ,b" the first piece trims to "a", the second is all blanks and is dropped, and the
  // third has no comma after it, so it adds "b" and ends the loop. Empty input gives an empty
  // list.
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    size_t b = item.find_first_not_of(" \t\r\n");
    if (b != std::string_view::npos) {
      size_t e = item.find_last_not_of(" \t\r\n");
      out.emplace_back(item.substr(b, e - b + 1));
    }
    if (comma == std::string_view::npos) {
      break;
    }
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Converts scalar text into the key's field. An empty text is the zero value
// (a present but empty scalar in the file).
Error SetFromText(const Key& key, Config& cfg, std::string_view text) {
  void* field = key.field(cfg);
  switch (key.kind) {
    case Kind::kInt: {
      int64_t v = 0;
      // Empty text skips the parser and stores 0, which CheckRanges may still refuse: a quoted
      // empty server.port fails there because its minimum is 1.
      if (!text.empty() && !ParseInt(text, &v)) {
        return Error(std::string("cannot parse '") + key.name + "' as int: " + QuotedText(text));
      }
      *static_cast<int64_t*>(field) = v;
      return Error();
    }
    case Kind::kBool: {
      bool v = false;
      if (!text.empty() && !ParseBool(text, &v)) {
        return Error(std::string("cannot parse '") + key.name + "' as bool: " + QuotedText(text));
      }
      *static_cast<bool*>(field) = v;
      return Error();
    }
    case Kind::kString:
      // Strings are stored verbatim; unlike list entries, surrounding blanks stay.
      static_cast<std::string*>(field)->assign(text);
      return Error();
    case Kind::kList:
      *static_cast<std::vector<std::string>*>(field) = SplitList(text);
      return Error();
  }
  return Error();
}

// Names what was found, for error messages; null and undefined nodes share the default branch.
const char* NodeKindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "null";
  }
}

// Sends any scalar to SetFromText, so a number, a bool or a comma-separated list in the file
// follows the same rules as an environment value. Beyond that, a sequence is accepted for a list
// key and all else is a type error. Load filters out null and undefined nodes before calling.
Error SetFromNode(const Key& key, Config& cfg, const YAML::Node& node) {
  if (node.IsScalar()) {
    return SetFromText(key, cfg, node.Scalar());
  }
  if (key.kind == Kind::kList && node.IsSequence()) {
    std::vector<std::string> items;
    items.reserve(node.size());
    size_t i = 0;
    for (const YAML::Node& item : node) {
      if (item.IsScalar()) {
        // An entry of a sequence is kept whole, without trimming or splitting, so "a,b" stays one
        // entry here although the same text as a scalar would give two.
        items.push_back(item.Scalar());
      } else if (!item.IsNull()) {
        return Error(std::string("'") + key.name + "[" + std::to_string(i) +
                     "]' expected a string, got " + NodeKindName(item));
      }
      // Skipped null entries are counted too, so the index in an error is the position in the
      // file's sequence.
      ++i;
    }
    *static_cast<std::vector<std::string>*>(key.field(cfg)) = std::move(items);
    return Error();
  }
  return Error(std::string("'") + key.name + "' expected " + KindName(key.kind) + ", got " +
               NodeKindName(node));
}

// Folds the ASCII letters A to Z alone; other bytes must match exactly, and the locale plays no
// part.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// The node at a dotted path, matching mapping keys without regard to case;
// an undefined node when any step is missing. Nodes are rebound with reset():
// yaml-cpp's operator= would overwrite the referenced node instead.
YAML::Node Find(const YAML::Node& root, std::string_view dotted) {
  YAML::Node cur;
  cur.reset(root);
  while (true) {
    size_t dot = dotted.find('.');
    std::string_view seg = dotted.substr(0, dot);
    // A section that is null or a plain value, as in "server: 5", ends the search as missing, so
    // the keys below it keep their defaults instead of failing.
    if (!cur.IsMap()) {
      return YAML::Node(YAML::NodeType::Undefined);
    }
    YAML::Node next(YAML::NodeType::Undefined);
    bool found = false;
    // The scan goes on after a match, so when a mapping holds both "Port" and "port" the later one
    // in iteration order is used.
    for (auto it = cur.begin(); it != cur.end(); ++it) {
      if (it->first.IsScalar() && EqualFold(it->first.Scalar(), seg)) {
        next.reset(it->second);
        found = true;
      }
    }
    if (!found) {
      return YAML::Node(YAML::NodeType::Undefined);
    }
    if (dot == std::string_view::npos) {
      return next;
    }
    // Descends one level per segment: "providers.openai.api_key" looks up "providers", then
    // "openai", then returns the node at "api_key".
    cur.reset(next);
    dotted.remove_prefix(dot + 1);
  }
}

// Turns "rate_limit.default_user_rpm" into "OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM". Dots and
// underscores end up alike, so two keys that differ just in those would share one variable.
std::string EnvName(std::string_view key) {
  std::string name = "OSTRANE_";
  name.reserve(name.size() + key.size());
  for (char c : key) {
    if (c == '.') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

// Copies the value at once, because the pointer from std::getenv can be invalidated by a later
// change to the environment.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

// The first config file of the search path, or empty when there is none.
// Directories of that name do not count.
std::filesystem::path FindFile(const std::filesystem::path& wd) {
  // The directory is the outer loop, so a config.yml directly in wd is chosen before
  // config/config.yaml.
  for (const std::filesystem::path& dir : {wd, wd / "config"}) {
    for (const char* name : kFileNames) {
      std::filesystem::path p = dir / name;
      std::error_code ec;
      auto st = std::filesystem::status(p, ec);
      // A path whose status cannot be read is passed over like a missing one, and the search
      // continues.
      if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
        return p;
      }
    }
  }
  return {};
}

// Reads and parses the file; the error text is the cause of "reading config".
Error ReadFile(const std::filesystem::path& path, YAML::Node* root) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error("open " + path.string() + ": " + std::strerror(errno));
  }
  std::ostringstream buf;
  // The whole text is buffered before parsing. An empty file leaves an empty buffer, which
  // yaml-cpp loads as a null node.
  buf << in.rdbuf();
  if (in.bad()) {
    return Error("read " + path.string() + ": " + std::strerror(errno));
  }
  try {
    root->reset(YAML::Load(buf.str()));
  } catch (const YAML::Exception& e) {
    std::string text = path.string() + ": ";
    // yaml-cpp counts lines and columns from zero, hence the + 1 to match what an editor shows.
    if (!e.mark.is_null()) {
      text += "line " + std::to_string(e.mark.line + 1) + ", column " +
              std::to_string(e.mark.column + 1) + ": ";
    }
    text += e.msg;
    return Error(std::move(text));
  }
  // A null top level, from an empty or comment-only file, is accepted and simply supplies no
  // values.
  if (!root->IsNull() && !root->IsMap()) {
    return Error(path.string() + ": top level is " + NodeKindName(*root) + ", not a mapping");
  }
  return Error();
}

// Runs after merging, so a value is bounded alike whichever layer it came from. The Config is
// taken by non-const reference because Key::field demands one; nothing is modified.
Error CheckRanges(Config& cfg) {
  for (const Range& r : kRanges) {
    for (const Key& key : kKeys) {
      // Wrapping one side in string_view compares the characters rather than the pointers. The
      // kind test guards the int64_t cast below.
      if (key.kind != Kind::kInt || std::string_view(key.name) != r.name) {
        continue;
      }
      int64_t v = *static_cast<int64_t*>(key.field(cfg));
      if (v < r.min || v > r.max) {
        return Error(std::string("'") + key.name + "' must be between " + std::to_string(r.min) +
                     " and " + std::to_string(r.max) + ", got " + std::to_string(v));
      }
    }
  }
  return Error();
}

}  // namespace

Config Defaults() {
  Config cfg;
  for (const Key& key : kKeys) {
    // Keys without a default text keep the zero value from the struct's own initializer.
    if (key.def != nullptr) {
      (void)SetFromText(key, cfg, key.def);
    }
  }
  return cfg;
}

Result<Config> Load() { return Load(LoadOptions{}); }

Result<Config> Load(const LoadOptions& options) {
  // The conditional yields a temporary EnvLookup, and binding it to a const reference keeps it
  // alive until Load returns.
  const EnvLookup& getenv = options.getenv ? options.getenv : EnvLookup(ProcessEnv);

  // Starts as a null node, so without a file the IsMap test below fails and no lookup is made.
  YAML::Node root;
  std::filesystem::path file = FindFile(options.working_dir);
  if (!file.empty()) {
    // A file that exists but cannot be opened or parsed fails the load, even if the environment
    // would have supplied the values.
    if (Error err = ReadFile(file, &root); !err.ok()) {
      return Error::Wrap("reading config: ", err);
    }
  }

  Config cfg = Defaults();
  // Turns yaml-cpp exceptions thrown during lookup or conversion into an ordinary Error, so
  // callers need not catch them.
  try {
    for (const Key& key : kKeys) {
      // An empty variable counts as unset.
      if (std::optional<std::string> v = getenv(EnvName(key.name)); v && !v->empty()) {
        if (Error err = SetFromText(key, cfg, *v); !err.ok()) {
          return Error::Wrap("unmarshaling config: ", err);
        }
        // Skips the file's node altogether, so a malformed file value goes unnoticed while its
        // variable is set.
        continue;
      }
      if (root.IsMap()) {
        YAML::Node node = Find(root, key.name);
        // A null value keeps the default, whereas a quoted empty scalar passes this test and
        // overwrites it with the zero value.
        if (node.IsDefined() && !node.IsNull()) {
          if (Error err = SetFromNode(key, cfg, node); !err.ok()) {
            return Error::Wrap("unmarshaling config: ", err);
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Error::Wrap("unmarshaling config: ", Error(e.what()));
  }
  if (Error err = CheckRanges(cfg); !err.ok()) {
    return Error::Wrap("invalid config: ", err);
  }
  return cfg;
}

}  // namespace ostrane::config
