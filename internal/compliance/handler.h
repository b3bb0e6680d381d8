#pragma once
// The compliance API, mounted at /v1/admin/compliance: the register of
// processing activities, AI Act classification, the three PDF reports,
// data-subject access and erasure, and the CSV export of the audit log.
// Every route requires the "admin" role; the reading routes (entries,
// reports, access, export) also admit "auditor". A caller only ever reaches
// the register and audit records of the tenant in its claims.
//
// Thread-safety: configure with the setters before Routes(); afterwards the
// handler is read-only and serves any number of requests at once. PDF
// rendering runs on the handler's worker pool, never on an I/O thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/compliance/layout.h"
#include "internal/compliance/store.h"
#include "platform/http/router.h"

namespace ostrane::auditlog {
class Logger;
}
namespace ostrane::platform::worker {
class Pool;
}

namespace ostrane::compliance {

namespace http = platform::http;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Handler(std::shared_ptr<ComplianceStore> store, platform::log::Logger& logger);
  ~Handler();

  // The audit log read by access and export; absent: those answer 501.
  Handler& WithAudit(std::shared_ptr<auditlog::Logger> audit);
  // The database of the user directory and the erasure log.
  Handler& WithDB(std::shared_ptr<platform::pg::Pool> db);
  // The organisation printed on every report; empty means "Organisation".
  Handler& WithTenantName(std::string_view name);
  // Where reports are rendered (default: a pool of two threads of its own).
  Handler& WithWorkers(std::shared_ptr<platform::worker::Pool> workers);
  // The time source (tests); default the system clock.
  Handler& WithClock(Clock clock);
  // Writer options of the reports (tests: e.g. a font that cannot load).
  Handler& WithPDFOptions(platform::pdf::Options options);

  // The sub-router; it keeps the handler alive.
  std::unique_ptr<http::Router> Routes();

  const std::string& organisation() const { return organisation_; }

  // Endpoints (tenant already checked by the route guard).
  Task<void> listEntries(http::Request& req, http::ResponseWriter& w,
                         std::string_view tenant) const;
  Task<void> createEntry(http::Request& req, http::ResponseWriter& w,
                         std::string_view tenant) const;
  Task<void> getEntry(http::Request& req, http::ResponseWriter& w, std::string_view tenant) const;
  Task<void> updateEntry(http::Request& req, http::ResponseWriter& w,
                         std::string_view tenant) const;
  Task<void> deleteEntry(http::Request& req, http::ResponseWriter& w,
                         std::string_view tenant) const;
  Task<void> classifyEntry(http::Request& req, http::ResponseWriter& w,
                           std::string_view tenant) const;
  Task<void> reportArticle30(http::Request& req, http::ResponseWriter& w,
                             std::string_view tenant) const;
  Task<void> reportAiAct(http::Request& req, http::ResponseWriter& w,
                         std::string_view tenant) const;
  Task<void> reportDPIA(http::Request& req, http::ResponseWriter& w, std::string_view tenant) const;
  Task<void> gdprAccess(http::Request& req, http::ResponseWriter& w, std::string_view tenant) const;
  Task<void> gdprErase(http::Request& req, http::ResponseWriter& w, std::string_view tenant) const;
  Task<void> exportLogsCSV(http::Request& req, http::ResponseWriter& w,
                           std::string_view tenant) const;

 private:
  enum class Report { kArticle30, kAiAct };
  Task<void> ListReport(Report which, http::Request& req, http::ResponseWriter& w,
                        std::string_view tenant) const;
  // Renders on the worker pool, then writes the document in one write.
  Task<void> DeliverPDF(http::ResponseWriter& w, std::function<Error(std::string&)> render,
                        std::string_view failure_message) const;
  ReportContext reportContext() const;

  std::shared_ptr<ComplianceStore> store_;
  std::shared_ptr<auditlog::Logger> audit_;
  std::shared_ptr<platform::pg::Pool> db_;
  std::shared_ptr<platform::worker::Pool> workers_;
  std::string organisation_ = "Organisation";
  Clock clock_;
  platform::pdf::Options pdf_options_;
  platform::log::Logger& logger_;
};

std::shared_ptr<Handler> New(std::shared_ptr<ComplianceStore> store, platform::log::Logger& logger);

// The caller's user ID, or "unknown" without claims.
std::string userFrom(const http::Request& req);
// ErrNotFound → 404 "entry not found"; anything else → 502 with its text.
void writeStoreError(http::ResponseWriter& w, const Error& err);

}  // namespace ostrane::compliance
