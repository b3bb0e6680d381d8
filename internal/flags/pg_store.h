#pragma once
// FlagStore over the PostgreSQL table feature_flags (NULL tenant_id = global
// flag). Every value is a bound parameter.
//
// Thread-safety: stateless beyond the shared pool; safe for concurrent use.

#include <memory>

#include "internal/flags/flags.h"

namespace ostrane::platform::pg {
class Pool;
}

namespace ostrane::flags {

class PgFlagStore final : public FlagStore {
 public:
  explicit PgFlagStore(std::shared_ptr<platform::pg::Pool> pool);

  Task<Error> Delete(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<FeatureFlag>> Get(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<bool>> IsEnabled(Context& ctx, std::string tenantID, std::string name) override;
  Task<Result<std::vector<FeatureFlag>>> List(Context& ctx, std::string tenantID) override;
  Task<Result<FeatureFlag>> Set(Context& ctx, std::string tenantID, std::string name,
                                bool enabled) override;

 private:
  std::shared_ptr<platform::pg::Pool> pool_;
};

std::shared_ptr<PgFlagStore> NewPgFlagStore(std::shared_ptr<platform::pg::Pool> pool);

}  // namespace ostrane::flags
