/*
 * Builds errors as shared representations linked from wrapper to cause. Is walks those links and
 * compares addresses, not text, so equal messages do not make equal errors.
 */
#include "platform/base/error.h"

#include <cstdio>
#include <cstdlib>

namespace ostrane {

Error::Error(std::string message) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // The representation's own address is the identity; copies share it.
  e.rep_->sentinel = e.rep_.get();
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + cause.message().size());
  text.append(prefix);
  text.append(cause.message());
  Error e(std::move(text));
  e.rep_->cause = cause.rep_;
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

bool Error::Is(const Error& sentinel) const {
  // An empty argument matches only an empty error.
  if (!sentinel.rep_) {
    return !rep_;
  }
  // A plain error has no sentinel set, so its own address stands in and its copies still match.
  const Rep* want = sentinel.rep_->sentinel ? sentinel.rep_->sentinel : sentinel.rep_.get();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == want || r->sentinel == want) {
      return true;
    }
  }
  return false;
}

void DieOnBadResultAccess(const Error& error) {
  std::fprintf(stderr, "fatal: value of a failed Result accessed: %s\n", error.message().c_str());
  std::abort();
}

}  // namespace ostrane
