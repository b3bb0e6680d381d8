/*
 * Keeps one state record per provider and decides whether a request may go out. Callers ask Allow,
 * then report through Success, Failure or Release, which move the record between closed, open and
 * half-open. No timer runs: an expired open period is noticed only when Allow is next called.
 * Status and Statuses copy records into a reportable form that WriteStatusJSON prints.
 */
#include "internal/circuitbreaker/breaker.h"

#include <utility>

#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::circuitbreaker {

std::string_view String(State s) {
  switch (s) {
    case State::kClosed:
      return "closed";
    case State::kOpen:
      return "open";
    case State::kHalfOpen:
      return "half_open";
  }
  return "unknown";
}

void WriteStatusJSON(platform::json::Writer& w, const Status& s) {
  w.BeginObject();
  w.Field("provider", s.Provider);
  w.Field("state", s.State);
  w.FieldInt("failures", s.Failures);
  if (!s.OpenedAt.empty()) {
    w.Field("opened_at", s.OpenedAt);
  }
  w.EndObject();
}

namespace {

class ProcessClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // Built on first use and shared by every caller; initialization of a local static is
  // thread-safe.
  static const std::shared_ptr<const Clock> clock = std::make_shared<ProcessClock>();
  return clock;
}

Breaker::Breaker(int threshold, Duration openTTL, std::shared_ptr<const Clock> clock)
    : threshold_(threshold),
      openTTL_(openTTL),
      clock_(clock != nullptr ? std::move(clock) : SystemClock()) {}

// Any operation that names an unknown provider adds a row, even Status, and that provider then
// shows up in Statuses. The returned reference stays valid across later insertions because
// std::map nodes do not move.
Breaker::Table::value_type& Breaker::get(std::string_view provider) {
  // Heterogeneous lookup: no allocation for a name already in the table.
  auto it = states_.find(provider);
  if (it == states_.end()) {
    it = states_.emplace(std::string(provider), entry{}).first;
  }
  return *it;
}

void Breaker::open(entry& e) {
  e.state = State::kOpen;
  e.openedAt = clock_->Now();
  e.openedAtWall = clock_->WallNow();
}

bool Breaker::Allow(std::string_view provider) {
  std::lock_guard<platform::Mutex> lock(mu_);
  entry& e = get(provider).second;
  switch (e.state) {
    case State::kClosed:
      return true;
    case State::kOpen:
      // The limit is inclusive: with a 30 s openTTL_, a call at 29.9 s is refused and one at 30 s
      // becomes the probe. Until such a call arrives, Status still reports "open".
      if (e.halfOpenInFlight || clock_->Now() - e.openedAt < openTTL_) {
        return false;
      }
      e.state = State::kHalfOpen;
      e.halfOpenInFlight = true;
      return true;
    case State::kHalfOpen:
      if (e.halfOpenInFlight) {
        return false;
      }
      e.halfOpenInFlight = true;
      return true;
  }
  return false;
}

void Breaker::Success(std::string_view provider) {
  std::lock_guard<platform::Mutex> lock(mu_);
  entry& e = get(provider).second;
  e.state = State::kClosed;
  e.failures = 0;
  e.halfOpenInFlight = false;
}

void Breaker::Failure(std::string_view provider) {
  std::lock_guard<platform::Mutex> lock(mu_);
  entry& e = get(provider).second;
  switch (e.state) {
    case State::kClosed:
      e.failures++;
      // With a threshold of 3, the third failure in a row opens the circuit. The count is kept, so
      // a failed probe raises it to 4; only Success sets it back to 0.
      if (e.failures >= threshold_) {
        open(e);
      }
      break;
    case State::kOpen:
      // A request admitted before the circuit opened: the open period stands.
      e.halfOpenInFlight = false;
      break;
    case State::kHalfOpen:
      // The probe failed: a new full open period.
      e.failures++;
      e.halfOpenInFlight = false;
      open(e);
      break;
  }
}

// After a released probe the state stays half-open, so the next Allow admits a new probe at once,
// without another openTTL_ wait.
void Breaker::Release(std::string_view provider) {
  std::lock_guard<platform::Mutex> lock(mu_);
  get(provider).second.halfOpenInFlight = false;
}

circuitbreaker::Status Breaker::view(const std::string& name, const entry& e) {
  circuitbreaker::Status s;
  s.Provider = name;
  s.State = std::string(String(e.state));
  s.Failures = e.failures;
  if (e.state == State::kOpen || e.state == State::kHalfOpen) {
    s.OpenedAt = platform::json::FormatRFC3339Seconds(e.openedAtWall, /*utc=*/false);
  }
  return s;
}

circuitbreaker::Status Breaker::Status(std::string_view provider) {
  std::lock_guard<platform::Mutex> lock(mu_);
  const auto& [name, e] = get(provider);
  return view(name, e);
}

std::vector<circuitbreaker::Status> Breaker::Statuses() {
  // Held over the whole loop, so the list is one consistent snapshot.
  std::lock_guard<platform::Mutex> lock(mu_);
  std::vector<circuitbreaker::Status> out;
  out.reserve(states_.size());
  for (const auto& [name, e] : states_) {
    out.push_back(view(name, e));
  }
  return out;
}

std::shared_ptr<Breaker> New(int threshold, Breaker::Duration openTTL,
                             std::shared_ptr<const Clock> clock) {
  return std::make_shared<Breaker>(threshold, openTTL, std::move(clock));
}

}  // namespace ostrane::circuitbreaker
