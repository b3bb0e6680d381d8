/*
 * Answers IsEnabled from a map of recent results and asks the wrapped store on a miss. A miss
 * notes the generation, releases the lock, waits for the store and keeps the answer only if the
 * generation is unchanged. Set and Delete pass through and then call ForgetAll, which empties the
 * map and moves the generation on; Get and List go straight to the wrapped store.
 */
#include "internal/flags/cached_store.h"

#include <mutex>
#include <utility>

namespace ostrane::flags {

using std::chrono::steady_clock;

CachedFlagStore::CachedFlagStore(std::shared_ptr<FlagStore> inner, std::chrono::nanoseconds ttl,
                                 Clock clock)
    : inner_(std::move(inner)),
      ttl_(ttl <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(30) : ttl),
      clock_(clock ? std::move(clock) : Clock([] { return steady_clock::now(); })) {}

// The view is valid until the next call on the same thread. The zero byte keeps "a" + "bc" apart
// from "ab" + "c".
std::string_view CachedFlagStore::key(const std::string& tenantID, const std::string& name) {
  thread_local std::string k;
  k.clear();
  k += tenantID;
  k += '\0';
  k += name;
  return k;
}

// A write to one tenant's or the global flag can change any tenant's
// answer: all of them go.
void CachedFlagStore::ForgetAll() {
  // Both steps happen under one exclusive lock, so no read can store an old answer between them.
  std::unique_lock lock(mu_);
  answers_.clear();
  generation_++;
}

Task<Result<bool>> CachedFlagStore::IsEnabled(Context& ctx, std::string tenantID,
                                              std::string name) {
  // Copied only on a miss: the per-thread buffer does not survive co_await.
  std::string_view k = key(tenantID, name);
  uint64_t generation;
  {
    std::shared_lock lock(mu_);
    auto it = answers_.find(k);
    // An answer exactly one ttl old is a miss. It stays in the map until a new answer replaces it
    // or ForgetAll runs.
    if (it != answers_.end() && clock_() - it->second.loadedAt < ttl_) {
      co_return it->second.enabled;
    }
    generation = generation_;
  }
  std::string stored(k);
  Result<bool> on = co_await inner_->IsEnabled(ctx, std::move(tenantID), std::move(name));
  if (on.ok()) {
    std::unique_lock lock(mu_);
    // If a read starts at generation 4 and a Set moves it to 5, the answer still goes to the
    // caller but is not kept.
    if (generation == generation_) {
      answers_.insert_or_assign(std::move(stored), answer{*on, clock_()});
    }
  }
  co_return on;
}

Task<Result<FeatureFlag>> CachedFlagStore::Set(Context& ctx, std::string tenantID, std::string name,
                                               bool enabled) {
  auto r = co_await inner_->Set(ctx, std::move(tenantID), std::move(name), enabled);
  // Forgotten whatever the outcome: a failed write may still have landed.
  ForgetAll();
  co_return r;
}

Task<Error> CachedFlagStore::Delete(Context& ctx, std::string tenantID, std::string name) {
  Error err = co_await inner_->Delete(ctx, std::move(tenantID), std::move(name));
  // Runs after the write, so a read that asked the store before the write landed finds its
  // generation outdated.
  ForgetAll();
  co_return err;
}

Task<Result<FeatureFlag>> CachedFlagStore::Get(Context& ctx, std::string tenantID,
                                               std::string name) {
  return inner_->Get(ctx, std::move(tenantID), std::move(name));
}

Task<Result<std::vector<FeatureFlag>>> CachedFlagStore::List(Context& ctx, std::string tenantID) {
  return inner_->List(ctx, std::move(tenantID));
}

}  // namespace ostrane::flags
