/*
 * Creates a uniquely named database for a test and drops it again. Create connects with the
 * environment's DSN, issues the CREATE DATABASE, then derives the options, DSN and pool that point
 * at the new database.
 */
#include "platform/clickhouse/testing.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace ostrane::platform::clickhouse {

std::string TestDSN() {
  const char* v = std::getenv("OSTRANE_TEST_CLICKHOUSE_DSN");
  return v == nullptr ? std::string() : std::string(v);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  static std::atomic<int> counter{0};
  Result<Options> base = ParseDSN(TestDSN());
  if (!base.ok()) {
    return base.error();
  }
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  // The process id separates test binaries running together, the counter separates fixtures within
  // one process: test_42_0, test_42_1.
  db->name_ = "test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  Options admin = *base;
  admin.maxOpenConns = 1;
  auto pool = Pool::Open(admin);
  if (Error e = pool->Exec("CREATE DATABASE IF NOT EXISTS " + db->name_, std::nullopt); !e.ok()) {
    return e;
  }
  db->options_ = *base;
  db->options_.database = db->name_;
  std::string dsn = TestDSN();
  size_t q = dsn.find('?');
  std::string query = q == std::string::npos ? "" : dsn.substr(q);
  std::string head = dsn.substr(0, q);
  size_t slash = head.find('/', head.find("//") + 2);
  db->dsn_ = (slash == std::string::npos ? head : head.substr(0, slash)) + "/" + db->name_ + query;
  db->pool_ = Pool::Open(db->options_);
  return db;
}

TestDatabase::~TestDatabase() {
  Options admin = options_;
  // The drop runs over a separate connection to "default", not from inside the database being
  // removed.
  admin.database = "default";
  auto pool = Pool::Open(admin);
  (void)pool->Exec("DROP DATABASE IF EXISTS " + name_, std::nullopt);
}

}  // namespace ostrane::platform::clickhouse
