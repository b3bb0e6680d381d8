/*
 * Builds the route table of the compliance API and answers the register, classification and report
 * requests. Routes() wraps each endpoint in a guard that settles role and tenant, then calls the
 * member function with the tenant it found. Endpoints decode the body first, go to the store next
 * and write one response, where a helper that reports failure has already written the error.
 * Reports load their entries, render into memory on the worker pool and are sent only once
 * complete. The setters fill shared state that the const endpoints merely read, so configuration
 * comes before serving.
 */
#include "internal/compliance/handler.h"

#include <utility>

#include "internal/admin/access.h"
#include "internal/apierror/errors.h"
#include "internal/auditlog/auditlog.h"
#include "internal/compliance/reports.h"
#include "internal/middleware/context.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/worker/worker.h"

namespace ostrane::compliance {

namespace log = platform::log;
namespace json = platform::json;
using admin::Access;
using admin::kAdminOnly;
using admin::kAdminOrAuditor;

namespace {

// Finish has to come before str() is read, and the header and status before the body, since they
// precede it on the wire.
void writeJSON(http::ResponseWriter& w, int status, json::Writer& body) {
  body.Finish();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.str());
}

void WriteEntry(http::ResponseWriter& w, int status, const ProcessingEntry& e) {
  json::Writer body;
  WriteEntryJSON(body, e);
  writeJSON(w, status, body);
}

// {"data": [...]}; with `null_when_empty`, {"data": null} for no entry.
void WriteEntries(http::ResponseWriter& w, const std::vector<ProcessingEntry>& entries,
                  bool null_when_empty) {
  json::Writer body;
  body.BeginObject().Key("data");
  // The register list passes false and answers [] when empty; the JSON form of the reports passes
  // true and answers null.
  if (entries.empty() && null_when_empty) {
    body.Null();
  } else {
    body.BeginArray();
    for (const auto& e : entries) {
      WriteEntryJSON(body, e);
    }
    body.EndArray();
  }
  body.EndObject();
  writeJSON(w, 200, body);
}

void WriteBadRequest(http::ResponseWriter& w, std::string message) {
  apierror::WriteError(w, apierror::NewBadRequestError(std::move(message)));
}

void WriteUpstream(http::ResponseWriter& w, std::string message) {
  apierror::WriteError(w, apierror::NewUpstreamError(std::move(message)));
}

// The tenant comes from the caller's claims, not from the body. ID, RiskLevel and AiActAnswers are
// left at their defaults, which is what makes an update drop an earlier classification. The
// request is consumed: its strings and lists are moved out.
ProcessingEntry FromRequest(entryRequest&& r, std::string_view tenant) {
  ProcessingEntry e;
  e.TenantID = std::string(tenant);
  e.UseCaseName = std::move(r.use_case_name);
  e.LegalBasis = std::move(r.legal_basis);
  e.Purpose = std::move(r.purpose);
  e.DataCategories = std::move(r.data_categories);
  e.Recipients = std::move(r.recipients);
  e.Processors = std::move(r.processors);
  e.RetentionPeriod = std::move(r.retention_period);
  e.SecurityMeasures = std::move(r.security_measures);
  e.ControllerName = std::move(r.controller_name);
  e.IsActive = true;
  return e;
}

// Decodes and checks a creation or update body; writes the 400 itself.
std::optional<entryRequest> ReadEntry(http::ResponseWriter& w, const http::Request& req) {
  // An empty optional means the 400 has already been written, so the caller must return without
  // touching the response again.
  auto r = DecodeEntryRequest(req.body);
  if (!r.ok()) {
    WriteBadRequest(w, "invalid JSON: " + r.error().message());
    return std::nullopt;
  }
  if (Error err = validateEntry(*r); !err.ok()) {
    WriteBadRequest(w, err.message());
    return std::nullopt;
  }
  return std::move(r).value();
}

// A string shorter than n is returned whole, since substr clips the length and position 0 is valid
// even for an empty string.
std::string FirstChars(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

void writeStoreError(http::ResponseWriter& w, const Error& err) {
  if (err.Is(ErrNotFound)) {
    apierror::WriteError(w, apierror::NewNotFoundError("entry not found"));
    return;
  }
  WriteUpstream(w, err.message());
}

std::string userFrom(const http::Request& req) {
  const middleware::UserClaims* claims = middleware::ClaimsFromContext(req.ctx);
  return claims == nullptr ? "unknown" : claims->UserID;
}

// The logger is held by reference and must outlive the handler. The store may be null as long as
// no register or report route is called.
Handler::Handler(std::shared_ptr<ComplianceStore> store, log::Logger& logger)
    : store_(std::move(store)),
      clock_([] { return std::chrono::system_clock::now(); }),
      logger_(logger) {}

Handler::~Handler() = default;

// Shared ownership is needed from the start: Routes() calls shared_from_this(), which throws for a
// handler that no shared_ptr owns.
std::shared_ptr<Handler> New(std::shared_ptr<ComplianceStore> store, log::Logger& logger) {
  return std::make_shared<Handler>(std::move(store), logger);
}

Handler& Handler::WithAudit(std::shared_ptr<auditlog::Logger> audit) {
  audit_ = std::move(audit);
  return *this;
}

Handler& Handler::WithDB(std::shared_ptr<platform::pg::Pool> db) {
  db_ = std::move(db);
  return *this;
}

Handler& Handler::WithTenantName(std::string_view name) {
  organisation_ = name.empty() ? "Organisation" : std::string(name);
  return *this;
}

Handler& Handler::WithWorkers(std::shared_ptr<platform::worker::Pool> workers) {
  workers_ = std::move(workers);
  return *this;
}

Handler& Handler::WithClock(Clock clock) {
  clock_ = std::move(clock);
  return *this;
}

Handler& Handler::WithPDFOptions(platform::pdf::Options options) {
  pdf_options_ = std::move(options);
  return *this;
}

std::unique_ptr<http::Router> Handler::Routes() {
  // The default pool is made here, not in the constructor, so that no threads are started when
  // WithWorkers supplied one. DeliverPDF uses workers_ without a check and so depends on Routes()
  // having run.
  if (!workers_) {
    workers_ = std::make_shared<platform::worker::Pool>(2);
  }
  // Captured by the closure of each route, so the handler lives as long as the router does, even
  // if the caller drops its own pointer.
  auto self = shared_from_this();
  using Op = Task<void> (Handler::*)(http::Request&, http::ResponseWriter&, std::string_view) const;
  // Access and export need the audit log; without it they answer 501 before
  // anything else, the tenant check included.
  auto needs_audit = [self](http::ResponseWriter& w) {
    // Looked up at request time through self. Returning false tells the guard that the response is
    // written and the endpoint must not run.
    if (!self->audit_) {
      apierror::WriteError(w, apierror::NewNotImplementedError("audit logging not enabled"));
      return false;
    }
    return true;
  };
  // One route: who may call it, which member function answers, and whether the audit log must be
  // present. The last field is false unless a row sets it.
  struct Row {
    std::string_view method;
    std::string_view pattern;
    admin::Roles roles;
    Op op;
    bool audit = false;
  };
  const Row table[] = {
      {"GET", "/entries", kAdminOrAuditor, &Handler::listEntries},
      {"POST", "/entries", kAdminOnly, &Handler::createEntry},
      {"GET", "/entries/{id}", kAdminOrAuditor, &Handler::getEntry},
      {"PUT", "/entries/{id}", kAdminOnly, &Handler::updateEntry},
      {"DELETE", "/entries/{id}", kAdminOnly, &Handler::deleteEntry},
      {"POST", "/entries/{id}/classify", kAdminOnly, &Handler::classifyEntry},
      {"GET", "/report/article30", kAdminOrAuditor, &Handler::reportArticle30},
      {"GET", "/report/aiact", kAdminOrAuditor, &Handler::reportAiAct},
      {"GET", "/dpia/{id}", kAdminOrAuditor, &Handler::reportDPIA},
      {"GET", "/gdpr/access/{user_id}", kAdminOrAuditor, &Handler::gdprAccess, true},
      {"DELETE", "/gdpr/erase/{user_id}", kAdminOnly, &Handler::gdprErase},
      {"GET", "/export/logs", kAdminOrAuditor, &Handler::exportLogsCSV, true},
  };
  auto r = std::make_unique<http::Router>();
  for (const Row& row : table) {
    // Copied out of the row because the table is local to Routes() while the closure is called
    // long after it has returned.
    Op op = row.op;
    admin::Operation operation = [self, op](http::Request& req, http::ResponseWriter& w,
                                            std::string_view tenant) {
      return ((*self).*op)(req, w, tenant);
    };
    // Rows without the audit flag get an empty precheck, so for them the guard goes straight to
    // its tenant and role checks.
    r->Handle(row.method, row.pattern,
              admin::Guard(Access{row.roles, admin::Scope::kTenant}, std::move(operation),
                           row.audit ? admin::Precheck(needs_audit) : admin::Precheck()));
  }
  return r;
}

// The clock is read once per report, so the date in the file name and the time given to the
// generator cannot fall on different days. The PDF options are copied at each call, so a change
// applies from the next report on.
ReportContext Handler::reportContext() const {
  ReportContext rc;
  rc.now = clock_();
  rc.pdf = pdf_options_;
  return rc;
}

// --- register ---

Task<void> Handler::listEntries(http::Request& req, http::ResponseWriter& w,
                                std::string_view tenant) const {
  auto entries = co_await store_->List(req.ctx, std::string(tenant));
  if (!entries.ok()) {
    WriteUpstream(w, "failed to list entries: " + entries.error().message());
    co_return;
  }
  WriteEntries(w, *entries, false);
}

Task<void> Handler::createEntry(http::Request& req, http::ResponseWriter& w,
                                std::string_view tenant) const {
  // The body is checked before the database is used, so a bad request costs no query.
  auto body = ReadEntry(w, req);
  if (!body) {
    co_return;
  }
  auto created = co_await store_->Create(req.ctx, FromRequest(std::move(*body), tenant));
  if (!created.ok()) {
    WriteUpstream(w, "failed to create entry: " + created.error().message());
    co_return;
  }
  // Logged only after the store has succeeded, with the ID found in the entry it returned.
  logger_.Info("compliance entry created",
               {log::String("id", created->ID), log::String("tenant_id", tenant)});
  WriteEntry(w, 201, *created);
}

Task<void> Handler::getEntry(http::Request& req, http::ResponseWriter& w,
                             std::string_view tenant) const {
  auto entry = co_await store_->Get(req.ctx, std::string(req.Param("id")), std::string(tenant));
  if (!entry.ok()) {
    writeStoreError(w, entry.error());
    co_return;
  }
  WriteEntry(w, 200, *entry);
}

Task<void> Handler::updateEntry(http::Request& req, http::ResponseWriter& w,
                                std::string_view tenant) const {
  const std::string id(req.Param("id"));
  auto body = ReadEntry(w, req);
  if (!body) {
    co_return;
  }
  // A new description clears the classification: it must be made again.
  ProcessingEntry e = FromRequest(std::move(*body), tenant);
  // The entry to change is named by the path alone; FromRequest takes no ID from the body.
  e.ID = id;
  auto updated = co_await store_->Update(req.ctx, std::move(e));
  if (!updated.ok()) {
    writeStoreError(w, updated.error());
    co_return;
  }
  logger_.Info("compliance entry updated",
               {log::String("id", id), log::String("tenant_id", tenant)});
  WriteEntry(w, 200, *updated);
}

Task<void> Handler::deleteEntry(http::Request& req, http::ResponseWriter& w,
                                std::string_view tenant) const {
  const std::string id(req.Param("id"));
  if (Error err = co_await store_->Delete(req.ctx, id, std::string(tenant)); !err.ok()) {
    writeStoreError(w, err);
    co_return;
  }
  logger_.Info("compliance entry deleted",
               {log::String("id", id), log::String("tenant_id", tenant)});
  w.WriteHeader(204);
}

Task<void> Handler::classifyEntry(http::Request& req, http::ResponseWriter& w,
                                  std::string_view tenant) const {
  const std::string id(req.Param("id"));
  auto answers = DecodeClassifyRequest(req.body);
  if (!answers.ok()) {
    WriteBadRequest(w, "invalid JSON: " + answers.error().message());
    co_return;
  }
  // A missing, null or empty answers object arrives here as an empty set and is refused before the
  // entry is loaded.
  if (answers->empty()) {
    WriteBadRequest(w, "answers is required");
    co_return;
  }
  // The entry is loaded first because Update is given a whole entry: sending only the
  // classification would blank the descriptive fields.
  auto entry = co_await store_->Get(req.ctx, id, std::string(tenant));
  if (!entry.ok()) {
    writeStoreError(w, entry.error());
    co_return;
  }
  ProcessingEntry e = std::move(entry).value();
  // The score must be taken before the next line moves the answers away; in the other order it
  // would be computed from a moved-from object.
  e.RiskLevel = std::string(ScoreRisk(*answers));
  e.AiActAnswers = std::move(answers).value();
  auto updated = co_await store_->Update(req.ctx, std::move(e));
  if (!updated.ok()) {
    writeStoreError(w, updated.error());
    co_return;
  }
  logger_.Info("AI Act classification updated",
               {log::String("id", id), log::String("risk_level", updated->RiskLevel),
                log::String("tenant_id", tenant)});
  WriteEntry(w, 200, *updated);
}

// --- reports ---

Task<void> Handler::DeliverPDF(http::ResponseWriter& w, std::function<Error(std::string&)> render,
                               std::string_view failure_message) const {
  std::string pdf;
  Error err;
  // The closure writes to pdf and err by reference from a pool thread. Both live in this
  // coroutine's frame, which stays suspended until Run completes, so nothing else touches them
  // meanwhile.
  co_await workers_->Run([&] { err = render(pdf); });
  if (!err.ok()) {
    // The PDF headers are set: the client gets 200 with an empty body.
    logger_.Error(failure_message, {log::Err(err)});
    co_return;
  }
  // One write of the whole document; a failed send is the report's failure.
  w.header().Set("Content-Length", std::to_string(pdf.size()));
  w.WriteHeader(200);
  w.Write(pdf);
  // Only a writer that can flush reports whether the send worked. By then the status is out, so a
  // failure can only be logged.
  if (w.CanFlush()) {
    if (Error sent = co_await w.Flush(); !sent.ok()) {
      logger_.Error(failure_message, {log::Err(sent)});
    }
  }
}

static void SetPDFHeaders(http::ResponseWriter& w, const std::string& filename) {
  w.header().Set("Content-Type", "application/pdf");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
}

Task<void> Handler::ListReport(Report which, http::Request& req, http::ResponseWriter& w,
                               std::string_view tenant) const {
  auto entries = co_await store_->List(req.ctx, std::string(tenant));
  if (!entries.ok()) {
    WriteUpstream(w, "failed to load entries: " + entries.error().message());
    co_return;
  }
  // The comparison is exact: format=JSON in capitals, or any other value, yields the PDF.
  if (req.QueryValue("format") == "json") {
    WriteEntries(w, *entries, true);
    co_return;
  }
  ReportContext rc = reportContext();
  const bool article30 = which == Report::kArticle30;
  // Set only after the entries are loaded, so a store error still goes out as a JSON answer
  // without a PDF file name.
  SetPDFHeaders(w, (article30 ? "article30_rgpd_" : "aiact_report_") + IsoDate(rc.now) + ".pdf");
  const std::vector<ProcessingEntry>& list = *entries;
  const std::string& org = organisation_;
  // The closure refers to list, org and rc, which stay valid because this frame waits for
  // DeliverPDF to finish.
  co_await DeliverPDF(
      w,
      [&](std::string& out) {
        return article30 ? GenerateArticle30(list, org, out, rc)
                         : GenerateAiActReport(list, org, out, rc);
      },
      article30 ? "Article 30 PDF generation failed" : "AI Act PDF generation failed");
}

// Not a coroutine itself: it hands back the task of ListReport, which the caller awaits.
Task<void> Handler::reportArticle30(http::Request& req, http::ResponseWriter& w,
                                    std::string_view tenant) const {
  return ListReport(Report::kArticle30, req, w, tenant);
}

Task<void> Handler::reportAiAct(http::Request& req, http::ResponseWriter& w,
                                std::string_view tenant) const {
  return ListReport(Report::kAiAct, req, w, tenant);
}

Task<void> Handler::reportDPIA(http::Request& req, http::ResponseWriter& w,
                               std::string_view tenant) const {
  const std::string id(req.Param("id"));
  auto entry = co_await store_->Get(req.ctx, id, std::string(tenant));
  if (!entry.ok()) {
    writeStoreError(w, entry.error());
    co_return;
  }
  ReportContext rc = reportContext();
  // Eight characters of the ID keep the name short: an ID beginning 3f2a91c0-77 gives
  // dpia_3f2a91c0_2026-01-05.pdf.
  SetPDFHeaders(w, "dpia_" + FirstChars(id, 8) + "_" + IsoDate(rc.now) + ".pdf");
  const ProcessingEntry& e = *entry;
  const std::string& org = organisation_;
  co_await DeliverPDF(
      w, [&](std::string& out) { return GenerateDPIA(org, out, e, rc); },
      "DPIA PDF generation failed");
}

}  // namespace ostrane::compliance
