/*
 * Keeps the two-level token buckets in Redis so that processes using the same server share them,
 * and falls back to the in-process limiter when Redis gives no usable answer. Allow takes the
 * limits from the local limiter, and Take runs one Lua script that checks and spends both buckets
 * atomically. NoteFailure and NoteSuccess then keep the metrics and the outage log up to date. The
 * script is loaded when a connection opens and is called by its SHA-1 afterwards.
 */
#include "internal/ratelimit/redis_limiter.h"

#include <openssl/evp.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <span>

#include "internal/metrics/metrics.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"

namespace ostrane::ratelimit {

namespace log = platform::log;
namespace redis = platform::redis;
namespace http = platform::http;

namespace {

// Each bucket's value is the moment it will be full again, "<seconds>
// <nanoseconds within the second>": integers below 2^53, which Lua's
// doubles hold exactly (nanoseconds since the epoch would not fit). One GET
// and one SET with its expiry per bucket.
constexpr std::string_view kScript = R"lua(
-- KEYS[1] tenant bucket, KEYS[2] user bucket.
-- ARGV[1], ARGV[2]: tenant nanoseconds per token and capacity; ARGV[3],
-- ARGV[4]: the user's; ARGV[5], ARGV[6]: seconds and microseconds of now,
-- or absent for the server's TIME.
-- Returns 1 allowed, 0 refused by the tenant bucket, 2 refused by the user
-- bucket (the tenant token stays spent).
local now_s, now_us
if ARGV[5] then
  now_s, now_us = tonumber(ARGV[5]), tonumber(ARGV[6])
else
  local t = redis.call('TIME')
  now_s, now_us = tonumber(t[1]), tonumber(t[2])
end
local now_n = now_us * 1000

local function take(key, interval, capacity)
  local s, n = now_s, now_n
  local v = redis.call('GET', key)
  if v then
    local a, b = string.match(v, '^(%d+) (%d+)$')
    if a then
      s, n = tonumber(a), tonumber(b)
    end
  end
  local debt = (s - now_s) * 1000000000 + (n - now_n)
  if debt <= 0 then
    debt, s, n = 0, now_s, now_n
  end
  -- At least one whole token left: capacity - debt/interval >= 1.
  if debt > (capacity - 1) * interval then
    return false
  end
  n = n + interval
  s = s + math.floor(n / 1000000000)
  n = n % 1000000000
  -- Once full again the bucket equals a fresh one: let the key go then.
  redis.call('SET', key, string.format('%d %d', s, n),
             'PX', string.format('%d', math.floor((debt + interval) / 1000000) + 1))
  return true
end

if not take(KEYS[1], tonumber(ARGV[1]), tonumber(ARGV[2])) then
  return 0
end
if not take(KEYS[2], tonumber(ARGV[3]), tonumber(ARGV[4])) then
  return 2
end
return 1
)lua";

// Gives lowercase hex, two digits per byte with the high half first (a byte of 10 becomes 0a), the
// form in which Redis names scripts.
std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

const std::string& ScriptSHA() {
  static const std::string sha = Sha1Hex(kScript);
  return sha;
}

// Sends the same bytes that ScriptSHA hashes; if the two differed, EVALSHA would not find the
// script.
std::string ScriptLoadCommand() {
  std::string out;
  redis::AppendCommand(out, {"SCRIPT", "LOAD", kScript});
  return out;
}

// Keeps the rate passed to IntervalNanos positive. The command and the keys both use it, so they
// agree on the effective limits.
int64_t AtLeastOne(int64_t v) { return v > 0 ? v : 1; }

// Built outside the coroutine: GCC cannot keep an initializer list's array
// in a coroutine frame.
std::string EvalCommand(const RateLimitConfig& cfg, std::string_view tenantID,
                        std::string_view userID,
                        const std::optional<RedisLimiter::ServerTime>& at) {
  const std::string tkey = RedisLimiter::TenantKey(cfg, tenantID);
  const std::string ukey = RedisLimiter::UserKey(cfg, tenantID, userID);
  // For 100 per minute and a burst of 20 the interval is 600000000 ns, and the script refuses once
  // the debt exceeds 19 intervals, or 11.4 s. Twenty takes at one instant build a debt of 12 s, so
  // the 21st fails until 600 ms have passed.
  const std::string ti = std::to_string(
      TokenBucket::IntervalNanos(static_cast<double>(AtLeastOne(cfg.RequestsPerMin))));
  const std::string tc = std::to_string(AtLeastOne(cfg.BurstSize));
  const std::string ui =
      std::to_string(TokenBucket::IntervalNanos(static_cast<double>(AtLeastOne(cfg.UserRPM))));
  const std::string uc = std::to_string(AtLeastOne(cfg.UserBurst));
  std::string out;
  out.reserve(160 + tkey.size() + ukey.size());
  if (at) {
    const std::string s = std::to_string(at->seconds);
    const std::string us = std::to_string(at->micros);
    // The array holds views, so the strings above must be named locals that live until
    // AppendCommand returns. The order follows KEYS and ARGV in the script, and "2" tells Redis
    // that two keys come first.
    const std::string_view args[] = {"EVALSHA", ScriptSHA(), "2", tkey, ukey, ti,
                                     tc,        ui,          uc,  s,    us};
    redis::AppendCommand(out, std::span<const std::string_view>(args));
  } else {
    // Without a given time ARGV[5] is absent and the script reads the server's clock, so callers
    // whose own clocks differ still agree on the refill.
    const std::string_view args[] = {"EVALSHA", ScriptSHA(), "2", tkey, ukey, ti, tc, ui, uc};
    redis::AppendCommand(out, std::span<const std::string_view>(args));
  }
  return out;
}

struct Metrics {
  prometheus::Counter& fallback;
  prometheus::Gauge& available;
};

// The function-local static registers both metrics once per process, so RedisLimiter instances
// share them.
Metrics& RedisMetrics() {
  static Metrics m{
      prometheus::BuildCounter()
          .Name("ostrane_ratelimit_redis_fallback_total")
          .Help("Rate-limit checks decided by the in-process buckets because Redis was unavailable")
          .Register(*metrics::Registry())
          .Add({}),
      prometheus::BuildGauge()
          .Name("ostrane_ratelimit_redis_available")
          .Help("1 while the shared rate-limit buckets in Redis answer, 0 during an outage")
          .Register(*metrics::Registry())
          .Add({}),
  };
  return m;
}

// "<length>:<tenant>:<limits>": the length prefix keeps IDs containing ':'
// apart; the limits make a changed override start fresh buckets.
void AppendTenantPart(std::string& out, const RateLimitConfig& cfg, std::string_view tenantID) {
  out.append(std::to_string(tenantID.size()));
  out.push_back(':');
  out.append(tenantID);
  // Writes effective limits, so 0 and 1 give the same key. Tenant a:b with limits 1000, 200, 100
  // and 20 becomes 3:a:b:1000:200:100:20.
  for (int64_t v : {cfg.RequestsPerMin, cfg.BurstSize, cfg.UserRPM, cfg.UserBurst}) {
    out.push_back(':');
    out.append(std::to_string(AtLeastOne(v)));
  }
}

}  // namespace

std::string RedisLimiter::TenantKey(const RateLimitConfig& cfg, std::string_view tenantID) {
  std::string key = "ostrane:rl:t:";
  AppendTenantPart(key, cfg, tenantID);
  return key;
}

std::string RedisLimiter::UserKey(const RateLimitConfig& cfg, std::string_view tenantID,
                                  std::string_view userID) {
  std::string key = "ostrane:rl:u:";
  // All four limits are in this key too, so changing only a tenant limit also starts fresh user
  // buckets. The user ID comes last and needs no length prefix, because the end of everything
  // before it is known.
  AppendTenantPart(key, cfg, tenantID);
  key.push_back(':');
  key.append(userID);
  return key;
}

RedisLimiter::RedisLimiter(std::shared_ptr<redis::Client> client, Limiter& local,
                           log::Logger& logger)
    : client_(std::move(client)), local_(local), logger_(logger) {
  // Set before any reply has arrived; the gauge drops only when NoteFailure reports an outage.
  RedisMetrics().available.Set(1);
}

RedisLimiter::~RedisLimiter() = default;

Result<std::unique_ptr<RedisLimiter>> RedisLimiter::Create(std::string_view url, Limiter& local,
                                                           log::Logger& logger, Options options) {
  redis::ClientOptions copts;
  copts.timeout = options.timeout;
  // Loading the script as the connection opens lets EVALSHA normally find it. It is a single
  // command, hence the count of 1.
  copts.on_connect = ScriptLoadCommand();
  copts.on_connect_count = 1;
  auto client = redis::Client::Create(url, std::move(copts));
  if (!client.ok()) {
    return client.error();
  }
  return std::unique_ptr<RedisLimiter>(new RedisLimiter(std::move(*client), local, logger));
}

// The reference and the views are used again after the first await if the script must be reloaded,
// so the caller keeps them alive until the task ends. Connection failures, error replies and
// unexpected values all come back as errors, which Allow answers with the local buckets.
http::Task<Result<RedisLimiter::Decision>> RedisLimiter::Take(const RateLimitConfig& cfg,
                                                              std::string_view tenantID,
                                                              std::string_view userID,
                                                              std::optional<ServerTime> at) {
  auto reply = co_await client_->Exec(EvalCommand(cfg, tenantID, userID, at));
  // NOSCRIPT means the script did not run, so no token was spent and repeating the call cannot
  // charge twice.
  if (reply.ok() && reply->is_error() && reply->str.starts_with("NOSCRIPT")) {
    // The server lost its scripts (SCRIPT FLUSH, or a restart the connection
    // did not notice): load it again ahead of the same call.
    reply = co_await client_->Exec(ScriptLoadCommand() + EvalCommand(cfg, tenantID, userID, at), 2);
  }
  if (!reply.ok()) {
    co_return reply.error();
  }
  if (reply->is_error()) {
    co_return Error("redis: " + reply->str);
  }
  if (reply->type != redis::Reply::Type::kInteger) {
    co_return Error("redis: unexpected reply to the rate-limit script");
  }
  // These numbers are the script's return values and must change together with it.
  switch (reply->integer) {
    case 1:
      co_return Decision::kAllowed;
    case 0:
      co_return Decision::kTenantRefused;
    case 2:
      co_return Decision::kUserRefused;
    default:
      co_return Error("redis: unexpected reply to the rate-limit script");
  }
}

void RedisLimiter::NoteFailure(const Error& err, uint64_t begun) {
  Metrics& m = RedisMetrics();
  // Counted before the check below, because the local buckets decide in the connecting case too.
  m.fallback.Increment();
  // A connection still opening (the first request of an I/O thread, or the
  // way back after an outage) is not an outage of its own.
  if (err.Is(redis::ErrConnecting)) {
    return;
  }
  if (availability_.Failed(begun)) {
    m.available.Set(0);
    logger_.Warn("rate limit: Redis unavailable — using in-process buckets", {log::Err(err)});
  }
}

void RedisLimiter::NoteSuccess() {
  if (availability_.Succeeded()) {
    RedisMetrics().available.Set(1);
    logger_.Info("rate limit: Redis available again — shared buckets in force");
  }
}

http::Task<bool> RedisLimiter::Allow(std::string_view tenantID, std::string_view userID) {
  // This is a copy, so no limiter lock is held across the await and the limits stay fixed for the
  // Redis call.
  const RateLimitConfig cfg = local_.configFor(tenantID);
  if (!cfg.IsEnabled) {
    co_return true;
  }
  const uint64_t begun = availability_.Begin();
  auto decision = co_await Take(cfg, tenantID, userID);
  if (!decision.ok()) {
    NoteFailure(decision.error(), begun);
    // The local buckets know nothing of tokens spent in Redis. This call looks up the config again
    // and logs its own refusals, so LogRefusal is not needed.
    co_return local_.Allow(tenantID, userID);
  }
  // A refusal is also a valid answer from Redis, so it counts as a success here.
  NoteSuccess();
  if (*decision == Decision::kAllowed) {
    co_return true;
  }
  LogRefusal(*decision, tenantID, userID);
  co_return false;
}

// Expects a refusal: any value other than kTenantRefused is logged as the user bucket's.
void RedisLimiter::LogRefusal(Decision d, std::string_view tenantID, std::string_view userID) {
  if (d == Decision::kTenantRefused) {
    logger_.Debug("rate limit: tenant bucket exceeded", {log::String("tenant_id", tenantID)});
  } else {
    logger_.Debug("rate limit: user bucket exceeded",
                  {log::String("tenant_id", tenantID), log::String("user_id", userID)});
  }
}

}  // namespace ostrane::ratelimit
