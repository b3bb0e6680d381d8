#pragma once
// Result<T>: a value or an Error, never both.

#include <optional>
#include <utility>

#include "platform/base/error.h"

namespace ostrane {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace ostrane

// Propagates a failed Error or Result out of the current function.
#define OSTRANE_RETURN_IF_ERROR(expr)            \
  do {                                           \
    if (auto _e = (expr); !_e.ok()) return _e;   \
  } while (0)
