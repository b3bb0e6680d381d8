#pragma once
// Errors as values. An `Error` is either empty (success) or carries a message,
// an optional wrapped cause, an optional typed payload and an optional sentinel
// identity, so callers can ask "is this ErrNotFound?" or "is there an APIError
// inside?" after any number of wraps.
//
// Thread-safety: immutable once built; copies share the representation.

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace ostrane {

class Error {
 public:
  // Success.
  Error() = default;
  // A plain error with this text.
  explicit Error(std::string message);

  // A sentinel error: compares equal (Is) only to copies of itself, wherever
  // it sits in a wrap chain. Define once, e.g. `const Error kErrNotFound =
  // Error::Sentinel("rate limit config not found");`.
  static Error Sentinel(std::string message);

  // Error whose text is `prefix + cause.message()` and whose cause is kept
  // for Is/As, like Go's fmt.Errorf("prefix: %w", cause). REQUIRES: cause.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error carrying a typed payload (e.g. the client-facing APIError).
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.rep_->payload = std::make_shared<const T>(std::move(payload));
    e.rep_->payload_type = &typeid(T);
    return e;
  }

  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const;

  // True when this error or any cause in its chain is `sentinel`.
  bool Is(const Error& sentinel) const;

  // The first payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->payload_type != nullptr && *r->payload_type == typeid(T)) {
        return static_cast<const T*>(r->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
    const Rep* sentinel = nullptr;  // identity for Is()
  };
  std::shared_ptr<Rep> rep_;
};

// Reports the use of a failed Result's value (a programming fault) on stderr,
// with the error's text, and aborts.
[[noreturn]] void DieOnBadResultAccess(const Error& error);

}  // namespace ostrane
