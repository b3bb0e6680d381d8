/*
 * Builds a uniquely named Postgres schema for a test, fills it from the SQL migrations and drops
 * it again when the fixture is destroyed. Creation and removal each open a short-lived connection
 * on the base URL, while pools use a second URL whose search path selects the schema, so
 * unqualified table names resolve there. Creation reports its failures as errors; the destructor
 * discards them.
 */
#include "platform/pg/testing.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace ostrane::platform::pg {

namespace {

std::string MigrationsDir() {
  if (const char* src = std::getenv("OSTRANE_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/migrations/postgres";
  }
  return OSTRANE_PG_MIGRATIONS_DIR;
}

// Runs a script of one or more statements on `c`.
Error RunScript(PGconn* c, const std::string& sql) {
  // PQexec stops at the first failing statement and otherwise returns the last result, so checking
  // this one result covers the whole script.
  PGresult* res = PQexec(c, sql.c_str());
  Error err;
  if (res == nullptr ||
      (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK &&
       PQresultStatus(res) != PGRES_EMPTY_QUERY)) {
    err = Error(std::string(PQerrorMessage(c)));
  }
  PQclear(res);
  return err;
}

Error WithConnection(const std::string& url, const std::function<Error(PGconn*)>& fn) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which is required
    // even after a failed connect.
    Error err("test database: " + std::string(PQerrorMessage(c)));
    PQfinish(c);
    return err;
  }
  // Keeps notices, such as those of a cascading drop, off stderr; a failure here is ignored.
  RunScript(c, "SET client_min_messages TO warning");
  Error err = fn(c);
  PQfinish(c);
  return err;
}

std::string NewSchemaName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::ostringstream s;
  // The process id separates test binaries and the counter separates calls within one. Only the
  // random suffix is in hex, for example ostrane_test_4120_0_a3f09c.
  s << "ostrane_test_" << ::getpid() << "_" << counter++ << "_" << std::hex << (rd() & 0xffffff);
  return s.str();
}

}  // namespace

std::string TestDatabaseURL() {
  const char* url = std::getenv("OSTRANE_TEST_DATABASE_URL");
  return url != nullptr ? std::string(url) : std::string();
}

std::string WithSearchPath(const std::string& url, const std::string& schema) {
  if (url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0) {
    // '=' inside a URI parameter value must be percent-encoded.
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
  }
  // Keyword form: "host=db" with schema s becomes "host=db options='-csearch_path=s'".
  return url + " options='-csearch_path=" + schema + "'";
}

Result<std::unique_ptr<TestSchema>> TestSchema::Create(bool migrate) {
  std::unique_ptr<TestSchema> t(new TestSchema());
  t->base_url_ = TestDatabaseURL();
  if (t->base_url_.empty()) {
    return Error("OSTRANE_TEST_DATABASE_URL is not set");
  }
  t->name_ = NewSchemaName();
  t->url_ = WithSearchPath(t->base_url_, t->name_);

  std::vector<std::filesystem::path> files;
  if (migrate) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(MigrationsDir(), ec)) {
      if (e.path().extension() == ".sql") {
        files.push_back(e.path());
      }
    }
    if (ec) {
      return Error("migrations: " + ec.message());
    }
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
  }
  Error err = WithConnection(t->base_url_, [&](PGconn* c) -> Error {
    OSTRANE_RETURN_IF_ERROR(RunScript(c, "CREATE SCHEMA " + t->name_));
    // The setting lasts for the session, so all the scripts must run on this same connection.
    OSTRANE_RETURN_IF_ERROR(RunScript(c, "SET search_path TO " + t->name_));
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream sql;
      sql << in.rdbuf();
      if (Error e = RunScript(c, sql.str()); !e.ok()) {
        return Error(f.filename().string() + ": " + e.message());
      }
    }
    return Error();
  });
  // Returning here destroys `t`, whose destructor drops a partly migrated schema.
  if (!err.ok()) {
    return err;
  }
  return t;
}

TestSchema::~TestSchema() {
  (void)WithConnection(base_url_, [&](PGconn* c) {
    return RunScript(c, "DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  });
}

std::shared_ptr<Pool> TestSchema::pool(PoolOptions options) {
  // The reason for a failed open is lost: the caller just gets null.
  auto p = Pool::Open(url_, options);
  return p.ok() ? *p : nullptr;
}

}  // namespace ostrane::platform::pg
