#pragma once
// Per-request context: cancellation, an optional deadline and typed values.
//
// A Context belongs to one request task. It is used from the executor (strand)
// that runs that task, so it takes no locks. Cancel() runs the registered
// callbacks once, which lets an outbound call close its socket when the
// client goes away or the server stops.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostrane {

// A typed key. Each package defines its keys as file-local statics so no other
// package can read or collide with them:
//   static const ContextKey<std::string> kRequestIDKey;
template <class T>
struct ContextKey {
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Not movable either: cancel callbacks and outbound calls hold its address.
  Context(Context&&) = delete;
  Context& operator=(Context&&) = delete;

  // The context's failure, if any: "context canceled" after Cancel(),
  // "context deadline exceeded" once the deadline has passed.
  bool Done() const;
  const char* Err() const;  // nullptr while live

  void Cancel();
  bool cancelled() const { return cancelled_; }
  // Cancels because the request's time ran out (the server's write
  // time-out), not because its client went away: the same callbacks run,
  // Err() reads "context deadline exceeded" and expired() is true.
  void Expire();
  bool expired() const { return expired_; }

  void SetDeadline(Clock::time_point t) { deadline_ = t; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Registers `fn` to run on Cancel(); runs it at once if already cancelled.
  // Returns a handle for RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn);
  void RemoveOnCancel(uint64_t handle);

  template <class T>
  void Set(const ContextKey<T>& key, T value) {
    for (auto& [k, v] : values_) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    if (values_.capacity() == 0) {
      values_.reserve(4);  // a request's few values without regrowing
    }
    values_.emplace_back(&key, std::any(std::move(value)));
  }

  // The value under `key`, or nullptr when the context holds none.
  template <class T>
  const T* Get(const ContextKey<T>& key) const {
    for (const auto& [k, v] : values_) {
      if (k == &key) {
        return std::any_cast<T>(&v);
      }
    }
    return nullptr;
  }

 private:
  bool cancelled_ = false;
  bool expired_ = false;
  std::optional<Clock::time_point> deadline_;
  uint64_t next_handle_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> on_cancel_;
  std::vector<std::pair<const void*, std::any>> values_;
};

}  // namespace ostrane
