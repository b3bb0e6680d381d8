#include "internal/auditlog/clickhouse_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/clickhouse/clickhouse.h"
#include "platform/clickhouse/testing.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::auditlog {
namespace {

namespace ch = platform::clickhouse;
using std::chrono::seconds;

using platform::http::Await;

const TimePoint kBase(seconds(1767605400));  // 2026-01-05T09:30:00Z

std::string sourceDir() {
  const char* d = std::getenv("OSTRANE_SOURCE_DIR");
  return d == nullptr ? std::string(".") : std::string(d);
}

class ClickHouseLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ch::TestDSN().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_CLICKHOUSE_DSN not set; start one with scripts/ch-local.sh";
    }
    auto db = ch::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    auto l = NewClickHouseLogger(db_->dsn(), 4, 5, logger_);
    ASSERT_TRUE(l.ok()) << l.error().message();
    store_ = *l;
  }

  void Schema() {
    Error e = store_->ApplyDDL(sourceDir() + "/" + std::string(kAuditLogsDDLPath));
    ASSERT_TRUE(e.ok()) << e.message();
  }

  bool TableExists(const std::string& name) {
    const ch::Value v[] = {std::string_view(db_->name()), std::string_view(name)};
    auto sql = ch::Bind("SELECT count() FROM system.tables WHERE database = ? AND name = ?", v);
    auto r = db_->pool()->Query(*sql, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r->columns[0].UInt(0) == 1;
  }

  std::string WriteFile(const std::string& text) {
    std::string path = ::testing::TempDir() + "ddl_" + std::to_string(::getpid()) + "_" +
                       std::to_string(files_++) + ".sql";
    std::ofstream(path) << text;
    return path;
  }

  platform::log::CapturingSink cap_;
  platform::log::Logger logger_{platform::log::Level::kDebug, platform::log::Format::kJSON,
                                cap_.sink()};
  std::unique_ptr<ch::TestDatabase> db_;
  std::shared_ptr<ClickHouseLogger> store_;
  int files_ = 0;
};

TEST_F(ClickHouseLoggerTest, ApplyDDLSplitsAndSkipsComments) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> created;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"two statements, each ended by ;",
       "CREATE TABLE a1 (n UInt8) ENGINE = Memory;\nCREATE TABLE a2 (n UInt8) ENGINE = Memory;\n",
       {"a1", "a2"},
       {}},
      {"a comment line before the only statement skips the piece",
       "-- the table\nCREATE TABLE b1 (n UInt8) ENGINE = Memory;\n",
       {},
       {"b1"}},
      {"comment pieces of their own and blank pieces are skipped",
       "-- header;\n\n;  ;CREATE TABLE c1 (n UInt8) ENGINE = Memory",
       {"c1"},
       {}},
  };
  for (const Case& c : cases) {
    Error e = store_->ApplyDDL(WriteFile(c.text));
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.message();
    for (const auto& t : c.created) {
      EXPECT_TRUE(TableExists(t)) << c.name << ": " << t;
    }
    for (const auto& t : c.absent) {
      EXPECT_FALSE(TableExists(t)) << c.name << ": " << t;
    }
  }
}

TEST_F(ClickHouseLoggerTest, ApplyDDLErrors) {
  Error missing = store_->ApplyDDL("/nonexistent/x.sql");
  EXPECT_EQ(missing.message(),
            "clickhouse: read DDL /nonexistent/x.sql: open /nonexistent/x.sql: No such file or "
            "directory");
  // The first failure stops the run; what ran before stays applied.
  Error bad = store_->ApplyDDL(WriteFile(
      "CREATE TABLE d1 (n UInt8) ENGINE = Memory; CREATE TABLE nonsense; CREATE TABLE d2 (n "
      "UInt8) ENGINE = Memory;"));
  EXPECT_EQ(bad.message().rfind("clickhouse: exec DDL: code: ", 0), 0u) << bad.message();
  EXPECT_TRUE(TableExists("d1"));
  EXPECT_FALSE(TableExists("d2"));
}

TEST_F(ClickHouseLoggerTest, SchemaFileIsRepeatableAndBuiltIn) {
  Schema();
  Schema();  // applied at every start
  EXPECT_TRUE(TableExists("audit_logs"));
  std::ifstream in(sourceDir() + "/" + std::string(kAuditLogsDDLPath));
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kAuditLogsDDL, file) << "the built-in schema is the file's text";
  EXPECT_TRUE(store_->ApplyDDLText(kAuditLogsDDL).ok());
  // The columns, in insert order.
  auto r = db_->pool()->Query("SELECT name, type FROM system.columns WHERE database = '" +
                                  db_->name() + "' AND table = 'audit_logs'",
                              std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const char* want[][2] = {
      {"request_id", "String"},
      {"tenant_id", "String"},
      {"user_id", "String"},
      {"timestamp", "DateTime"},
      {"model_requested", "String"},
      {"model_used", "String"},
      {"provider", "String"},
      {"department", "String"},
      {"user_role", "String"},
      {"prompt_hash", "String"},
      {"response_hash", "String"},
      {"prompt_anonymized", "String"},
      {"sensitivity_level", "String"},
      {"token_input", "UInt32"},
      {"token_output", "UInt32"},
      {"token_total", "UInt32"},
      {"cost_usd", "Float64"},
      {"latency_ms", "UInt32"},
      {"status", "String"},
      {"error_type", "String"},
      {"pii_entity_count", "UInt16"},
      {"stream", "UInt8"},
  };
  ASSERT_EQ(r->rows, std::size(want));
  for (size_t i = 0; i < r->rows; ++i) {
    EXPECT_EQ(*r->columns[0].String(i), want[i][0]);
    EXPECT_EQ(*r->columns[1].String(i), want[i][1]) << want[i][0];
  }
}

TEST_F(ClickHouseLoggerTest, ConstructionErrors) {
  auto bad = NewClickHouseLogger("http://x", 0, 0, logger_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "clickhouse: parse DSN: unsupported scheme \"http\"");
  auto down = NewClickHouseLogger("clickhouse://u:pw-never-logged@127.0.0.1:1/db", 0, 1, logger_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "clickhouse: ping: dial tcp 127.0.0.1:1: Connection refused");
}

// A fixture of entries: tenant "t1" with 260 records one second apart
// (newest last), and a few records of other tenants.
std::vector<AuditEntry> Fixture() {
  const char* levels[] = {"none", "low", "medium", "high", "critical", "unknown"};
  const char* providers[] = {"openai", "anthropic", "mistral"};
  std::vector<AuditEntry> out;
  for (int i = 0; i < 260; ++i) {
    AuditEntry e;
    e.RequestID = "r" + std::to_string(i);
    e.TenantID = "t1";
    e.UserID = i % 2 == 0 ? "alice" : "bob";
    e.Timestamp = kBase + seconds(i);
    e.ModelRequested = "gpt-4o-mini";
    e.ModelUsed = i % 3 == 0 ? "gpt-4o-mini-2024-07-18" : "claude-3-haiku";
    e.Provider = providers[i % 3];
    e.Department = i % 4 == 0 ? "R&D" : "Legal";
    e.UserRole = "user";
    e.PromptHash = std::string(64, 'a');
    e.ResponseHash = i % 5 == 0 ? "" : std::string(64, 'b');
    e.PromptAnonymized = "sealed";
    e.SensitivityLevel = levels[i % 6];
    e.TokenInput = i;
    e.TokenOutput = 2 * i;
    e.TokenTotal = 3 * i;
    e.CostUSD = 0.00025 * i;
    e.LatencyMs = 10 + i;
    e.Status = i % 7 == 0 ? "error" : "ok";
    e.ErrorType = i % 7 == 0 ? "upstream_error" : "";
    e.PIIEntityCount = i % 4;
    e.Stream = i % 2 == 1;
    out.push_back(std::move(e));
  }
  for (const char* t : {"t2", "' OR 1=1 --", "t1\\"}) {
    AuditEntry e;
    e.RequestID = std::string("other-") + t;
    e.TenantID = t;
    e.Timestamp = kBase;
    e.Provider = "openai";
    e.SensitivityLevel = "high";
    e.TokenTotal = 1000;
    e.CostUSD = 1;
    out.push_back(std::move(e));
  }
  return out;
}

class StoreWithRows : public ClickHouseLoggerTest {
 protected:
  void SetUp() override {
    ClickHouseLoggerTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    Schema();
    fixture_ = Fixture();
    Context ctx;
    ctx.SetDeadline(Context::Clock::now() + seconds(5));
    Error e = store_->InsertBatch(ctx, fixture_);
    ASSERT_TRUE(e.ok()) << e.message();
  }
  AuditResult Query(AuditQuery q) {
    Context ctx;
    auto r = Await(store_->Query(ctx, std::move(q)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : AuditResult{};
  }
  std::vector<AuditEntry> fixture_;
};

TEST_F(StoreWithRows, EveryFieldReadsBackExceptTheSealedPrompt) {
  AuditQuery q;
  q.TenantID = "t1";
  q.Limit = 1;
  AuditResult r = Query(q);
  ASSERT_EQ(r.Data.size(), 1u);
  AuditEntry want = fixture_[259];  // the newest
  want.PromptAnonymized.clear();
  std::string got_json, want_json;
  AppendAuditEntryJSON(got_json, r.Data[0]);
  AppendAuditEntryJSON(want_json, want);
  EXPECT_EQ(got_json, want_json);
}

TEST_F(StoreWithRows, FiltersAndPages) {
  auto ids = [](const AuditResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Data) out.push_back(e.RequestID);
    return out;
  };
  struct Case {
    const char* name;
    AuditQuery q;
    size_t want_rows;
    std::function<bool(const AuditEntry&)> every;  // holds for every row
  };
  auto q = [](auto f) {
    AuditQuery a;
    a.TenantID = "t1";
    f(a);
    return a;
  };
  const Case cases[] = {
      {"tenant only, default page", q([](AuditQuery&) {}), 50,
       [](const AuditEntry& e) { return e.TenantID == "t1"; }},
      {"limit 0 gives 50", q([](AuditQuery& a) { a.Limit = 0; }), 50, nullptr},
      {"limit 201 gives 50", q([](AuditQuery& a) { a.Limit = 201; }), 50, nullptr},
      {"limit 1000 gives 50", q([](AuditQuery& a) { a.Limit = 1000; }), 50, nullptr},
      {"limit 200 gives 200", q([](AuditQuery& a) { a.Limit = 200; }), 200, nullptr},
      {"offset near the end", q([](AuditQuery& a) {
         a.Limit = 200;
         a.Offset = 250;
       }),
       10, nullptr},
      {"start time", q([](AuditQuery& a) {
         a.Limit = 200;
         a.StartTime = kBase + seconds(250);
       }),
       10, [](const AuditEntry& e) { return e.Timestamp >= kBase + seconds(250); }},
      {"end time", q([](AuditQuery& a) {
         a.Limit = 200;
         a.EndTime = kBase + seconds(9);
       }),
       10, [](const AuditEntry& e) { return e.Timestamp <= kBase + seconds(9); }},
      {"both times", q([](AuditQuery& a) {
         a.StartTime = kBase + seconds(10);
         a.EndTime = kBase + seconds(19);
       }),
       10, nullptr},
      {"user", q([](AuditQuery& a) {
         a.Limit = 200;
         a.UserID = "bob";
         a.EndTime = kBase + seconds(99);
       }),
       50, [](const AuditEntry& e) { return e.UserID == "bob"; }},
      {"provider", q([](AuditQuery& a) {
         a.Limit = 200;
         a.Provider = "mistral";
         a.EndTime = kBase + seconds(29);
       }),
       10, [](const AuditEntry& e) { return e.Provider == "mistral"; }},
      {"min sensitivity high", q([](AuditQuery& a) {
         a.Limit = 200;
         a.MinSensitivity = "high";
         a.EndTime = kBase + seconds(59);
       }),
       20,
       [](const AuditEntry& e) {
         return e.SensitivityLevel == "high" || e.SensitivityLevel == "critical";
       }},
      {"min sensitivity none excludes unknown", q([](AuditQuery& a) {
         a.Limit = 200;
         a.MinSensitivity = "none";
         a.EndTime = kBase + seconds(59);
       }),
       50, [](const AuditEntry& e) { return e.SensitivityLevel != "unknown"; }},
      {"unknown level adds no condition", q([](AuditQuery& a) {
         a.Limit = 200;
         a.MinSensitivity = "urgent";
         a.EndTime = kBase + seconds(59);
       }),
       60, nullptr},
      {"level names are case-sensitive", q([](AuditQuery& a) {
         a.Limit = 200;
         a.MinSensitivity = "HIGH";
         a.EndTime = kBase + seconds(59);
       }),
       60, nullptr},
      {"another tenant", q([](AuditQuery& a) { a.TenantID = "t2"; }), 1, nullptr},
      {"hostile tenant matches only itself", q([](AuditQuery& a) { a.TenantID = "' OR 1=1 --"; }),
       1, [](const AuditEntry& e) { return e.TenantID == "' OR 1=1 --"; }},
      {"backslash tenant matches only itself", q([](AuditQuery& a) { a.TenantID = "t1\\"; }), 1,
       [](const AuditEntry& e) { return e.TenantID == "t1\\"; }},
      {"unknown tenant", q([](AuditQuery& a) { a.TenantID = "nobody"; }), 0, nullptr},
  };
  for (const Case& c : cases) {
    AuditResult r = Query(c.q);
    EXPECT_EQ(r.Data.size(), c.want_rows) << c.name;
    EXPECT_EQ(r.Total, static_cast<int64_t>(r.Data.size())) << c.name;
    for (size_t i = 0; i < r.Data.size(); ++i) {
      if (c.every) {
        EXPECT_TRUE(c.every(r.Data[i])) << c.name << ": " << r.Data[i].RequestID;
      }
      if (i > 0) {
        EXPECT_GE(r.Data[i - 1].Timestamp, r.Data[i].Timestamp) << c.name << ": newest first";
      }
    }
  }
  // Two pages of one query: each Total is its own page's length, and the
  // pages follow each other.
  AuditQuery page = q([](AuditQuery& a) { a.Limit = 30; });
  AuditResult first = Query(page);
  page.Offset = 30;
  AuditResult second = Query(page);
  EXPECT_EQ(first.Total, 30);
  EXPECT_EQ(second.Total, 30);
  EXPECT_EQ(ids(first).front(), "r259");
  EXPECT_EQ(ids(second).front(), "r229");
}

TEST_F(StoreWithRows, CostsGroupedAndSorted) {
  auto costs = [&](std::string group, TimePoint start = {}, TimePoint end = {}) {
    CostQuery q{"t1", start, end, std::move(group)};
    Context ctx;
    auto r = Await(store_->QueryCosts(ctx, q));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : CostResult{};
  };
  // Expected sums straight from the fixture.
  auto expect = [&](auto keyOf, TimePoint start, TimePoint end) {
    std::map<std::string, CostSummary> m;
    for (const AuditEntry& e : fixture_) {
      if (e.TenantID != "t1" || (start != TimePoint{} && e.Timestamp < start) ||
          (end != TimePoint{} && e.Timestamp > end)) {
        continue;
      }
      CostSummary& s = m[keyOf(e)];
      s.Key = keyOf(e);
      s.TotalTokens += e.TokenTotal;
      s.TotalCostUSD += e.CostUSD;
      s.RequestCount++;
    }
    std::vector<CostSummary> out;
    for (auto& [k, s] : m) out.push_back(s);
    return out;
  };
  auto byProvider = [](const AuditEntry& e) { return e.Provider; };
  struct Case {
    const char* group;
    std::function<std::string(const AuditEntry&)> key;
    TimePoint start, end;
  };
  const Case cases[] = {
      {"provider", byProvider},
      {"", byProvider},
      {"Model", byProvider},  // compared exactly
      {"model", [](const AuditEntry& e) { return e.ModelUsed; }},
      {"department", [](const AuditEntry& e) { return e.Department; }},
      {"provider", byProvider, kBase + seconds(100), kBase + seconds(199)},
  };
  for (const Case& c : cases) {
    CostResult got = costs(c.group, c.start, c.end);
    auto want = expect(c.key, c.start, c.end);
    ASSERT_EQ(got.Data.size(), want.size()) << c.group;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.Data[i].Key, want[i].Key) << c.group;
      EXPECT_EQ(got.Data[i].TotalTokens, want[i].TotalTokens) << c.group;
      EXPECT_NEAR(got.Data[i].TotalCostUSD, want[i].TotalCostUSD, 1e-9) << c.group;
      EXPECT_EQ(got.Data[i].RequestCount, want[i].RequestCount) << c.group;
    }
  }
  // Keys in byte order.
  CostResult dept = costs("department");
  ASSERT_EQ(dept.Data.size(), 2u);
  EXPECT_EQ(dept.Data[0].Key, "Legal");
  CostQuery none{"nobody", {}, {}, "provider"};
  Context ctx;
  auto empty = Await(store_->QueryCosts(ctx, none));
  ASSERT_TRUE(empty.ok());
  std::string json;
  AppendCostResultJSON(json, *empty);
  EXPECT_EQ(json, R"({"Data":null})");
}

TEST_F(ClickHouseLoggerTest, WriterDeliversThroughTheStore) {
  Schema();
  store_->Start();
  AuditEntry e;
  e.RequestID = "via-writer";
  e.TenantID = "tw";
  e.Timestamp = kBase;
  e.TokenTotal = 5'000'000'000;  // wider than the column: stored clamped, batch kept
  e.PIIEntityCount = -3;
  store_->Log(e);
  store_->Stop();
  AuditQuery q;
  q.TenantID = "tw";
  Context ctx;
  auto r = Await(store_->Query(ctx, q));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Data.size(), 1u);
  EXPECT_EQ(r->Data[0].RequestID, "via-writer");
  EXPECT_EQ(r->Data[0].TokenTotal, 4294967295);
  EXPECT_EQ(r->Data[0].PIIEntityCount, 0);
  EXPECT_FALSE(cap_.Contains("batch insert failed"));
}

TEST_F(ClickHouseLoggerTest, InsertIntoAMissingTableFails) {
  Context ctx;
  Error e = store_->InsertBatch(ctx, Fixture());
  EXPECT_EQ(e.message().rfind("clickhouse: prepare batch: code: 60, message: ", 0), 0u)
      << e.message();
  AuditQuery q;
  q.TenantID = "t1";
  auto r = Await(store_->Query(ctx, q));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("clickhouse: query logs: code: 60", 0), 0u)
      << r.error().message();
}

TEST(SensitivityAtLeast, FixedScale) {
  EXPECT_EQ(SensitivityAtLeast("high"), (std::vector<std::string_view>{"high", "critical"}));
  EXPECT_EQ(SensitivityAtLeast("none").size(), 5u);
  EXPECT_TRUE(SensitivityAtLeast("urgent").empty());
  EXPECT_TRUE(SensitivityAtLeast("").empty());
}

}  // namespace
}  // namespace ostrane::auditlog
