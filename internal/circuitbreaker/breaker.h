#pragma once
// Per-provider circuit breaker. After `threshold` consecutive failures a
// provider's circuit opens and refuses traffic for `openTTL`; then exactly one
// probe is admitted, whose outcome closes the circuit or opens it again.
//
// Thread-safety: every operation is safe for concurrent use; one mutex guards
// the whole table and no operation blocks or calls out while holding it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"

namespace ostrane::platform::json {
class Writer;
}

namespace ostrane::circuitbreaker {

enum class State : int { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

// "closed", "open", "half_open"; "unknown" for any other value.
std::string_view String(State s);

// The reported view of one provider.
struct Status {
  std::string Provider;
  std::string State;
  int64_t Failures = 0;
  std::string OpenedAt;  // RFC 3339, local zone, to the second; empty unless open/half-open
};

// {"provider","state","failures"[,"opened_at"]}; opened_at only when set.
void WriteStatusJSON(platform::json::Writer& w, const Status& s);

// Time source. Transitions use the monotonic clock; the wall clock only
// dates the opening for display.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
};

// The process clocks.
std::shared_ptr<const Clock> SystemClock();

class Breaker {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // An empty breaker. A null clock means the process clocks.
  Breaker(int threshold, Duration openTTL, std::shared_ptr<const Clock> clock = nullptr);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // May a request be sent to this provider now? A true answer admits one
  // request, which the caller must pair with exactly one Success or Failure.
  bool Allow(std::string_view provider);
  // The admitted request succeeded: the circuit closes, the count resets.
  void Success(std::string_view provider);
  // The admitted request failed.
  void Failure(std::string_view provider);
  // The admitted request ended without a verdict on the provider (the client
  // went away first): a probe slot it held is freed, nothing else changes.
  void Release(std::string_view provider);

  circuitbreaker::Status Status(std::string_view provider);
  // Every provider with an entry, in no fixed order.
  std::vector<circuitbreaker::Status> Statuses();

 private:
  struct entry {
    circuitbreaker::State state = circuitbreaker::State::kClosed;
    int64_t failures = 0;
    std::chrono::steady_clock::time_point openedAt;
    std::chrono::system_clock::time_point openedAtWall;
    bool halfOpenInFlight = false;
  };

  using Table = std::map<std::string, entry, std::less<>>;

  // REQUIRES: mu_ held. The entry for `provider`, created closed if missing.
  Table::value_type& get(std::string_view provider);
  void open(entry& e);
  static circuitbreaker::Status view(const std::string& name, const entry& e);

  platform::Mutex mu_;
  Table states_;
  const int threshold_;
  const Duration openTTL_;
  const std::shared_ptr<const Clock> clock_;
};

// Shorthand matching the other constructors of the service.
std::shared_ptr<Breaker> New(int threshold, Breaker::Duration openTTL,
                             std::shared_ptr<const Clock> clock = nullptr);

}  // namespace ostrane::circuitbreaker
