#pragma once
// The public PII playground: GET /playground (a self-contained page) and
// POST /playground/analyze, which anyone may call without an account, so it
// is limited per client IP (20 per minute, bursts of 5). Without a PII
// service (or when it fails while fail-open is off) the endpoint answers a
// fixed example so the page still shows what it does.
//
// Thread-safety: the limiter guards its table with one mutex; each bucket
// has its own, as it is used after the table's lock is released.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/ratelimit/bucket.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

namespace ostrane::pii {
class Client;
}

namespace ostrane::health {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The page, compiled in.
extern const std::string_view kPlaygroundPage;

// GET /playground: the page with a Content-Security-Policy that admits its
// inline script and style (replacing the stricter default).
platform::http::Task<void> PlaygroundHandler(platform::http::Request& req,
                                             platform::http::ResponseWriter& w);

// The client IP: X-Real-IP, else the first X-Forwarded-For entry (either
// only when it parses as an IP, in canonical form), else the host of the
// remote address.
std::string PlaygroundClientIP(const platform::http::Request& req);

class playgroundIPLimiter {
 public:
  static constexpr double kPerMinute = 20;  // one token every 3 seconds
  static constexpr double kBurst = 5;
  static constexpr std::chrono::minutes kForgetAfter{5};

  // Takes one token from the IP's bucket (created full); false when empty.
  // Every call also forgets IPs not seen for five minutes.
  bool Allow(const std::string& ip, std::chrono::steady_clock::time_point now);

  size_t size() const;

 private:
  struct bucket {
    std::mutex mu;
    ratelimit::TokenBucket tb;
    explicit bucket(std::chrono::steady_clock::time_point now) : tb(kPerMinute, kBurst, now) {}
  };
  struct entry {
    std::shared_ptr<bucket> b;
    std::chrono::steady_clock::time_point lastSeen;
  };
  std::shared_ptr<bucket> lookup(const std::string& ip, std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> limiters_;
};

// POST /playground/analyze over `client` (null when PII is disabled).
// `now` is the limiter's clock (tests pass a fake one).
platform::http::Handler PlaygroundAnalyzeHandler(std::shared_ptr<pii::Client> client,
                                                 platform::log::Logger& logger,
                                                 SteadyClock now = nullptr);

}  // namespace ostrane::health
