#pragma once
// Result<T>: a value or an Error, never both.

#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace ostrane {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  // Accessing the value of a failed Result aborts with the error's text.
  T& value() & { return Get(); }
  const T& value() const& { return Get(); }
  T&& value() && { return std::move(Get()); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &Get(); }
  T& operator*() & { return Get(); }
  const T& operator*() const& { return Get(); }

 private:
  T& Get() {
    if (!value_.has_value()) [[unlikely]] {
      DieOnBadResultAccess(error_);
    }
    return *value_;
  }
  const T& Get() const {
    if (!value_.has_value()) [[unlikely]] {
      DieOnBadResultAccess(error_);
    }
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace ostrane

// Propagates a failed Error or Result out of the current function.
#define OSTRANE_RETURN_IF_ERROR(expr)          \
  do {                                         \
    if (auto _e = (expr); !_e.ok()) return _e; \
  } while (0)
