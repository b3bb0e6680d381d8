/*
 * Serves the playground page and answers its analysis requests. A request is first charged to its
 * client IP's token bucket, then decoded, then sent to the PII service; the detected entities are
 * written back as JSON. Without a client, or when detection fails, a fixed example goes out with
 * status 200 instead. The limiter's table lives in the analyzer that the returned handler shares,
 * so limits hold per handler, not per process.
 */
#include "internal/health/playground.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "internal/apierror/errors.h"
#include "internal/pii/analyze.h"
#include "internal/pii/client.h"
#include "platform/json/writer.h"

namespace ostrane::health {

namespace log = platform::log;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

namespace {

// The page carries its script and style inline, hence 'unsafe-inline' for both; connect-src 'self'
// admits its fetch to /playground/analyze.
constexpr std::string_view kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'";
constexpr std::string_view kOfflineNote = "\n\n[PII service offline — showing example output]";

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The canonical text of an IPv4 or IPv6 address, or empty.
std::string CanonicalIP(std::string_view s) {
  s = trimSpace(s);
  // INET6_ADDRSTRLEN already counts a terminating NUL, and the buffer below has one byte more, so
  // the longest text let through still fits with its terminator.
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) {
    return std::string();
  }
  char in[INET6_ADDRSTRLEN + 1];
  // copy adds no terminator, and inet_pton needs one.
  s.copy(in, s.size());
  in[s.size()] = '\0';
  unsigned char addr[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, in, addr) == 1) {
    return inet_ntop(AF_INET, addr, out, sizeof out) ? std::string(out) : std::string();
  }
  // Parsing and printing again gives one spelling per address: "2001:DB8:0:0::1" becomes
  // "2001:db8::1", so both spellings share one rate-limit bucket.
  if (inet_pton(AF_INET6, in, addr) == 1) {
    return inet_ntop(AF_INET6, addr, out, sizeof out) ? std::string(out) : std::string();
  }
  return std::string();
}

// One entity of the answer. The views own nothing: they point into the request text, the detection
// result or literals, which must outlive the WriteAnswer call.
struct entityOut {
  std::string_view type;
  std::string_view value;
  std::string_view pseudonym;
  int64_t start;
  int64_t end;
  double confidence;
  std::string_view layer;
};

// An empty value or pseudonym leaves its key out altogether, while the offsets, confidence and
// layer are written even when zero.
void WriteAnswer(ResponseWriter& w, const std::vector<entityOut>& entities,
                 std::string_view anonymized) {
  platform::json::Writer j;
  j.BeginObject().Key("entities").BeginArray();
  for (const entityOut& e : entities) {
    j.BeginObject().Field("type", e.type);
    if (!e.value.empty()) {
      j.Field("value", e.value);
    }
    if (!e.pseudonym.empty()) {
      j.Field("pseudonym", e.pseudonym);
    }
    j.FieldInt("start", e.start)
        .FieldInt("end", e.end)
        .FieldDouble("confidence", e.confidence)
        .Field("layer", e.layer)
        .EndObject();
  }
  j.EndArray().Field("anonymized_text", anonymized).EndObject().Finish();
  platform::http::WriteText(w, 200, "application/json", j.str());
}

// Sends the caller's own trimmed text, unmasked, followed by the offline note. The two entities
// are constant and unrelated to that text, which is why their offsets are 0.
void WriteSimulated(ResponseWriter& w, std::string_view text) {
  static const std::vector<entityOut> kExample = {
      {"PERSON", "(example)", "[PERSON_1]", 0, 0, 0.99, "simulated"},
      {"EMAIL_ADDRESS", "(example)", "[EMAIL_1]", 0, 0, 0.99, "simulated"},
  };
  std::string anonymized(trimSpace(text));
  anonymized.append(kOfflineNote);
  WriteAnswer(w, kExample, anonymized);
}

// State behind one analyze handler. The logger is held by reference and must outlive it; a null
// client means PII is disabled.
struct analyzer {
  analyzer(std::shared_ptr<pii::Client> c, log::Logger& l, SteadyClock n)
      : client(std::move(c)), logger(l), now(std::move(n)) {}

  std::shared_ptr<pii::Client> client;
  log::Logger& logger;
  SteadyClock now;
  playgroundIPLimiter limiter;

  Task<void> serve(Request& r, ResponseWriter& w) {
    // Charged before the body is decoded, so malformed and empty requests use up tokens too.
    if (!limiter.Allow(PlaygroundClientIP(r), now())) {
      apierror::WriteError(w,
                           apierror::NewRateLimitError(
                               "playground rate limit exceeded — max 20 requests/minute per IP"));
      co_return;
    }
    Result<std::string> text = pii::DecodeTextRequest(r.body);
    if (!text.ok()) {
      apierror::WriteError(w,
                           apierror::NewBadRequestError("invalid JSON: " + text.error().message()));
      co_return;
    }
    // Nothing to detect: answered without calling the service, even when it is down.
    if (text->empty()) {
      WriteAnswer(w, {}, "");
      co_return;
    }
    if (client) {
      // The two names are the tenant and request ids the service sees; the flags turn NER on and
      // leave zero retention off.
      Result<pii::DetectResult> found =
          co_await client->Detect(r.ctx, *text, "playground", "public-playground", true, false);
      if (found.ok()) {
        const std::string_view t = *text;
        // Offsets come from the service and may lie outside the text, where substr would throw.
        // With "Al", -3 becomes 0 and 4 becomes 2, giving the whole text.
        auto clamp = [&](int32_t off) {
          return static_cast<size_t>(std::clamp<int64_t>(off, 0, static_cast<int64_t>(t.size())));
        };
        std::vector<entityOut> out;
        out.reserve(found->Entities.size());
        for (const pii::Entity& e : found->Entities) {
          size_t s = clamp(e.Start);
          size_t end = clamp(e.End);
          // A start after the end (never sent by a sound service) gives no value.
          std::string_view value = s < end ? t.substr(s, end - s) : std::string_view();
          // The offsets are passed on as received; only the cut of the value uses the clamped
          // ones.
          out.push_back({e.EntityType, value, e.Pseudonym, e.Start, e.End,
                         static_cast<double>(e.Confidence), e.DetectionLayer});
        }
        WriteAnswer(w, out, found->AnonymizedText);
        co_return;
      }
      logger.Warn("playground PII detection failed — using simulated response",
                  {log::Err(found.error())});
    }
    // Reached with no client or after a failed detection.
    WriteSimulated(w, *text);
  }
};

}  // namespace

Task<void> PlaygroundHandler(Request&, ResponseWriter& w) {
  w.header().Set("Content-Security-Policy", kCSP);
  platform::http::WriteText(w, 200, "text/html; charset=utf-8", kPlaygroundPage);
  co_return;
}

std::string PlaygroundClientIP(const Request& req) {
  if (std::string ip = CanonicalIP(req.headers.Get("X-Real-IP")); !ip.empty()) {
    return ip;
  }
  std::string_view xff = req.headers.Get("X-Forwarded-For");
  // Without a comma find gives npos and the whole header is taken; an absent header gives no valid
  // IP and falls through.
  if (std::string ip = CanonicalIP(xff.substr(0, xff.find(','))); !ip.empty()) {
    return ip;
  }
  // host:port, [v6]:port; anything else as it is.
  std::string_view addr = req.remote_addr;
  // For "[2001:db8::1]:443" the closing bracket is at index 12, so the 11 characters after the
  // opening one are the host.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    if (close != std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
  } else {
    // Only a single colon separates a port. A bare IPv6 address has several and is kept whole, as
    // cutting at the last one would damage it.
    size_t colon = addr.rfind(':');
    if (colon != std::string_view::npos && addr.find(':') == colon) {
      return std::string(addr.substr(0, colon));
    }
  }
  return std::string(addr);
}

// Finds or creates the IP's bucket and sweeps the table under the same lock. The shared pointer
// keeps the bucket alive for the caller even if another call erases its entry meanwhile.
std::shared_ptr<playgroundIPLimiter::bucket> playgroundIPLimiter::lookup(
    const std::string& ip, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = limiters_.try_emplace(ip);
  if (fresh) {
    it->second.b = std::make_shared<bucket>(now);
  }
  it->second.lastSeen = now;
  std::shared_ptr<bucket> b = it->second.b;
  // Runs after lastSeen is refreshed, so the entry just looked up survives. The sweep visits the
  // whole table on each call.
  std::erase_if(limiters_, [&](const auto& kv) { return now - kv.second.lastSeen > kForgetAfter; });
  return b;
}

// The table's lock is already released here, so requests from different IPs wait for each other
// only during the lookup.
bool playgroundIPLimiter::Allow(const std::string& ip, std::chrono::steady_clock::time_point now) {
  std::shared_ptr<bucket> b = lookup(ip, now);
  std::lock_guard<std::mutex> lock(b->mu);
  return b->tb.Take(now);
}

size_t playgroundIPLimiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limiters_.size();
}

platform::http::Handler PlaygroundAnalyzeHandler(std::shared_ptr<pii::Client> client,
                                                 log::Logger& logger, SteadyClock now) {
  if (!now) {
    now = [] { return std::chrono::steady_clock::now(); };
  }
  // The closure's shared pointer keeps the analyzer alive while its coroutine uses this; the
  // handler must therefore outlive the tasks it returns.
  auto a = std::make_shared<analyzer>(std::move(client), logger, std::move(now));
  return [a](Request& r, ResponseWriter& w) { return a->serve(r, w); };
}

}  // namespace ostrane::health
