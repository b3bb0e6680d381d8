#pragma once
// FlagStore kept in process memory, used when the service has no database.
// Flags live until shutdown; IDs are "mem-1", "mem-2", ... in creation order.
//
// Thread-safety: one reader/writer lock; IsEnabled, Get and List share it,
// Set and Delete take it exclusively.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/flags/flags.h"

namespace ostrane::flags {

class MemFlagStore final : public FlagStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` stamps CreatedAt/UpdatedAt (the system clock by default).
  explicit MemFlagStore(Clock clock = nullptr);

  Task<Error> Delete(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<FeatureFlag>> Get(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<bool>> IsEnabled(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<std::vector<FeatureFlag>>> List(Context& ctx, std::string tenantID) override;
  Task<Result<FeatureFlag>> Set(Context& ctx, std::string tenantID, std::string name,
                                bool enabled) override;

  // Synchronous forms of the operations above.
  bool IsEnabledNow(std::string_view tenantID, std::string_view name) const;
  Result<FeatureFlag> GetNow(std::string_view tenantID, std::string_view name) const;
  std::vector<FeatureFlag> ListNow(std::string_view tenantID) const;
  FeatureFlag SetNow(std::string_view tenantID, std::string_view name, bool enabled);
  Error DeleteNow(std::string_view tenantID, std::string_view name);

 private:
  // Keyed by (tenant, name) rather than a joined "tenant:name" string, so a
  // ':' inside a tenant ID or flag name cannot make two flags share a key.
  using Key = std::pair<std::string, std::string>;
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.first).compare(std::string_view(b.first));
      return c != 0 ? c < 0 : std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using KeyView = std::pair<std::string_view, std::string_view>;

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<Key, FeatureFlag, KeyLess> flags_;
  int64_t created_ = 0;
};

std::shared_ptr<MemFlagStore> NewMemFlagStore();

}  // namespace ostrane::flags
