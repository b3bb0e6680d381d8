// Access and export against the real ClickHouse audit store: a user with
// more records than one page of the store, many of them in the same second.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "internal/auditlog/clickhouse_logger.h"
#include "internal/compliance/handler.h"
#include "internal/middleware/context.h"
#include "platform/clickhouse/testing.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::compliance {
namespace {

namespace ch = platform::clickhouse;
using std::chrono::seconds;

class AuditReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ch::TestDSN().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_CLICKHOUSE_DSN not set; start one with scripts/ch-local.sh";
    }
    auto db = ch::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    auto l = auditlog::NewClickHouseLogger(db_->dsn(), 4, 5, platform::log::Logger::Discard());
    ASSERT_TRUE(l.ok()) << l.error().message();
    audit_ = *l;
    const char* src = std::getenv("OSTRANE_SOURCE_DIR");
    // The table must exist before Insert runs. The path starts at OSTRANE_SOURCE_DIR, or at the
    // current directory when that is unset, so without the variable the test has to be started
    // from the source root.
    Error e = audit_->ApplyDDL(std::string(src ? src : ".") +
                               "/migrations/clickhouse/000001_audit_logs.sql");
    ASSERT_TRUE(e.ok()) << e.message();
    // The register store is null, so a request to an entries or report route would dereference a
    // null pointer. The test here only asks for access and export, which read the audit log.
    handler_ = New(nullptr, platform::log::Logger::Discard());
    handler_->WithAudit(audit_);
    router_ = handler_->Routes();
    serve_ = router_->Build();
  }

  // 250 records of alice over 5 seconds (50 per second), and some of others.
  void Insert() {
    std::vector<auditlog::AuditEntry> batch;
    const auto base = auditlog::TimePoint(seconds(1767605400));
    for (int i = 0; i < 250; ++i) {
      auditlog::AuditEntry e;
      e.RequestID = "req-" + std::to_string(i);
      e.TenantID = "t1";
      e.UserID = "alice";
      // Integer division makes groups of 50: records 0 to 49 fall on base, record 120 two seconds
      // earlier, record 249 four seconds earlier.
      e.Timestamp = base - seconds(i / 50);
      e.Provider = "openai";
      e.Department = i == 7 ? "=cmd" : "RH, Paris";
      e.Status = "ok";
      e.SensitivityLevel = "low";
      batch.push_back(e);
      // Adds 25 records of bob in t1 and 25 of alice in t2, which access for alice in t1 must
      // leave out. push_back copies e, so the same object can be changed and added again. Tenant
      // t1 ends with 250 + 25 = 275 records.
      if (i % 10 == 0) {
        e.RequestID = "other-" + std::to_string(i);
        e.UserID = "bob";
        batch.push_back(e);
        e.TenantID = "t2";
        e.UserID = "alice";
        batch.push_back(e);
      }
    }
    Context ctx;
    Error err = audit_->InsertBatch(ctx, batch);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  platform::http::ResponseRecorder Get(const std::string& target) {
    platform::http::Request req;
    req.method = "GET";
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    middleware::UserClaims c;
    c.UserID = "dpo";
    c.TenantID = "t1";
    c.Roles = {"auditor"};
    middleware::WithClaims(req.ctx, c);
    platform::http::ResponseRecorder w;
    platform::http::Serve(serve_, req, w);
    return w;
  }

  // Members are destroyed in reverse order, so the router, handler and logger go before the
  // database they use.
  std::unique_ptr<ch::TestDatabase> db_;
  std::shared_ptr<auditlog::ClickHouseLogger> audit_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<platform::http::Router> router_;
  platform::http::Handler serve_;
};

TEST_F(AuditReadTest, AccessAndExportReturnEveryRecord) {
  Insert();
  auto w = Get("/gdpr/access/alice");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = boost::json::parse(w.body()).as_object();
  EXPECT_EQ(v.at("total"), 250);
  // The set drops repeats: 250 distinct IDs beside a total of 250 mean that no record was lost or
  // returned twice.
  std::set<std::string> ids;
  for (const auto& r : v.at("records").as_array()) {
    EXPECT_EQ(r.at("UserID"), "alice");
    EXPECT_EQ(r.at("TenantID"), "t1");
    ids.insert(std::string(r.at("RequestID").as_string()));
  }
  EXPECT_EQ(ids.size(), 250u);  // every record once

  w = Get("/export/logs");
  ASSERT_EQ(w.code(), 200);
  std::set<std::string> lines;
  size_t count = 0;
  // Skips the header. Cutting at newlines relies on each row ending in one and on no inserted
  // field containing one; the text before the first comma is the request ID.
  size_t start = w.body().find('\n') + 1;
  while (start < w.body().size()) {
    size_t end = w.body().find('\n', start);
    std::string line = w.body().substr(start, end - start);
    lines.insert(line.substr(0, line.find(',')));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, 275u);  // alice and bob of t1
  EXPECT_EQ(lines.size(), 275u);
  // A cell beginning with = gets an apostrophe and quotes, while one that merely holds a comma is
  // quoted unchanged.
  EXPECT_NE(w.body().find(",\"'=cmd\","), std::string::npos);
  EXPECT_NE(w.body().find(",\"RH, Paris\","), std::string::npos);
}

}  // namespace
}  // namespace ostrane::compliance
