#pragma once
// Test support: a private schema in the test database, named from the
// environment variable OSTRANE_TEST_DATABASE_URL, with the tables of
// migrations/postgres applied. Each fixture gets its own schema, so test
// binaries that run at the same time never see each other's rows.

#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/pg/pg.h"

namespace ostrane::platform::pg {

// OSTRANE_TEST_DATABASE_URL, or empty when unset (tests then skip).
std::string TestDatabaseURL();

class TestSchema {
 public:
  // Creates the schema and, when `migrate`, applies every
  // migrations/postgres/*.sql in name order. REQUIRES: TestDatabaseURL()
  // non-empty.
  static Result<std::unique_ptr<TestSchema>> Create(bool migrate = true);
  ~TestSchema();  // drops the schema and everything in it

  const std::string& name() const { return name_; }
  // The database URL with this schema as the search path.
  const std::string& url() const { return url_; }
  // A pool on url().
  std::shared_ptr<Pool> pool(PoolOptions options = {});

 private:
  TestSchema() = default;
  std::string base_url_;
  std::string name_;
  std::string url_;
};

// `url` with the connection option search_path=`schema` added.
std::string WithSearchPath(const std::string& url, const std::string& schema);

}  // namespace ostrane::platform::pg
