/*
 * Keeps flags in an ordered map guarded by one reader/writer lock. The synchronous methods do the
 * work and take the lock themselves, so none of them may call another while holding it. The
 * coroutine methods only forward to them and never suspend with the lock held.
 */
#include "internal/flags/mem_store.h"

#include <mutex>

namespace ostrane::flags {

MemFlagStore::MemFlagStore(Clock clock) : clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a null clock is replaced here and SetNow can call
  // clock_ unchecked.
  if (!clock_) {
    clock_ = [] { return std::chrono::system_clock::now(); };
  }
}

std::shared_ptr<MemFlagStore> NewMemFlagStore() { return std::make_shared<MemFlagStore>(); }

// Both lookups run under one shared lock, so no write can slip in between the tenant's flag and
// the global one. KeyView lets the map compare views without building strings.
bool MemFlagStore::IsEnabledNow(std::string_view tenantID, std::string_view name) const {
  std::shared_lock lock(mu_);
  if (auto it = flags_.find(KeyView(tenantID, name)); it != flags_.end()) {
    return it->second.IsEnabled;
  }
  if (auto it = flags_.find(KeyView(std::string_view(), name)); it != flags_.end()) {
    return it->second.IsEnabled;
  }
  return false;
}

Result<FeatureFlag> MemFlagStore::GetNow(std::string_view tenantID, std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = flags_.find(KeyView(tenantID, name));
  if (it == flags_.end()) {
    return ErrNotFound;
  }
  return it->second;
}

// Scans the whole map. Key order puts the global flags first, then the tenant's, each group by
// name.
std::vector<FeatureFlag> MemFlagStore::ListNow(std::string_view tenantID) const {
  std::shared_lock lock(mu_);
  std::vector<FeatureFlag> out;
  for (const auto& [key, flag] : flags_) {
    if (flag.TenantID == tenantID || flag.TenantID.empty()) {
      out.push_back(flag);
    }
  }
  return out;
}

FeatureFlag MemFlagStore::SetNow(std::string_view tenantID, std::string_view name, bool enabled) {
  // The clock is caller-supplied code, so it runs before the lock is taken.
  const auto now = clock_();
  std::unique_lock lock(mu_);
  auto it = flags_.find(KeyView(tenantID, name));
  if (it != flags_.end()) {
    it->second.IsEnabled = enabled;
    it->second.UpdatedAt = now;
    return it->second;
  }
  // Counts creations, not flags held, so deleting mem-2 and setting it again gives a fresh number.
  ++created_;
  FeatureFlag f;
  f.ID = "mem-" + std::to_string(created_);
  f.TenantID = std::string(tenantID);
  f.Name = std::string(name);
  f.IsEnabled = enabled;
  f.CreatedAt = now;
  f.UpdatedAt = now;
  // The map stores a copy; the caller gets its own.
  flags_.emplace(Key(f.TenantID, f.Name), f);
  return f;
}

Error MemFlagStore::DeleteNow(std::string_view tenantID, std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = flags_.find(KeyView(tenantID, name));
  if (it == flags_.end()) {
    return ErrNotFound;
  }
  flags_.erase(it);
  return Error();
}

// The string parameters live in the coroutine frame, so the views passed on stay valid during the
// call. The same holds for the four methods below.
Task<Error> MemFlagStore::Delete(Context&, std::string tenantID, std::string name) {
  co_return DeleteNow(tenantID, name);
}

Task<Result<FeatureFlag>> MemFlagStore::Get(Context&, std::string tenantID, std::string name) {
  co_return GetNow(tenantID, name);
}

Task<Result<bool>> MemFlagStore::IsEnabled(Context&, std::string tenantID, std::string name) {
  co_return IsEnabledNow(tenantID, name);
}

Task<Result<std::vector<FeatureFlag>>> MemFlagStore::List(Context&, std::string tenantID) {
  co_return ListNow(tenantID);
}

Task<Result<FeatureFlag>> MemFlagStore::Set(Context&, std::string tenantID, std::string name,
                                            bool enabled) {
  co_return SetNow(tenantID, name, enabled);
}

}  // namespace ostrane::flags
