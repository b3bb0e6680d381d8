#include "platform/clickhouse/clickhouse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/clickhouse/conn.h"
#include "platform/clickhouse/testing.h"
#include "platform/clickhouse/wire.h"

namespace ostrane::platform::clickhouse {
namespace {

using namespace std::chrono_literals;

Deadline In(std::chrono::milliseconds d) { return Clock::now() + d; }

// ---------------------------------------------------------------- DSN

TEST(ParseDSN, Table) {
  struct Case {
    const char* dsn;
    const char* error;  // nullptr = valid
    const char* host = "";
    uint16_t port = 0;
    const char* database = "";
    const char* user = "";
    const char* password = "";
    int64_t dialMs = -1;
  };
  const Case cases[] = {
      {"clickhouse://127.0.0.1", nullptr, "127.0.0.1", 9000, "default", "default", ""},
      {"clickhouse://u:p%40ss@db.local:9440/audit?dial_timeout=5s", nullptr, "db.local", 9440,
       "audit", "u", "p@ss", 5000},
      {"tcp://[::1]:9000/x?dial_timeout=250ms&read_timeout=2&max_open_conns=3", nullptr, "::1",
       9000, "x", "default", "", 250},
      {"clickhouse://u@h/db?dial_timeout=3", nullptr, "h", 9000, "db", "u", "", 3000},
      {"clickhouse://h/?compress=false&secure=0", nullptr, "h", 9000, "default", "default", ""},
      {"http://h:8123", "unsupported scheme \"http\""},
      {"clickhouse://", "missing host"},
      {"clickhouse://h/a/b", "invalid database \"a/b\""},
      {"clickhouse://h?dial_timeout=soon", "dial_timeout: invalid duration \"soon\""},
      {"clickhouse://h?max_open_conns=-1", "invalid max_open_conns \"-1\""},
      {"clickhouse://h?compress=true", "option compress=true is not supported"},
      {"clickhouse://h?debug=true", "unknown option \"debug\""},
      {"clickhouse://u:secret@h:99999", nullptr},  // checked below: error without the password
      {"not a url at all", "invalid URL"},
  };
  for (const Case& c : cases) {
    Result<Options> o = ParseDSN(c.dsn);
    if (std::string_view(c.dsn) == "clickhouse://u:secret@h:99999") {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().message().find("secret"), std::string::npos) << o.error().message();
      continue;
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(o.ok()) << c.dsn;
      EXPECT_EQ(o.error().message(), c.error) << c.dsn;
      continue;
    }
    ASSERT_TRUE(o.ok()) << c.dsn << ": " << o.error().message();
    EXPECT_EQ(o->host, c.host) << c.dsn;
    EXPECT_EQ(o->port, c.port) << c.dsn;
    EXPECT_EQ(o->database, c.database) << c.dsn;
    EXPECT_EQ(o->user, c.user) << c.dsn;
    EXPECT_EQ(o->password, c.password) << c.dsn;
    if (c.dialMs >= 0) {
      EXPECT_EQ(o->dialTimeout.count(), c.dialMs) << c.dsn;
    }
  }
}

TEST(MaskDSN, HidesThePassword) {
  EXPECT_EQ(MaskDSN("clickhouse://u:s3cret@h:9000/db?dial_timeout=5s"),
            "clickhouse://u:xxxxx@h:9000/db?dial_timeout=5s");
  EXPECT_EQ(MaskDSN("clickhouse://h:9000/db"), "clickhouse://h:9000/db");
  EXPECT_EQ(MaskDSN("clickhouse://u:p w@d@h/db").find("p w"), std::string::npos);
}

// ---------------------------------------------------------------- binding

TEST(Literal, Table) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {std::string_view("plain"), "'plain'"},
      {std::string_view("it's"), R"('it\'s')"},
      {std::string_view(R"(back\slash)"), R"('back\\slash')"},
      {std::string_view("' OR 1=1 --"), R"('\' OR 1=1 --')"},
      {std::string_view(R"(\')"), R"('\\\'')"},
      {std::string_view("a\nb\r\tc"), R"('a\x0Ab\x0D\x09c')"},
      {std::string_view("nul\0byte", 8), R"('nul\x00byte')"},
      {std::string_view("été ✓"), "'été ✓'"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {0.1, "0.1"},
      {true, "1"},
      {nullptr, "NULL"},
      {TimePoint(std::chrono::seconds(1767605400) + 900ms), "toDateTime(1767605400)"},
      // Outside what a DateTime holds: clamped, not wrapped round.
      {TimePoint(std::chrono::seconds(-315619200)), "toDateTime(0)"},
      {TimePoint(std::chrono::seconds(7258118400)), "toDateTime(4294967295)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Literal(c.v), c.want);
  }
}

TEST(Bind, PlaceholdersOutsideQuotesOnly) {
  const Value params[] = {std::string_view("t'1"), int64_t{5}};
  auto sql = Bind("SELECT '?', \"a?\" FROM x WHERE a = ? -- why?\n AND b = ?", params);
  ASSERT_TRUE(sql.ok()) << sql.error().message();
  EXPECT_EQ(*sql, "SELECT '?', \"a?\" FROM x WHERE a = 't\\'1' -- why?\n AND b = 5");
  EXPECT_FALSE(Bind("a = ? AND b = ?", std::span(params, 1)).ok());
  EXPECT_FALSE(Bind("a = ?", params).ok());
  EXPECT_FALSE(Bind("a = 'open", {}).ok());
}

// ---------------------------------------------------------------- column values

TEST(Column, AppendConvertsOrRefuses) {
  auto u8 = Column::OfType("c", "UInt8");
  ASSERT_TRUE(u8.ok());
  EXPECT_TRUE(u8->Append(int64_t{255}).ok());
  EXPECT_TRUE(u8->Append(true).ok());
  EXPECT_EQ(u8->Append(int64_t{256}).message(), "column c (UInt8): value 256 out of range");
  EXPECT_EQ(u8->Append(int64_t{-1}).message(), "column c (UInt8): value -1 out of range");
  EXPECT_EQ(u8->Append(std::string_view("1")).message(), "column c (UInt8): cannot store a string");
  EXPECT_EQ(u8->Append(nullptr).message(), "column c (UInt8): cannot store a null");
  EXPECT_EQ(u8->size(), 2u);

  auto dt = Column::OfType("t", "DateTime('UTC')");
  ASSERT_TRUE(dt.ok());
  EXPECT_TRUE(dt->Append(TimePoint(std::chrono::seconds(1767605400))).ok());
  EXPECT_FALSE(dt->Append(TimePoint(std::chrono::seconds(-1))).ok());

  for (const char* bad : {"Array(String)", "LowCardinality(String)", "FixedString(0)",
                          "FixedString(x)", "Decimal(10,2)", "Nullable(Nothing)"}) {
    EXPECT_FALSE(Column::OfType("c", bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------- fake servers

// A listening socket on 127.0.0.1 with an ephemeral port.
int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 16);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string ServerHello() {
  std::string out;
  wire::PutVarUInt(out, kServerHello);
  wire::PutString(out, "ClickHouse");
  wire::PutVarUInt(out, 18);
  wire::PutVarUInt(out, 16);
  wire::PutVarUInt(out, 54412);
  wire::PutString(out, "UTC");
  wire::PutString(out, "fake");
  wire::PutVarUInt(out, 1);
  return out;
}

// Serves one connection: answers the handshake, then, after the next bytes
// from the client, sends `reply` and closes (or stays silent when `hang`).
class FakeServer {
 public:
  FakeServer(std::string reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  Options options() const {
    Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.maxOpenConns = 1;
    return o;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      return;
    }
    char buf[4096];
    ::recv(c, buf, sizeof(buf), 0);  // client hello
    std::string hello = ServerHello();
    ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
    ::recv(c, buf, sizeof(buf), 0);  // query
    if (!hang_) {
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    } else {
      while (!done_) {
        pollfd p{c, POLLIN, 0};
        ::poll(&p, 1, 20);
      }
    }
    ::close(c);
  }
  std::string reply_;
  bool hang_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(FakeServer, ClosedMidBlockIsAnErrorAndTheConnectionIsDropped) {
  // A data block announcing 3 UInt32 values but holding one and a half.
  std::string reply;
  wire::PutVarUInt(reply, kServerData);
  wire::PutString(reply, "");
  wire::PutVarUInt(reply, 0);  // no block info fields
  wire::PutVarUInt(reply, 1);
  wire::PutVarUInt(reply, 3);
  wire::PutString(reply, "n");
  wire::PutString(reply, "UInt32");
  wire::PutFixed<uint32_t>(reply, 7);
  reply.append("\x01\x02", 2);
  FakeServer server(reply);
  auto pool = Pool::Open(server.options());
  Result<Rows> rows = pool->Query("SELECT n FROM t", In(5s));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "data block: read: connection closed by the server");
  EXPECT_EQ(pool->OpenConns(), 0) << "a broken connection is not kept";
}

TEST(FakeServer, SilentServerHitsTheDeadline) {
  FakeServer server("", /*hang=*/true);
  auto pool = Pool::Open(server.options());
  auto start = Clock::now();
  Result<Rows> rows = pool->Query("SELECT 1", In(200ms));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "read: i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(pool->OpenConns(), 0);
}

TEST(FakeServer, UnknownPacketIsAProtocolError) {
  std::string reply;
  wire::PutVarUInt(reply, 99);
  FakeServer server(reply);
  auto pool = Pool::Open(server.options());
  Result<Rows> rows = pool->Query("SELECT 1", In(5s));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "unexpected packet 99");
}

TEST(Dial, RefusedPortNamesTheAddress) {
  uint16_t port = 0;
  int fd = ListenLoopback(port);
  ::close(fd);  // nothing listens there now
  Options o;
  o.port = port;
  auto pool = Pool::Open(o);
  Error e = pool->Ping(In(2s));
  EXPECT_EQ(e.message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// ---------------------------------------------------------------- real server

// Forwards connections to the real server; Cut() closes every one of them
// (the server going away under an idle pooled connection).
class CuttableProxy {
 public:
  explicit CuttableProxy(Options target) : target_(std::move(target)) {
    fd_ = ListenLoopback(port_);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~CuttableProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    Cut();
    for (auto& t : pumps_) {
      t.join();
    }
  }
  uint16_t port() const { return port_; }
  void Cut() {
    std::lock_guard lock(mu_);
    for (int s : sockets_) {
      ::shutdown(s, SHUT_RDWR);
    }
  }
  int accepted() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      ++accepted_;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_.port);
      ::inet_pton(AF_INET, target_.host.c_str(), &a.sin_addr);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      {
        std::lock_guard lock(mu_);
        sockets_.push_back(c);
        sockets_.push_back(s);
      }
      pumps_.emplace_back([c, s] {
        char buf[65536];
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        for (;;) {
          if (::poll(p, 2, 1000) < 0) {
            break;
          }
          bool closed = false;
          for (int i = 0; i < 2; ++i) {
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
              ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
              if (n <= 0 || ::send(p[1 - i].fd, buf, n, MSG_NOSIGNAL) != n) {
                closed = true;
              }
            }
          }
          if (closed) {
            break;
          }
        }
        ::shutdown(c, SHUT_RDWR);
        ::shutdown(s, SHUT_RDWR);
      });
    }
  }
  Options target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> sockets_;  // closed by the OS at exit; shut down by Cut
  std::vector<std::thread> pumps_;
  std::thread accept_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestDSN().empty()) {
      GTEST_SKIP() << "OSTRANE_TEST_CLICKHOUSE_DSN not set; start one with scripts/ch-local.sh";
    }
    auto db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    pool_ = db_->pool();
  }
  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(ServerTest, HandshakeNegotiatesTheRevision) {
  auto c = Conn::Dial(db_->options(), In(5s));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->server().name, "ClickHouse");
  EXPECT_GT((*c)->server().revision, 0u);
  EXPECT_EQ((*c)->revision(), std::min<uint64_t>((*c)->server().revision, kClientRevision));
  EXPECT_TRUE((*c)->Ping(In(5s)).ok());
}

TEST_F(ServerTest, WrongPasswordIsRefusedWithoutEchoingIt) {
  Options o = db_->options();
  o.user = "ostrane";
  o.password = "definitely-wrong-pw";
  auto pool = Pool::Open(o);
  Error e = pool->Ping(In(5s));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(ExceptionCode(e), 0) << e.message();
  EXPECT_EQ(e.message().find("definitely-wrong-pw"), std::string::npos) << e.message();
  EXPECT_EQ(pool->OpenConns(), 0);
}

TEST_F(ServerTest, ExceptionTextIsSurfacedAndTheConnectionKept) {
  ASSERT_TRUE(pool_->Ping(In(5s)).ok());
  Result<Rows> r = pool_->Query("SELECT * FROM no_such_table", In(5s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ExceptionCode(r.error()), 60);
  EXPECT_EQ(r.error().message().rfind("code: 60, message: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("no_such_table"), std::string::npos);
  EXPECT_EQ(pool_->OpenConns(), 1);
  Result<Rows> ok = pool_->Query("SELECT 1", In(5s));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok->columns[0].UInt(0), 1u);
  EXPECT_EQ(pool_->OpenConns(), 1);
}

TEST_F(ServerTest, EveryTypeRoundTrips) {
  ASSERT_TRUE(pool_
                  ->Exec("CREATE TABLE types (s String, fs FixedString(4), i8 Int8, i16 Int16,"
                         " i32 Int32, i64 Int64, u8 UInt8, u16 UInt16, u32 UInt32, u64 UInt64,"
                         " f32 Float32, f64 Float64, d Date, dt DateTime, ns Nullable(String),"
                         " nu Nullable(UInt32)) ENGINE = Memory",
                         In(5s))
                  .ok());
  const std::string hostile("quote' back\\ nul\0 nl\n é", 24);
  const TimePoint t(std::chrono::seconds(1767605400));
  struct Row {
    std::string s, fs;
    int64_t i8, i16, i32, i64;
    uint64_t u8, u16, u32, u64;
    double f32, f64;
    TimePoint d, dt;
    std::optional<std::string> ns;
    std::optional<uint64_t> nu;
  };
  const Row rows[] = {
      {"", "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, TimePoint(), TimePoint(), std::nullopt, std::nullopt},
      {hostile, "ab", -128, -32768, std::numeric_limits<int32_t>::min(),
       std::numeric_limits<int64_t>::min(), 255, 65535, 4294967295u,
       std::numeric_limits<uint64_t>::max(), 0.5, 0.1, TimePoint(std::chrono::hours(24 * 20458)), t,
       hostile, 4294967295u},
      {"x", "abcd", 127, 32767, std::numeric_limits<int32_t>::max(),
       std::numeric_limits<int64_t>::max(), 1, 2, 3, 4, -1.25, 1e300,
       TimePoint(std::chrono::hours(24)), t + 1s, "", 0},
  };
  auto batch = pool_->PrepareBatch("INSERT INTO types", In(5s));
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  ASSERT_EQ((*batch)->columns().size(), 16u);
  EXPECT_EQ((*batch)->columns()[13].type(), "DateTime");
  for (const Row& r : rows) {
    const Value v[] = {std::string_view(r.s),
                       std::string_view(r.fs),
                       r.i8,
                       r.i16,
                       r.i32,
                       r.i64,
                       r.u8,
                       r.u16,
                       r.u32,
                       r.u64,
                       r.f32,
                       r.f64,
                       r.d,
                       r.dt,
                       r.ns ? Value(std::string_view(*r.ns)) : Value(nullptr),
                       r.nu ? Value(*r.nu) : Value(nullptr)};
    Error e = (*batch)->Append(v);
    ASSERT_TRUE(e.ok()) << e.message();
  }
  // A row that does not convert changes nothing.
  const Value bad[] = {std::string_view("x"),
                       std::string_view("toolong"),
                       int64_t{0},
                       int64_t{0},
                       int64_t{0},
                       int64_t{0},
                       int64_t{0},
                       int64_t{0},
                       int64_t{0},
                       int64_t{0},
                       0.0,
                       0.0,
                       t,
                       t,
                       nullptr,
                       nullptr};
  EXPECT_FALSE((*batch)->Append(bad).ok());
  EXPECT_EQ((*batch)->rows(), 3u);
  Error sent = (*batch)->Send(In(5s));
  ASSERT_TRUE(sent.ok()) << sent.message();

  Result<Rows> got = pool_->Query("SELECT * FROM types ORDER BY i8", In(5s));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->rows, 3u);
  const auto& c = got->columns;
  // ORDER BY i8 sorts the rows as -128, 0, 127.
  const Row* order[] = {&rows[1], &rows[0], &rows[2]};
  for (size_t i = 0; i < 3; ++i) {
    const Row& r = *order[i];
    EXPECT_EQ(*c[0].String(i), r.s) << i;
    EXPECT_EQ(*c[1].String(i), r.fs + std::string(4 - r.fs.size(), '\0')) << i;
    EXPECT_EQ(*c[2].Int(i), r.i8);
    EXPECT_EQ(*c[3].Int(i), r.i16);
    EXPECT_EQ(*c[4].Int(i), r.i32);
    EXPECT_EQ(*c[5].Int(i), r.i64);
    EXPECT_EQ(*c[6].UInt(i), r.u8);
    EXPECT_EQ(*c[7].UInt(i), r.u16);
    EXPECT_EQ(*c[8].UInt(i), r.u32);
    EXPECT_EQ(*c[9].UInt(i), r.u64);
    EXPECT_EQ(*c[10].Float(i), r.f32);
    EXPECT_EQ(*c[11].Float(i), r.f64);
    EXPECT_EQ(*c[12].Time(i), r.d);
    EXPECT_EQ(*c[13].Time(i), r.dt);
    EXPECT_EQ(c[14].IsNull(i), !r.ns.has_value());
    if (r.ns) {
      EXPECT_EQ(*c[14].String(i), *r.ns);
    }
    EXPECT_EQ(c[15].IsNull(i), !r.nu.has_value());
    if (r.nu) {
      EXPECT_EQ(*c[15].UInt(i), *r.nu);
    }
  }
  // Reading a column as the wrong kind is an error, not a guess.
  EXPECT_FALSE(c[0].UInt(0).ok());
  EXPECT_FALSE(c[6].String(0).ok());
}

TEST_F(ServerTest, HostileStringsSurviveBinding) {
  const std::string hostile[] = {
      "'",
      "\\",
      "\\'",
      "''",
      "' OR 1=1 --",
      std::string("nul\0in", 6),
      "line\nbreak\r\n",
      "tab\t",
      "\x7f\x01",
      "\"double\"",
      "`back`",
      "?",
      "é✓",
      "'; DROP TABLE x; --",
  };
  for (const std::string& h : hostile) {
    const Value two[] = {std::string_view(h), std::string_view(h)};
    auto bound = Bind("SELECT ?, length(?)", two);
    ASSERT_TRUE(bound.ok());
    Result<Rows> r = pool_->Query(*bound, In(5s));
    ASSERT_TRUE(r.ok()) << *bound << ": " << r.error().message();
    ASSERT_EQ(r->rows, 1u);
    EXPECT_EQ(*r->columns[0].String(0), h);
    EXPECT_EQ(*r->columns[1].UInt(0), h.size());
  }
}

TEST_F(ServerTest, LargeResultSpansSeveralBlocks) {
  Result<Rows> r =
      pool_->Query("SELECT number, toString(number) FROM system.numbers LIMIT 200000", In(30s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->rows, 200000u);
  EXPECT_EQ(*r->columns[0].UInt(199999), 199999u);
  EXPECT_EQ(*r->columns[1].String(123456), "123456");
}

TEST_F(ServerTest, AggregatesReadAsTheServerTypesThem) {
  Result<Rows> r = pool_->Query(
      "SELECT sum(toUInt32(3)), sum(toFloat64(0.25)), count() FROM system.one", In(5s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->columns[0].type(), "UInt64");
  EXPECT_EQ(r->columns[1].type(), "Float64");
  EXPECT_EQ(r->columns[2].type(), "UInt64");
  EXPECT_EQ(*r->columns[0].UInt(0), 3u);
  EXPECT_EQ(*r->columns[1].Float(0), 0.25);
  EXPECT_EQ(*r->columns[2].UInt(0), 1u);
}

TEST_F(ServerTest, BrokenConnectionIsReplaced) {
  CuttableProxy proxy(db_->options());
  Options o = db_->options();
  o.port = proxy.port();
  o.maxOpenConns = 1;
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool->Ping(In(5s)).ok());
  ASSERT_EQ(proxy.accepted(), 1);
  proxy.Cut();  // the idle connection dies under the pool
  // Give the proxy a moment to close; the pool must notice on its own.
  for (int i = 0; i < 200 && pool->OpenConns() == 1; ++i) {
    Result<Rows> r = pool->Query("SELECT 1", In(5s));
    if (r.ok()) {
      break;
    }
  }
  Result<Rows> r = pool->Query("SELECT 1", In(5s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(proxy.accepted(), 2) << "one new connection replaced the dead one";
  EXPECT_EQ(pool->OpenConns(), 1);
}

TEST_F(ServerTest, PoolSizeBoundsOpenConnections) {
  Options o = db_->options();
  o.maxOpenConns = 1;
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool->Exec("CREATE TABLE one (n UInt8) ENGINE = Memory", In(5s)).ok());
  auto batch = pool->PrepareBatch("INSERT INTO one", In(5s));
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  // The only connection is busy with the insert.
  Error e = pool->Ping(In(100ms));
  EXPECT_EQ(e.message(), "timed out waiting for a free connection");
  // Dropping an unsent batch writes nothing and frees the slot.
  const Value v[] = {int64_t{1}};
  ASSERT_TRUE((*batch)->Append(v).ok());
  batch->reset();
  EXPECT_EQ(pool->OpenConns(), 0);
  Result<Rows> r = pool->Query("SELECT count() FROM one", In(5s));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r->columns[0].UInt(0), 0u);
}

// The Debian Python driver reads what this client wrote, byte for byte.
TEST_F(ServerTest, PythonDriverReadsTheSameRows) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import clickhouse_driver' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-clickhouse-driver not installed";
  }
  ASSERT_TRUE(pool_
                  ->Exec("CREATE TABLE cross (s String, u UInt32, f Float64, t DateTime)"
                         " ENGINE = Memory",
                         In(5s))
                  .ok());
  auto batch = pool_->PrepareBatch("INSERT INTO cross", In(5s));
  ASSERT_TRUE(batch.ok()) << batch.error().message();
  const std::string s("a'b\\c\0d\né", 10);
  const Value v[] = {std::string_view(s), uint64_t{4000000000u}, 0.0003,
                     TimePoint(std::chrono::seconds(1767605400))};
  ASSERT_TRUE((*batch)->Append(v).ok());
  ASSERT_TRUE((*batch)->Send(In(5s)).ok());

  const Options o = db_->options();
  std::string cmd =
      "/usr/bin/python3 -c \"import os; from clickhouse_driver import Client; "
      "c = Client(host=os.environ['CH_HOST'], port=int(os.environ['CH_PORT']), "
      "user=os.environ['CH_USER'], password=os.environ['CH_PASSWORD'], "
      "database=os.environ['CH_DB']); "
      "r = c.execute('SELECT s, u, f, toUnixTimestamp(t) FROM cross', "
      "settings={'strings_as_bytes': True})[0]; "
      "print(r[0].hex(), r[1], repr(r[2]), r[3])\"";
  setenv("CH_HOST", o.host.c_str(), 1);
  setenv("CH_PORT", std::to_string(o.port).c_str(), 1);
  setenv("CH_USER", o.user.c_str(), 1);
  setenv("CH_PASSWORD", o.password.c_str(), 1);
  setenv("CH_DB", o.database.c_str(), 1);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  ASSERT_EQ(::pclose(p), 0) << buf;
  std::string hex;
  for (unsigned char ch : s) {
    char h[3];
    std::snprintf(h, sizeof(h), "%02x", ch);
    hex += h;
  }
  EXPECT_EQ(std::string(buf, n), hex + " 4000000000 0.0003 1767605400\n");
}

}  // namespace
}  // namespace ostrane::platform::clickhouse
