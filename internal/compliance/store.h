#pragma once
// ComplianceStore: the register of processing activities, per tenant.
//
// Thread-safety: implementations are safe for concurrent use.

#include <memory>
#include <string>
#include <vector>

#include "internal/compliance/entry.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ostrane::platform::pg {
class Pool;
}
namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::compliance {

using platform::http::Task;

// "compliance entry not found"
extern const Error ErrNotFound;

class ComplianceStore {
 public:
  virtual ~ComplianceStore() = default;
  // Inserts an active entry; returns it with its ID and timestamps.
  virtual Task<Result<ProcessingEntry>> Create(Context& ctx, ProcessingEntry entry) = 0;
  // Marks the tenant's entry inactive (again, if it already is).
  // ErrNotFound when the tenant has no entry with that ID.
  virtual Task<Error> Delete(Context& ctx, std::string id, std::string tenantID) = 0;
  // The tenant's entry, active or not; ErrNotFound when absent.
  virtual Task<Result<ProcessingEntry>> Get(Context& ctx, std::string id, std::string tenantID) = 0;
  // The tenant's active entries, newest first.
  virtual Task<Result<std::vector<ProcessingEntry>>> List(Context& ctx, std::string tenantID) = 0;
  // Replaces every field but is_active and created_at; ErrNotFound when absent.
  virtual Task<Result<ProcessingEntry>> Update(Context& ctx, ProcessingEntry entry) = 0;
};

// ComplianceStore over the table processing_registry.
class PgStore final : public ComplianceStore {
 public:
  PgStore(std::shared_ptr<platform::pg::Pool> pool, platform::log::Logger& logger);

  Task<Result<ProcessingEntry>> Create(Context& ctx, ProcessingEntry entry) override;
  Task<Error> Delete(Context& ctx, std::string id, std::string tenantID) override;
  Task<Result<ProcessingEntry>> Get(Context& ctx, std::string id, std::string tenantID) override;
  Task<Result<std::vector<ProcessingEntry>>> List(Context& ctx, std::string tenantID) override;
  Task<Result<ProcessingEntry>> Update(Context& ctx, ProcessingEntry entry) override;

 private:
  std::shared_ptr<platform::pg::Pool> pool_;
  platform::log::Logger& logger_;
};

std::shared_ptr<PgStore> NewPgStore(std::shared_ptr<platform::pg::Pool> pool,
                                    platform::log::Logger& logger);

}  // namespace ostrane::compliance
