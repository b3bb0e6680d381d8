#pragma once
// A FlagStore that remembers IsEnabled answers for a time-to-live, so that a
// flag consulted on every request (e.g. "routing_enabled") costs a map
// lookup instead of a database query. Writes made through this store (Set,
// Delete) forget every remembered answer, so they are seen by the very next
// read; a change made behind its back (another process, the table itself)
// is seen once ForgetAll is called (the database announces every change to
// the table), and within one time-to-live in any case. Errors are never
// remembered.
//
// Thread-safety: safe for concurrent use; the lock is never held across a
// call to the wrapped store.

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/flags/flags.h"

namespace ostrane::flags {

class CachedFlagStore final : public FlagStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A ttl of zero or less becomes 30 s. A null clock is the steady clock.
  CachedFlagStore(std::shared_ptr<FlagStore> inner, std::chrono::nanoseconds ttl,
                  Clock clock = nullptr);

  Task<Error> Delete(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<FeatureFlag>> Get(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<bool>> IsEnabled(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<std::vector<FeatureFlag>>> List(Context& ctx, std::string tenantID) override;
  Task<Result<FeatureFlag>> Set(Context& ctx, std::string tenantID, std::string name,
                                bool enabled) override;

  // Drops every remembered answer: the next read of each flag asks the
  // wrapped store. A read already under way does not store its answer.
  void ForgetAll();

 private:
  struct answer {
    bool enabled;
    std::chrono::steady_clock::time_point loadedAt;
  };
  // Tenant and name joined by a byte neither contains, in a per-thread
  // buffer: a hit allocates nothing.
  static std::string_view key(const std::string& tenantID, const std::string& name);
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::shared_ptr<FlagStore> inner_;
  const std::chrono::nanoseconds ttl_;
  const Clock clock_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, answer, keyHash, std::equal_to<>> answers_;
  // Bumped by every write and ForgetAll, so that a read that started
  // before does not store its (possibly older) answer after it.
  uint64_t generation_ = 0;
};

}  // namespace ostrane::flags
