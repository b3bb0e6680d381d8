#include "platform/pg/pg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "platform/log/log.h"
#include "platform/pg/listener.h"
#include "platform/pg/testing.h"

namespace ostrane::platform::pg {
namespace {

using std::chrono::system_clock;

TEST(MaskPasswordTest, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"url with password", "postgres://app:s3cret@db:5432/ostrane?sslmode=disable",
       "postgres://app:xxxxx@db:5432/ostrane?sslmode=disable"},
      {"postgresql scheme", "postgresql://app:pw@db/x", "postgresql://app:xxxxx@db/x"},
      {"url without password", "postgres://app@db/x", "postgres://app@db/x"},
      {"url without user", "postgres://db:5432/x", "postgres://db:5432/x"},
      {"empty password", "postgres://app:@db/x", "postgres://app:xxxxx@db/x"},
      {"password with colon", "postgres://app:a:b@db/x", "postgres://app:xxxxx@db/x"},
      {"password in query", "postgres://db/x?sslmode=disable&password=pw&user=u",
       "postgres://db/x?sslmode=disable&password=xxxxx&user=u"},
      {"at sign after path is not userinfo", "postgres://db/x?application_name=a@b",
       "postgres://db/x?application_name=a@b"},
      {"at sign in query is not userinfo", "postgres://db?application_name=a@b",
       "postgres://db?application_name=a@b"},
      {"unencoded at sign in password", "postgres://app:p@ss@db/x", "postgres://app:xxxxx@db/x"},
      {"other schemes", "clickhouse://default:pw@127.0.0.1:9000/audit?dial_timeout=5s",
       "clickhouse://default:xxxxx@127.0.0.1:9000/audit?dial_timeout=5s"},
      {"dsn", "host=db user=app password=s3cret dbname=x",
       "host=db user=app password=xxxxx dbname=x"},
      {"dsn spaces around =", "host=db password = s3cret dbname=x",
       "host=db password = xxxxx dbname=x"},
      {"dsn quoted", "password='se cr\\'et' host=db", "password=xxxxx host=db"},
      {"dsn without password", "host=db dbname=x", "host=db dbname=x"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskPassword(c.in), c.want) << c.name;
  }
}

TEST(ParseTest, Timestamps) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const auto base = system_clock::time_point(seconds(1767605400));  // 2026-01-05 09:30:00Z
  struct Case {
    const char* in;
    bool ok;
    system_clock::time_point want;
  } cases[] = {
      {"2026-01-05 09:30:00+00", true, base},
      {"2026-01-05 09:30:00.123456+00", true, base + microseconds(123456)},
      {"2026-01-05 09:30:00.5+00", true, base + microseconds(500000)},
      {"2026-01-05 10:30:00+01", true, base},
      {"2026-01-05 15:00:00+05:30", true, base},
      {"2026-01-05 03:30:00-06", true, base},
      {"2026-01-05 09:30:00", true, base},  // timestamp without time zone
      {"2026-01-05T09:30:00Z", true, base},
      {"1970-01-01 00:00:00+00", true, system_clock::time_point()},
      {"1969-12-31 23:59:59+00", true, system_clock::time_point(seconds(-1))},
      {"1895-01-01 00:00:00+00:09:21", true, system_clock::time_point(seconds(-2366755200 - 561))},
      {"infinity", false, {}},
      {"2026-01-05 09:30:00+00 BC", false, {}},
      {"2026-02-30 00:00:00+00", false, {}},
      {"2026-01-05 25:00:00+00", false, {}},
      {"2026-01-05", false, {}},
      {"9999-12-31 00:00:00+00", false, {}},  // beyond the clock's range
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseTimestamp(c.in);
    EXPECT_EQ(got.ok(), c.ok) << c.in;
    if (got.ok() && c.ok) {
      EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
    }
  }
}

TEST(ParseTest, IntsAndBools) {
  EXPECT_EQ(*ParseInt("42"), 42);
  EXPECT_EQ(*ParseInt("-7"), -7);
  for (const char* bad : {"", "4x", " 4", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt(bad).ok()) << bad;
  }
  EXPECT_TRUE(ParseBool("t"));
  EXPECT_TRUE(ParseBool("true"));
  EXPECT_FALSE(ParseBool("f"));
  EXPECT_FALSE(ParseBool(""));
}

TEST(PoolTest, OpenValidatesWithoutConnecting) {
  auto bad = Pool::Open("host=db port", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("invalid connection string"), std::string::npos)
      << bad.error().message();
  EXPECT_FALSE(Pool::Open("postgres://db/x?nosuchoption=1", {}).ok());
  // libpq quotes a malformed URL in its error: the password is masked there.
  for (const char* url : {"postgres://u:topsecret@[bad/x", "postgres://u:topsecret@db/x?bad=1",
                          "host=db password=topsecret port"}) {
    auto r = Pool::Open(url, {});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message().find("topsecret"), std::string::npos) << r.error().message();
  }

  // Nothing listens on port 1: Open succeeds, the first use reports why.
  auto pool = Pool::Open("postgres://postgres@127.0.0.1:1/x?connect_timeout=5", {});
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  Error err = (*pool)->Ping();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("127.0.0.1"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
}

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestDatabaseURL().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_DATABASE_URL not set; start one with scripts/pg-local.sh";
    }
    auto s = TestSchema::Create(/*migrate=*/false);
    ASSERT_TRUE(s.ok()) << s.error().message();
    schema_ = std::move(*s);
  }

  std::shared_ptr<Pool> Open(PoolOptions o = {}) {
    auto p = Pool::Open(schema_->url(), o);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }

  static std::string BackendPID(Pool& p) {
    auto r = p.Exec("SELECT pg_backend_pid()", {});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->rows.at(0).at(0).value() : "";
  }

  std::unique_ptr<TestSchema> schema_;
};

TEST_F(PgTest, ExecBindsParamsAndReadsRows) {
  auto pool = Open();
  ASSERT_TRUE(pool->Ping().ok());

  auto r = pool->Exec("SELECT $1::text AS a, $2::int + 1 AS b, $3::text AS c",
                      {Text("it's; DROP TABLE x"), Text("41"), Param()});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->columns, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0], "it's; DROP TABLE x");
  EXPECT_EQ(r->rows[0][1], "42");
  EXPECT_EQ(r->rows[0][2], std::nullopt);

  ASSERT_TRUE(pool->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INT)", {}).ok());
  struct Step {
    const char* sql;
    std::vector<Param> params;
    int64_t affected;
  } steps[] = {
      {"INSERT INTO t VALUES ($1, 1), ($2, 2), ($3, 3)", {Text("a"), Text("b"), Text("c")}, 3},
      {"UPDATE t SET v = v + 1 WHERE v >= $1", {Text("2")}, 2},
      {"DELETE FROM t WHERE k = $1", {Text("nope")}, 0},
      {"DELETE FROM t WHERE k = $1", {Text("a")}, 1},
      {"SELECT k FROM t ORDER BY k", {}, 2},
  };
  for (const auto& s : steps) {
    auto res = pool->Exec(s.sql, s.params);
    ASSERT_TRUE(res.ok()) << s.sql << ": " << res.error().message();
    EXPECT_EQ(res->affected, s.affected) << s.sql;
  }
}

TEST_F(PgTest, ServerErrorsCarryMessageAndSQLState) {
  auto pool = Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE u (k TEXT PRIMARY KEY)", {}).ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO u VALUES ($1)", {Text("x")}).ok());

  struct Case {
    const char* sql;
    std::vector<Param> params;
    const char* message_part;
    const char* sqlstate;
  } cases[] = {
      {"SELEC 1", {}, "syntax error at or near \"SELEC\"", "42601"},
      {"INSERT INTO u VALUES ($1)",
       {Text("x")},
       "duplicate key value violates unique constraint",
       "23505"},
      {"SELECT * FROM missing_table", {}, "relation \"missing_table\" does not exist", "42P01"},
      {"SELECT $1::int", {Text("abc")}, "invalid input syntax for type integer", "22P02"},
  };
  for (const auto& c : cases) {
    auto r = pool->Exec(c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
    EXPECT_EQ(SQLState(r.error()), c.sqlstate) << c.sql;
  }
  // The connection survives statement errors.
  EXPECT_TRUE(pool->Ping().ok());

  auto nul = pool->Exec("SELECT $1::text", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos);
}

TEST_F(PgTest, IdleConnectionsReusedUpToMaxIdle) {
  auto keep = Open({.max_open = 4, .max_idle = 1});
  std::string pid = BackendPID(*keep);
  EXPECT_EQ(BackendPID(*keep), pid);

  auto none = Open({.max_open = 4, .max_idle = 0});
  EXPECT_NE(BackendPID(*none), BackendPID(*none));
}

TEST_F(PgTest, BrokenConnectionsAreDiscarded) {
  auto pool = Open({.max_open = 1, .max_idle = 1});

  // Killed while in use: the failing call reports it, the next one reconnects.
  std::string pid1 = BackendPID(*pool);
  auto killed = pool->Exec("SELECT pg_terminate_backend(pg_backend_pid())", {});
  ASSERT_FALSE(killed.ok());
  std::string pid2 = BackendPID(*pool);
  ASSERT_FALSE(pid2.empty());
  EXPECT_NE(pid2, pid1);

  // Killed while idle (server restart, idle timeout): not handed out again.
  auto other = Open();
  auto r = other->Exec("SELECT pg_terminate_backend($1::int, 10000)", {Text(pid2)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->rows[0][0], "t");
  auto after = pool->Exec("SELECT pg_backend_pid()", {});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_NE(after->rows[0][0], pid2);

  // Left inside a transaction: closed instead of reused.
  std::string pid3 = BackendPID(*pool);
  ASSERT_TRUE(pool->Exec("BEGIN", {}).ok());
  EXPECT_NE(BackendPID(*pool), pid3);
}

TEST_F(PgTest, MaxOpenBoundsConcurrentConnections) {
  const std::string app = schema_->name();
  auto pool =
      Pool::Open(schema_->url() + "&application_name=" + app, {.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool.ok());
  std::atomic<int> max_seen{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = (*pool)->Exec(
          "SELECT count(*) FROM pg_stat_activity, pg_sleep(0.05) WHERE application_name = $1",
          {Text(app)});
      if (!r.ok()) {
        ++failures;
        return;
      }
      int n = static_cast<int>(*ParseInt(*r->rows[0][0]));
      int cur = max_seen.load();
      while (n > cur && !max_seen.compare_exchange_weak(cur, n)) {
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(max_seen.load(), 1);
  EXPECT_LE(max_seen.load(), 2);
}

struct QueryOutcome {
  bool same_thread = true;
  std::string value;
  bool failed_as_expected = false;
  bool done = false;
};

Task<void> QueryTwice(Pool& p, int i, std::thread::id io_thread, QueryOutcome& out) {
  // GCC 12 rejects a braced list inside a co_await expression ("array used
  // as initializer"): build the parameters first.
  std::vector<Param> params{Text(std::to_string(i))};
  auto r = co_await p.Query("SELECT $1::int * 2", std::move(params));
  out.same_thread = out.same_thread && std::this_thread::get_id() == io_thread;
  out.value = r.ok() ? r->rows[0][0].value_or("NULL") : r.error().message();
  auto bad = co_await p.Query("SELECT 1/0", std::vector<Param>());
  out.same_thread = out.same_thread && std::this_thread::get_id() == io_thread;
  out.failed_as_expected = !bad.ok();
  out.done = true;
}

TEST_F(PgTest, QueryResumesOnCallersExecutor) {
  auto pool = Open({.max_open = 2, .max_idle = 2});
  boost::asio::io_context io;
  std::vector<QueryOutcome> outcomes(5);
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(io, QueryTwice(*pool, i, std::this_thread::get_id(), outcomes[i]),
                          [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  io.run();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(outcomes[i].done) << i;
    EXPECT_TRUE(outcomes[i].same_thread) << i;
    EXPECT_EQ(outcomes[i].value, std::to_string(i * 2));
    EXPECT_TRUE(outcomes[i].failed_as_expected) << i;
  }
}

// Stopped while its connect callback waits on a query: the callback runs to
// its end and the query's answer, posted from a pool thread after Stop was
// called, lands in a context that still exists (ASan catches the other way).
TEST_F(PgTest, ListenerStoppedDuringACallbackLetsItFinish) {
  auto pool = Open({.max_open = 1, .max_idle = 1});
  std::atomic<bool> started{false}, finished{false};
  auto listener = std::make_unique<Listener>(
      schema_->url(), std::vector<std::string>{"it_listener_stop"},
      [](std::string, std::string) -> Task<void> { co_return; },
      [&]() -> Task<void> {
        started = true;
        auto r = co_await pool->Query("SELECT pg_sleep(0.2)", std::vector<Param>());
        EXPECT_TRUE(r.ok());
        finished = true;
      },
      log::Logger::Discard());
  listener->Start();
  for (int i = 0; i < 500 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);
  listener.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace ostrane::platform::pg
