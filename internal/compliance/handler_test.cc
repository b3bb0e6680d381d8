// The compliance API through its router, against a private PostgreSQL
// schema and an in-memory audit log that applies the audit store's
// page-size rule.

#include "internal/compliance/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>

#include "internal/auditlog/auditlog.h"
#include "internal/compliance/audit_reader.h"
#include "internal/compliance/csv.h"
#include "internal/middleware/context.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"
#include "platform/pdf/testing.h"
#include "platform/pg/pg.h"
#include "platform/pg/testing.h"

namespace ostrane::compliance {
namespace {

using auditlog::AuditEntry;
using auditlog::AuditQuery;
using auditlog::AuditResult;
using std::chrono::system_clock;

// The audit log in memory: newest first, the store's filters, and its page
// size (Limit 1..200 as given, otherwise 50).
class FakeAudit final : public auditlog::Logger {
 public:
  // Query never sorts by time, so a test that adds records out of order has to sort them itself.
  std::vector<AuditEntry> entries;  // newest first
  // Compared with the running count in queries, so a test that has already made requests must
  // reset that count to 0 first.
  int fail_on_query = 0;            // 1-based; 0 never
  // Also drives the reordering of ties, which makes each query's order different yet repeatable
  // from run to run.
  int queries = 0;
  // Records of the same second come back in a different order every query,
  // as the store's sort promises nothing about them.
  bool shuffle_ties = false;

  void Log(AuditEntry) override {}
  void Start() override {}
  void Stop() override {}
  Task<Result<auditlog::CostResult>> QueryCosts(Context&, auditlog::CostQuery) override {
    co_return auditlog::CostResult{};
  }
  Task<Result<AuditResult>> Query(Context&, AuditQuery q) override {
    ++queries;
    // The count is raised before this test, so a value of 1 fails the very first query.
    if (queries == fail_on_query) {
      co_return Error("clickhouse: query logs: connection refused");
    }
    // A limit out of range is not clipped but replaced: 200 gives 200 records, while 1000 or 0
    // gives 50.
    const int64_t page = q.Limit >= 1 && q.Limit <= 200 ? q.Limit : 50;
    AuditResult r;
    int64_t skipped = 0;
    // Works on a copy so that one query's reordering does not carry over into the next or into the
    // test's own data.
    std::vector<AuditEntry> ordered = entries;
    if (shuffle_ties) {
      // Handles one run of equal timestamps at a time, from i up to but not including j. Order
      // between different seconds is left alone.
      for (size_t i = 0; i < ordered.size();) {
        size_t j = i;
        while (j < ordered.size() && ordered[j].Timestamp == ordered[i].Timestamp) ++j;
        // The run holds at least one record, so the remainder never divides by zero. For 50
        // records the first query rotates by 7919 % 50 = 19 and the second by 15838 % 50 = 38.
        std::rotate(ordered.begin() + i, ordered.begin() + i + (queries * 7919) % (j - i),
                    ordered.begin() + j);
        // Odd queries leave the last record of the run out of the reversal, even ones reverse the
        // whole run. For a run of one record, the odd case is an empty range and does nothing.
        std::reverse(ordered.begin() + i, ordered.begin() + j - (queries % 2));
        i = j;
      }
    }
    for (const auto& e : ordered) {
      // The tenant must match in every query; the other filters count only when set. Both time
      // bounds are inclusive, and a default time_point means no bound.
      if (e.TenantID != q.TenantID || (!q.UserID.empty() && e.UserID != q.UserID) ||
          (!q.Provider.empty() && e.Provider != q.Provider) ||
          (q.StartTime != system_clock::time_point() && e.Timestamp < q.StartTime) ||
          (q.EndTime != system_clock::time_point() && e.Timestamp > q.EndTime)) {
        continue;
      }
      // Only records that passed the filters are counted, so an offset of 200 skips 200 matching
      // records, not 200 entries of the log.
      if (skipped++ < q.Offset) {
        continue;
      }
      // Checked before adding, so a page never exceeds its size.
      if (static_cast<int64_t>(r.Data.size()) == page) {
        break;
      }
      r.Data.push_back(e);
    }
    // The size of this page, not of the whole match: with 250 matching records and a limit of 200
    // the first query says 200. A caller cannot use it to tell when it is done.
    r.Total = static_cast<int64_t>(r.Data.size());
    co_return r;
  }
};

system_clock::time_point At(int64_t unix_seconds) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// A larger i means an older record, one second per step: record 0 is at 09:30:00 and record 60 at
// 09:29:00. Tests use this to predict both order and time filters.
AuditEntry Record(std::string tenant, std::string user, int i) {
  AuditEntry e;
  e.RequestID = "req-" + std::to_string(i);
  e.TenantID = std::move(tenant);
  e.UserID = std::move(user);
  e.Timestamp = At(1767605400 - i);  // 2026-01-05T09:30:00Z and older
  e.ModelRequested = "gpt-4o";
  e.ModelUsed = "gpt-4o-2024";
  e.Provider = "openai";
  e.Department = "RH";
  e.UserRole = "user";
  e.SensitivityLevel = "low";
  e.TokenInput = 10;
  e.TokenOutput = 20;
  e.TokenTotal = 30;
  e.CostUSD = 0.0012;
  e.LatencyMs = 42;
  e.Status = "ok";
  return e;
}

// A copy of the response that stays usable after the recorder is gone.
struct Answer {
  int status = 0;
  std::string body;
  platform::http::Headers headers;
  // With an error code, parse does not throw on bad input but yields null, so a test can report a
  // body that is not JSON instead of ending in an exception.
  boost::json::value json() const {
    boost::system::error_code ec;
    return boost::json::parse(body, ec);
  }
};

class ComplianceAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the members left null
    // here are not used.
    if (platform::pg::TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = platform::pg::TestSchema::Create();
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
    pool_ = schema_->pool();
    audit_ = std::make_shared<FakeAudit>();
    // Logs at debug level into sink_, where the tests look for the lines a request should have
    // left.
    logger_ = std::make_unique<platform::log::Logger>(platform::log::Level::kDebug,
                                                      platform::log::Format::kJSON, sink_.sink());
    handler_ = New(NewPgStore(pool_, *logger_), *logger_);
    // The fixed time makes the dates in file names and the erasure timestamp exact values:
    // 2026-01-05 and 09:30:00Z.
    handler_->WithDB(pool_).WithAudit(audit_).WithTenantName("Mon Entreprise").WithClock([] {
      return At(1767605400);
    });
    router_ = handler_->Routes();
    serve_ = router_->Build();
  }

  Answer Call(std::string method, std::string target, std::string body = "",
              std::optional<middleware::UserClaims> claims = std::nullopt) {
    if (!claims) {
      claims = Caller("t1", "admin");
    }
    platform::http::Request req;
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    // The query is cut off the path, since the router matches patterns such as /entries/{id}
    // against the path alone.
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.body = std::move(body);
    if (claims->UserID != "<none>") {
      middleware::WithClaims(req.ctx, *claims);
    }
    platform::http::ResponseRecorder w;
    platform::http::Serve(serve_, req, w);
    return Answer{w.code(), w.body(), w.header()};
  }

  static middleware::UserClaims Caller(std::string tenant, std::string role) {
    middleware::UserClaims c;
    c.UserID = "u-" + role;
    c.TenantID = std::move(tenant);
    c.Roles = {std::move(role)};
    return c;
  }

  // The status check does not stop the test, so after a refused creation the lookup of id throws
  // on the error body.
  std::string CreateEntry(const std::string& body, const std::string& tenant = "t1") {
    Answer a = Call("POST", "/entries", body, Caller(tenant, "admin"));
    EXPECT_EQ(a.status, 201) << a.body;
    return std::string(a.json().at("id").as_string());
  }

  // Holds just the four required fields. The name is pasted into the JSON as it is, so it must not
  // contain quotes or backslashes.
  static std::string Minimal(std::string name = "Assistant") {
    return R"({"use_case_name":")" + name +
           R"(","legal_basis":"custom","purpose":"p","retention_period":"12 mois"})";
  }

  // The order matters, as members are destroyed from last to first: the router and handler go
  // before the logger they refer to, and the logger before the sink it writes to.
  platform::log::CapturingSink sink_;
  std::unique_ptr<platform::log::Logger> logger_;
  std::unique_ptr<platform::pg::TestSchema> schema_;
  std::shared_ptr<platform::pg::Pool> pool_;
  std::shared_ptr<FakeAudit> audit_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<platform::http::Router> router_;
  platform::http::Handler serve_;
};

// An empty or non-JSON body gives "<no envelope>" instead of an exception, so the comparison in
// the test fails with a readable text.
std::string ErrorMessage(const Answer& a) {
  auto v = a.json();
  if (!v.is_object() || !v.as_object().contains("error")) return "<no envelope>";
  return std::string(v.at("error").at("message").as_string());
}

// Sends each of the twelve routes with callers that lack a tenant, lack a role or hold the reading
// role. One real entry is created so that a write wrongly let through would show at the end.
TEST_F(ComplianceAPITest, RolesAndTenant) {
  const std::string id = CreateEntry(Minimal());
  struct Route {
    std::string method, target;
    bool auditor;  // reading route
  } routes[] = {
      {"GET", "/entries", true},
      {"POST", "/entries", false},
      {"GET", "/entries/" + id, true},
      {"PUT", "/entries/" + id, false},
      {"DELETE", "/entries/" + id, false},
      {"POST", "/entries/" + id + "/classify", false},
      {"GET", "/report/article30", true},
      {"GET", "/report/aiact", true},
      {"GET", "/dpia/" + id, true},
      {"GET", "/gdpr/access/someone", true},
      {"DELETE", "/gdpr/erase/someone", false},
      {"GET", "/export/logs", true},
  };
  middleware::UserClaims none;
  none.UserID = "<none>";
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    // The tenant check comes first.
    Answer a = Call(r.method, r.target, "", none);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(ErrorMessage(a), "missing authentication");
    // The admin role does not help without a tenant: claims with an empty TenantID are refused
    // like no claims.
    a = Call(r.method, r.target, "", Caller("", "admin"));
    EXPECT_EQ(a.status, 401);
    for (const char* role : {"user", "manager", ""}) {
      a = Call(r.method, r.target, "", Caller("t1", role));
      EXPECT_EQ(a.status, 403) << role;
      EXPECT_EQ(ErrorMessage(a), "admin role required");
      EXPECT_NE(a.body.find("\"permission_error\""), std::string::npos);
    }
    // The capital letter is deliberate: role names are matched without regard to case, or the
    // reading routes would answer 403 here.
    a = Call(r.method, r.target, "", Caller("t1", "Auditor"));
    if (r.auditor) {
      // Only a refusal is excluded, because the status behind the guard depends on the route.
      EXPECT_NE(a.status, 403) << a.body;
    } else {
      EXPECT_EQ(a.status, 403);
    }
  }
  // The entry is still there: no write went through for a refused caller.
  EXPECT_EQ(Call("GET", "/entries/" + id).status, 200);
}

// Builds a second handler without an audit log and points serve_ at it, so Call goes to that one.
// No claims are sent, yet the answer is 501 and not 401, which shows that the precheck runs before
// the tenant check.
TEST_F(ComplianceAPITest, AccessAndExportNeedTheAuditLogFirst) {
  auto h = New(NewPgStore(pool_, *logger_), *logger_);
  h->WithDB(pool_);
  auto r = h->Routes();
  serve_ = r->Build();
  middleware::UserClaims none;
  none.UserID = "<none>";
  for (const char* target : {"/gdpr/access/u1", "/export/logs"}) {
    Answer a = Call("GET", target, "", none);
    EXPECT_EQ(a.status, 501) << target;
    EXPECT_EQ(ErrorMessage(a), "audit logging not enabled");
    EXPECT_NE(a.body.find(R"("type":"not_implemented")"), std::string::npos);
  }
  // Erasure does not need it.
  EXPECT_EQ(Call("DELETE", "/gdpr/erase/a@b.fr").status, 200);
}

// Walks one entry through its life: created, refused bad changes, classified, updated, deleted.
// The steps build on each other, so their order cannot be changed freely.
TEST_F(ComplianceAPITest, RegisterEndpoints) {
  // A new tenant's list is an empty array.
  Answer a = Call("GET", "/entries");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"data\":[]}\n");

  // Only the four required fields: empty lists and strings, no answers.
  const std::string id = CreateEntry(Minimal());
  a = Call("GET", "/entries");
  auto e = a.json().at("data").at(0).as_object();
  EXPECT_EQ(e.at("legal_basis"), "custom");
  for (const char* list : {"data_categories", "recipients", "processors"}) {
    EXPECT_TRUE(e.at(list).is_array() && e.at(list).as_array().empty()) << list;
  }
  for (const char* text : {"security_measures", "controller_name", "risk_level"}) {
    EXPECT_EQ(e.at(text), "") << text;
  }
  // Before a classification the key is left out, whereas risk_level is present as an empty string.
  EXPECT_FALSE(e.contains("ai_act_answers"));
  EXPECT_TRUE(sink_.Contains("compliance entry created"));

  // Only the first missing field is named: {} lacks all four and reports use_case_name, while the
  // first row lacks purpose and retention_period and reports purpose. A cut-off body and an empty
  // one give different messages.
  struct Bad {
    std::string body, message;
  } bad[] = {
      {R"({"use_case_name":"a","legal_basis":"consent"})", "purpose is required"},
      {"{}", "use_case_name is required"},
      {"{", "invalid JSON: unexpected EOF"},
      {"", "invalid JSON: EOF"},
      {R"({"use_case_name":"a","legal_basis":"c","purpose":"p","retention_period":"r","recipients":"x"})",
       "invalid JSON: field \"recipients\": expected array of strings, got string"},
  };
  for (const auto& b : bad) {
    for (const char* method : {"POST", "PUT"}) {
      // PUT goes to an entry that exists, so the 400 can only come from the body.
      a = Call(method, std::string(method) == "POST" ? "/entries" : "/entries/" + id, b.body);
      EXPECT_EQ(a.status, 400) << method << " " << b.body;
      EXPECT_EQ(ErrorMessage(a), b.message);
      EXPECT_NE(a.body.find(R"("code":"invalid_request")"), std::string::npos);
    }
  }

  // Classify, then PUT: the classification is gone.
  a = Call("POST", "/entries/" + id + "/classify",
           R"({"answers":{"q1":true,"q2":true,"q3":true}})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().at("risk_level"), "high");
  // The body carries no classification, and FromRequest starts from a blank entry, so the stored
  // "high" is replaced by an empty level.
  a = Call("PUT", "/entries/" + id, Minimal("Renommé"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().at("use_case_name"), "Renommé");
  EXPECT_EQ(a.json().at("risk_level"), "");
  EXPECT_FALSE(a.json().as_object().contains("ai_act_answers"));

  // Delete: gone from the list, readable by ID, a second delete is fine.
  a = Call("DELETE", "/entries/" + id);
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(a.body.empty());
  // The second delete answers 204 as well: deleting marks the entry inactive and keeps the row, so
  // it is still found.
  EXPECT_EQ(Call("DELETE", "/entries/" + id).status, 204);
  EXPECT_EQ(Call("GET", "/entries").body, "{\"data\":[]}\n");
  a = Call("GET", "/entries/" + id);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json().at("is_active"), false);

  // Another tenant's entry, an unknown ID and a malformed one: 404.
  const std::string other = CreateEntry(Minimal("autre"), "t2");
  for (const std::string& target :
       {"/entries/" + other, std::string("/entries/00000000-0000-0000-0000-000000000000"),
        std::string("/entries/nope")}) {
    // Four methods on three targets. The classify call needs valid answers and the PUT a valid
    // body, because both are checked before the store is asked and would otherwise give 400.
    for (auto [method, body] : {std::pair<std::string, std::string>{"GET", ""},
                                {"PUT", Minimal()},
                                {"DELETE", ""},
                                {"POST", R"({"answers":{"q1":true}})"}}) {
      const std::string t = method == "POST" ? target + "/classify" : target;
      a = Call(method, t, body);
      EXPECT_EQ(a.status, 404) << method << " " << t;
      // Compared byte for byte: a caller of t1 cannot tell an entry of t2 from an ID that does not
      // exist or is malformed.
      EXPECT_EQ(a.body,
                R"({"error":{"type":"not_found_error","message":"entry not found","code":""}})"
                "\n");
    }
  }
}

// All cases run on one entry, each accepted one replacing the classification before it. The
// refused cases come first.
TEST_F(ComplianceAPITest, Classification) {
  const std::string id = CreateEntry(Minimal());
  // Keys outside q1 to q5 take part in the score: {"x":true} alone gives limited, and adding x to
  // five true answers turns forbidden into high.
  struct Case {
    std::string body;
    int status;
    std::string risk_or_message;
  } cases[] = {
      {"{}", 400, "answers is required"},
      {R"({"answers":{}})", 400, "answers is required"},
      {R"({"answers":null})", 400, "answers is required"},
      {R"({"answers":{"q1":"oui"}})", 400,
       "invalid JSON: field \"answers.q1\": expected boolean, got string"},
      {R"({"answers":{"q1":false,"q2":false,"q3":false,"q4":false,"q5":false}})", 200, "minimal"},
      {R"({"answers":{"q1":true,"q2":false,"q3":true,"q4":false,"q5":false}})", 200, "limited"},
      {R"({"answers":{"x":true}})", 200, "limited"},
      {R"({"answers":{"q1":true,"q2":true,"q3":true}})", 200, "high"},
      {R"({"answers":{"q1":true,"q2":true,"q3":true,"q4":true,"q5":true}})", 200, "forbidden"},
      {R"({"answers":{"q1":true,"q2":true,"q3":true,"q4":true,"q5":true,"x":true}})", 200, "high"},
  };
  for (const auto& c : cases) {
    Answer a = Call("POST", "/entries/" + id + "/classify", c.body);
    ASSERT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorMessage(a), c.risk_or_message) << c.body;
      continue;
    }
    EXPECT_EQ(a.json().at("risk_level"), c.risk_or_message.c_str()) << c.body;
    // The answers are stored as sent, unknown keys included.
    auto stored = Call("GET", "/entries/" + id).json().at("ai_act_answers");
    auto sent = boost::json::parse(c.body).at("answers");
    // Comparison of JSON objects ignores key order, so this holds whichever order the database
    // gives the answers back in.
    EXPECT_EQ(stored, sent) << c.body;
  }
  EXPECT_TRUE(sink_.Contains("AI Act classification updated"));
}

// Covers PDF, JSON and failure forms in turn. The delete halfway is needed for the null answer,
// and the broken font comes last because it affects each report after it.
TEST_F(ComplianceAPITest, Reports) {
  const std::string id = CreateEntry(
      R"j({"use_case_name":"Tri des candidatures","legal_basis":"consent","purpose":"Présélection",)j"
      R"j("retention_period":"12 mois","processors":["OpenAI (GPT-4o)"]})j");
  // The format=JSON target belongs among the PDF cases: the handler accepts only the lower-case
  // word. The dates come from the fixed clock, and the DPIA name carries the first eight
  // characters of the ID.
  struct Case {
    std::string target, filename, first_line;
  } cases[] = {
      {"/report/article30", "article30_rgpd_2026-01-05.pdf",
       "Registre des Activités de Traitement"},
      {"/report/aiact?format=JSON", "aiact_report_2026-01-05.pdf",
       "Rapport de Classification AI Act"},
      {"/dpia/" + id, "dpia_" + id.substr(0, 8) + "_2026-01-05.pdf",
       "Analyse d'Impact relative à la Protection des Données"},
  };
  for (const auto& c : cases) {
    Answer a = Call("GET", c.target, "", Caller("t1", "auditor"));
    ASSERT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/pdf");
    EXPECT_EQ(a.headers.Get("Content-Disposition"), "attachment; filename=\"" + c.filename + "\"");
    EXPECT_EQ(a.body.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
    EXPECT_NE(platform::pdf::PDFText(a.body, 1, 1).find(c.first_line), std::string::npos);
  }
  // JSON forms: the active entries, or null.
  Answer a = Call("GET", "/report/article30?format=json");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.json().at("data").as_array().size(), 1u);
  ASSERT_EQ(Call("DELETE", "/entries/" + id).status, 204);
  // The only entry has just been deleted, so the list is empty and the report form writes null
  // where /entries would write [].
  EXPECT_EQ(Call("GET", "/report/aiact?format=json").body, "{\"data\":null}\n");
  // A deleted entry still has its DPIA; an unknown one is 404 without PDF headers.
  EXPECT_EQ(Call("GET", "/dpia/" + id).status, 200);
  a = Call("GET", "/dpia/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(a.status, 404);
  // The store error comes before the PDF headers are set, so the answer is plain JSON.
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");

  // A writer failure: 200 with the PDF headers, no body, and the log line.
  platform::pdf::Options broken;
  broken.unicode_font = "/nonexistent.ttf";
  // Takes effect although the routes are already built, because the options are copied from the
  // handler at each report.
  handler_->WithPDFOptions(broken);
  a = Call("GET", "/report/article30");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/pdf");
  EXPECT_TRUE(a.body.empty());
  EXPECT_TRUE(sink_.Contains("Article 30 PDF generation failed"));
  EXPECT_TRUE(sink_.Contains("pdf output: "));
}

// Alice has 250 records in t1, more than the 200 a page can hold, mixed with 50 of bob and 50 of
// an alice in t2 that must not appear.
TEST_F(ComplianceAPITest, AccessReturnsEveryRecordOfTheUser) {
  for (int i = 0; i < 250; ++i) {
    audit_->entries.push_back(Record("t1", "alice", i));
    if (i % 5 == 0) {
      audit_->entries.push_back(Record("t1", "bob", 1000 + i));
      audit_->entries.push_back(Record("t2", "alice", 2000 + i));
    }
  }
  // The loop adds the other records out of time order, and FakeAudit expects its entries newest
  // first.
  std::stable_sort(
      audit_->entries.begin(), audit_->entries.end(),
      [](const AuditEntry& a, const AuditEntry& b) { return a.Timestamp > b.Timestamp; });
  Answer a = Call("GET", "/gdpr/access/alice");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = a.json().as_object();
  EXPECT_EQ(v.at("total"), 250);
  EXPECT_EQ(v.at("user_id"), "alice");
  auto& records = v.at("records").as_array();
  ASSERT_EQ(records.size(), 250u);
  for (size_t i = 0; i < records.size(); ++i) {
    // Alice's records lie one second apart, so newest first means exactly req-0, req-1 and on to
    // req-249.
    EXPECT_EQ(records[i].at("RequestID"), ("req-" + std::to_string(i)).c_str());
    EXPECT_EQ(records[i].at("TenantID"), "t1");
  }
  // Keys in alphabetical order; generated_at is local time to the second.
  EXPECT_EQ(a.body.rfind("{\"generated_at\":\"2026-01-05T", 0), 0u) << a.body.substr(0, 60);
  EXPECT_LT(a.body.find("\"records\":"), a.body.find("\"total\":"));
  EXPECT_TRUE(sink_.Contains("GDPR Art. 15 access request"));
  EXPECT_TRUE(sink_.Contains("\"records\":250"));

  // Nobody: total 0 and records null.
  a = Call("GET", "/gdpr/access/nobody");
  EXPECT_EQ(a.json().at("total"), 0);
  EXPECT_TRUE(a.json().at("records").is_null());

  // A failure on any page is a 502, never a partial answer.
  audit_->queries = 0;
  audit_->fail_on_query = 2;
  a = Call("GET", "/gdpr/access/alice");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(ErrorMessage(a), "failed to query logs: clickhouse: query logs: connection refused");
}

// The same address exists in both tenants, so the test can tell erasure by address within one
// tenant from erasure by address alone.
TEST_F(ComplianceAPITest, Erasure) {
  ASSERT_TRUE(pool_
                  ->Exec("INSERT INTO users (id, tenant_id, email, name) VALUES"
                         " ('u1','t1','alice@ex.fr','Alice'), ('u2','t2','alice@ex.fr','Alice'),"
                         " ('u3','t1','bob@ex.fr','Bob')",
                         {})
                  .ok());
  // An address that matches nobody is still a completed erasure, with zero records.
  struct Case {
    std::string target;
    int deleted;
  } cases[] = {
      {"/gdpr/erase/alice@ex.fr?reason=demande%20%C3%A9crite", 1},
      {"/gdpr/erase/nobody@ex.fr", 0},
      {"/gdpr/erase/u3", 0},  // matched by e-mail address, never by ID
  };
  for (const auto& c : cases) {
    Answer a = Call("DELETE", c.target);
    ASSERT_EQ(a.status, 200) << c.target << " " << a.body;
    auto v = a.json().as_object();
    EXPECT_EQ(v.at("erasure_id"), "");
    EXPECT_EQ(v.at("tenant_id"), "t1");
    EXPECT_EQ(v.at("requested_by"), "u-admin");
    EXPECT_EQ(v.at("records_deleted"), c.deleted);
    EXPECT_EQ(v.at("status"), "completed");
    EXPECT_EQ(v.at("timestamp"), "2026-01-05T09:30:00Z");
  }
  // A fourth request, this time without a reason. It matches nobody but adds a row to the erasure
  // log, hence the four rows expected below.
  EXPECT_EQ(Call("DELETE", "/gdpr/erase/x").json().at("reason"), "");
  auto rows = pool_->Exec("SELECT id, is_active FROM users ORDER BY id", {});
  ASSERT_TRUE(rows.ok());
  // The row is still there with is_active false: erasure of a user deactivates the row and does
  // not delete it.
  EXPECT_EQ(*rows->rows[0][1], "f");  // u1
  EXPECT_EQ(*rows->rows[1][1], "t");  // another tenant's row
  EXPECT_EQ(*rows->rows[2][1], "t");
  // Where rows share the same created_at, the second sort key puts the one request that matched a
  // user first, so rows[0] is alice's.
  auto log = pool_->Exec(
      "SELECT target_user, requested_by, reason, records_deleted FROM gdpr_erasure_log"
      " ORDER BY created_at, records_deleted DESC",
      {});
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->rows.size(), 4u);  // one per request, matched or not
  EXPECT_EQ(*log->rows[0][0], "alice@ex.fr");
  // The reason was sent percent-encoded, with %20 for the space and %C3%A9 for é, and is stored
  // decoded.
  EXPECT_EQ(*log->rows[0][2], "demande écrite");
  EXPECT_EQ(*log->rows[0][3], "1");

  // A failing statement is never reported as completed.
  struct Failure {
    std::string sql, log_line;
  } failures[] = {
      {"DROP TABLE gdpr_erasure_log", "GDPR erase: failed to write erasure log"},
      {"DROP TABLE users", "GDPR erase: users table update failed"},
  };
  for (const auto& f : failures) {
    ASSERT_TRUE(pool_->Exec(f.sql, {}).ok());
    Answer a = Call("DELETE", "/gdpr/erase/bob@ex.fr");
    EXPECT_EQ(a.status, 502) << f.sql;
    EXPECT_EQ(ErrorMessage(a).rfind("GDPR erasure failed: ", 0), 0u) << ErrorMessage(a);
    EXPECT_NE(a.body.find(R"("code":"upstream_error")"), std::string::npos);
    EXPECT_TRUE(sink_.Contains(f.log_line));
  }
}

// An RFC 4180 reader: fields, with quoted fields and doubled quotes.
std::vector<std::vector<std::string>> ParseCSV(std::string_view s) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Two quotes inside a quoted field stand for one; the extra ++i keeps the second from being
      // taken as the closing quote. For "a""b" the field becomes a"b.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field.push_back(c);
    }
  }
  // Text after the last newline is dropped, so an export cut off in the middle of a line comes out
  // one row short and fails the count.
  return rows;
}

TEST_F(ComplianceAPITest, ExportStreamsEveryRecordAsCSV) {
  for (int i = 0; i < 250; ++i) {
    audit_->entries.push_back(Record("t1", "u" + std::to_string(i % 7), i));
  }
  // The oldest record of all, so adding it last keeps the newest-first order. Its tenant keeps it
  // out of the export.
  audit_->entries.push_back(Record("t2", "x", 9999));
  // Taken after the last push_back, since a growing vector would leave the reference dangling.
  // Being the newest record, it becomes the first data row.
  AuditEntry& tricky = audit_->entries[0];
  tricky.Department = "R&D, \"Labo\"\nParis";
  tricky.ModelRequested = "=HYPERLINK(\"http://x\")";
  tricky.UserRole = "+admin";
  tricky.ErrorType = "@SUM(1)";
  tricky.RequestID = "-1";
  tricky.Stream = true;
  tricky.CostUSD = 0.0012;

  // A tenant without records still gets 200, not an error.
  Answer a = Call("GET", "/export/logs", "", Caller("t1-tenant-long", "auditor"));
  EXPECT_EQ(a.status, 200);
  // A start that is not a date is ignored and does not cause a 400: all 250 records come back.
  a = Call("GET", "/export/logs?start=not-a-date");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.headers.Get("Content-Disposition"),
            "attachment; filename=\"audit_logs_t1_2026-01-05.csv\"");
  auto rows = ParseCSV(a.body);
  ASSERT_EQ(rows.size(), 251u);  // header + every record of the tenant
  EXPECT_EQ(a.body.substr(0, kCSVHeader.size()), kCSVHeader);
  for (const auto& row : rows) {
    // Also shows that the commas and the newline placed in the first record did not split its row.
    EXPECT_EQ(row.size(), 19u);
  }
  const auto& first = rows[1];
  // The apostrophe is part of the cell, not CSV quoting, so it is still there after parsing. The
  // same holds for the cells beginning with =, + and @ below.
  EXPECT_EQ(first[0], "'-1");
  EXPECT_EQ(first[1], "2026-01-05T09:30:00Z");
  EXPECT_EQ(first[5], "'=HYPERLINK(\"http://x\")");
  EXPECT_EQ(first[7], "R&D, \"Labo\"\nParis");
  EXPECT_EQ(first[8], "'+admin");
  // The cost is written with six decimals, so 0.0012 gains two zeros.
  EXPECT_EQ(first[13], "0.001200");
  EXPECT_EQ(first[16], "'@SUM(1)");
  EXPECT_EQ(first[18], "true");
  // Row 0 is the header, so row 250 is record 249, the oldest of the tenant.
  EXPECT_EQ(rows[250][0], "req-249");
  EXPECT_EQ(rows[250][18], "false");

  // Bounds and provider filter; an empty result is the header alone.
  a = Call("GET", "/export/logs?start=2026-01-05T09:29:00Z&end=2026-01-05T10:29:59%2B01:00");
  EXPECT_EQ(ParseCSV(a.body).size(), 1u + 60u);
  a = Call("GET", "/export/logs?provider=anthropic");
  EXPECT_EQ(a.body, kCSVHeader);

  // A failure before the first line is a 502.
  audit_->queries = 0;
  // The first query fails before any line is out, so the status and content type can still be
  // those of an error.
  audit_->fail_on_query = 1;
  a = Call("GET", "/export/logs");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
}

using platform::http::Await;

// Runs the reader over logs of different shapes and compares what it returns with a set built
// alongside the data. The shapes put page boundaries between seconds, inside a second and inside
// one second that is larger than a page.
TEST(AuditReaderTest, EveryRecordOnceNewestFirst) {
  struct Case {
    const char* name;
    std::vector<int> per_second;  // records in each second, newest second first
    bool shuffle;
    // Seconds are counted backwards from the newest, so the start has the larger index. The
    // bounded case, with 4 and 1, keeps seconds 1 to 4, which is 200 records.
    int64_t start_second = -1;  // index of the oldest second kept, -1 none
    int64_t end_second = -1;    // index of the newest second kept, -1 none
    // Request IDs are then no identity: a reader that used them alone to drop repeats would lose
    // records.
    bool same_ids = false;      // every record under one caller-chosen request ID
  } cases[] = {
      {"none", {}, true},
      {"one short page", {3, 4, 5}, true},
      {"exactly one page", {200}, true},
      {"50 a second", {50, 50, 50, 50, 50}, true},
      {"a page boundary inside a second", {150, 120, 199, 1, 1, 80}, true},
      {"one record a second", std::vector<int>(450, 1), true},
      {"a second larger than a page", {10, 450, 10}, false},
      {"a second larger than a page, order changing between pages", {10, 450, 10}, true},
      {"one overfull second only", {601}, true},
      {"bounded", {50, 50, 50, 50, 50, 50}, true, 4, 1},
      {"one request ID for every record", {30, 250, 5}, true, -1, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudit audit;
    audit.shuffle_ties = c.shuffle;
    const int64_t top = 1767605400;
    std::set<std::string> want;
    for (size_t s = 0; s < c.per_second.size(); ++s) {
      for (int k = 0; k < c.per_second[s]; ++k) {
        AuditEntry e = Record("t1", "alice", 0);
        e.RequestID = c.same_ids ? "same" : std::to_string(s) + "-" + std::to_string(k);
        // Makes each record distinct even when the IDs are equal: record 5 of second 1 gets 1005.
        // This holds while a second has fewer than 1000 records; the largest here has 601.
        e.LatencyMs = static_cast<int64_t>(s * 1000 + k);
        e.Timestamp = At(top - static_cast<int64_t>(s));
        // Seconds are added from the newest to the oldest, which is the order FakeAudit expects.
        audit.entries.push_back(e);
        const bool kept = (c.start_second < 0 || static_cast<int64_t>(s) <= c.start_second) &&
                          (c.end_second < 0 || static_cast<int64_t>(s) >= c.end_second);
        if (kept) want.insert(e.RequestID + "/" + std::to_string(e.LatencyMs));
      }
    }
    AuditQuery q;
    q.TenantID = "t1";
    // Outside the range the store honours: passed on as it is, it would give pages of 50, not
    // 1000.
    q.Limit = 1000;
    if (c.start_second >= 0) q.StartTime = At(top - c.start_second);
    if (c.end_second >= 0) q.EndTime = At(top - c.end_second);
    AuditReader reader(audit, q);
    Context ctx;
    std::vector<AuditEntry> got;
    for (;;) {
      auto batch = Await(reader.Next(ctx));
      ASSERT_TRUE(batch.ok());
      // An empty batch is the reader's sign that everything has been returned.
      if (batch->empty()) break;
      got.insert(got.end(), batch->begin(), batch->end());
      // Stops a reader that keeps asking for the same page, which would otherwise hang the test.
      ASSERT_LT(audit.queries, 1000) << "no progress";
    }
    std::set<std::string> ids;
    for (size_t i = 0; i < got.size(); ++i) {
      ids.insert(got[i].RequestID + "/" + std::to_string(got[i].LatencyMs));
      if (i > 0) {
        // Equal times are allowed, since the order within a second is open; only a step forward in
        // time is wrong.
        EXPECT_LE(got[i].Timestamp, got[i - 1].Timestamp) << i;
      }
    }
    // The size catches records returned twice, which the set would hide; the set comparison then
    // catches missing or foreign ones.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(ids, want);
  }
}

// A second that cannot be read whole gives an error, never a partial
// answer: a store whose every read of it brings one more record, and one
// that orders it the same incomplete way every time.
TEST(AuditReaderTest, ASecondThatNeverComesOutWholeIsAnError) {
  // A store whose records all share one timestamp. It ignores filters and limit and looks only at
  // the offset: 0 and 200 give the same 200 records, 400 gives a single one. The reader counts 401
  // records but sees only 201 different ones.
  class Unsettled final : public auditlog::Logger {
   public:
    int queries = 0;
    bool settled = false;  // the last page is the same record every time
    void Log(AuditEntry) override {}
    void Start() override {}
    void Stop() override {}
    Task<Result<auditlog::CostResult>> QueryCosts(Context&, auditlog::CostQuery) override {
      co_return auditlog::CostResult{};
    }
    Task<Result<AuditResult>> Query(Context&, AuditQuery q) override {
      ++queries;
      AuditResult r;
      // 401 records counted: two full pages holding the same 200, then one
      // that is another record at every read.
      const int n = q.Offset < 400 ? 200 : 1;
      for (int i = 0; i < n; ++i) {
        AuditEntry e = Record("t1", "alice", 0);
        // The single record is named after the query count, so it is new at each read; with
        // settled it is late-0 every time, and rereading brings nothing new.
        e.RequestID =
            n == 1 ? "late-" + std::to_string(settled ? 0 : queries) : "r-" + std::to_string(i);
        r.Data.push_back(e);
      }
      co_return r;
    }
  };
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "same order every time" : "one more record every time");
    Unsettled audit;
    audit.settled = settled;
    AuditQuery q;
    q.TenantID = "t1";
    AuditReader reader(audit, q);
    Context ctx;
    Error err;
    // Batches before the error are accepted, but an empty one would claim the log was read to its
    // end. The limit of 1000 keeps a reader that never gives up from hanging the test; err is then
    // still unset and the last check fails.
    for (int i = 0; i < 1000 && err.ok(); ++i) {
      auto batch = Await(reader.Next(ctx));
      if (!batch.ok()) {
        err = batch.error();
      } else {
        ASSERT_FALSE(batch->empty()) << "ended as if complete";
      }
    }
    EXPECT_NE(err.message().find("could not all be read"), std::string::npos) << err.message();
  }
}

// Two rules meet here. A comma, quote, newline or carriage return makes a cell quoted, with inner
// quotes doubled; a first character of =, +, -, @, tab or carriage return adds an apostrophe and
// quotes as well. Only the first character counts, so a=b stays as it is.
TEST(CSVTest, TextCells) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=1+1", "\"'=1+1\""},
      {"+33 6", "\"'+33 6\""},
      {"-x", "\"'-x\""},
      {"@cmd", "\"'@cmd\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"=\"a\"", "\"'=\"\"a\"\"\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) {
    // AppendCSVText adds to the end of its argument, so each case starts with a new string.
    std::string out;
    AppendCSVText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace ostrane::compliance
