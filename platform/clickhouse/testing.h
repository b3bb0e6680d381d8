#pragma once
// Test support: a private database on the server named by the environment
// variable OSTRANE_TEST_CLICKHOUSE_DSN (tests skip when it is unset), dropped
// when the fixture ends, so that test binaries running at the same time never
// see each other's rows.

#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/clickhouse/clickhouse.h"

namespace ostrane::platform::clickhouse {

// OSTRANE_TEST_CLICKHOUSE_DSN, or empty.
std::string TestDSN();

class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Create();
  ~TestDatabase();

  const std::string& name() const { return name_; }
  // The test DSN with this database.
  const std::string& dsn() const { return dsn_; }
  Options options() const { return options_; }
  std::shared_ptr<Pool> pool() const { return pool_; }

 private:
  TestDatabase() = default;
  std::string name_;
  std::string dsn_;
  Options options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace ostrane::platform::clickhouse
