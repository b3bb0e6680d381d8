/*
 * Keeps the cancelled state of a request and runs the registered callbacks when it changes. A
 * passed deadline is noticed only when Err is asked, and runs no callbacks by itself.
 */
#include "platform/base/context.h"

namespace ostrane {

bool Context::Done() const { return Err() != nullptr; }

const char* Context::Err() const {
  // The flags come before the clock, so a context cancelled early still reads "context canceled"
  // after its deadline.
  if (cancelled_) {
    return expired_ ? "context deadline exceeded" : "context canceled";
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return "context deadline exceeded";
  }
  return nullptr;
}

void Context::Expire() {
  if (!cancelled_) {
    expired_ = true;
  }
  Cancel();
}

void Context::Cancel() {
  if (cancelled_) {
    return;
  }
  // Set before the callbacks run, so a Cancel from inside one returns at once.
  cancelled_ = true;
  // Callbacks may unregister others; run from a moved-out list.
  auto callbacks = std::move(on_cancel_);
  on_cancel_.clear();
  for (auto& [handle, fn] : callbacks) {
    fn();
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    // Handles start at 1, so removing 0 does nothing.
    return 0;
  }
  uint64_t handle = next_handle_++;
  on_cancel_.emplace_back(handle, std::move(fn));
  return handle;
}

void Context::RemoveOnCancel(uint64_t handle) {
  for (auto it = on_cancel_.begin(); it != on_cancel_.end(); ++it) {
    if (it->first == handle) {
      on_cancel_.erase(it);
      return;
    }
  }
}

}  // namespace ostrane
