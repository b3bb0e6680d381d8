/*
 * Checks the answer helpers against a recorded response, comparing status, body text and content
 * type. The integer and store-error tests are tables, so a new case is a new row. The expected
 * bodies are exact, down to the key order and the closing line feed, and so pin the wire format
 * that clients see.
 */
#include "internal/admin/respond.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "internal/routing/store.h"
#include "platform/http/testing.h"

namespace ostrane::admin {
namespace {

// The default of 50 appears in no query, so a result of 50 means the fallback was taken. "limit=0"
// must give 0, which keeps zero distinct from absent; "%31%32" gives 12 because the value is
// percent-decoded before it is parsed; the twenty nines overflow int64_t and fall back.
TEST(ParseIntParam, Table) {
  struct Case {
    const char* query;
    int64_t want;
  };
  const Case cases[] = {
      {"", 50},
      {"limit=", 50},
      {"limit=10", 10},
      {"limit=0", 0},
      {"limit=-1", 50},
      {"limit=abc", 50},
      {"limit=1.5", 50},
      {"limit=10abc", 50},
      {"other=3", 50},
      {"limit=%31%32", 12},
      {"limit=99999999999999999999", 50},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.query = c.query;
    EXPECT_EQ(parseIntParam(req, "limit", 50), c.want) << c.query;
  }
}

// The second row wraps the sentinel and still expects the plain 404 text, while the third expects
// the error's own text to reach the client unchanged under a 502.
TEST(WriteStoreError, NotFoundAndOthers) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {routing::ErrNotFound, 404,
       R"({"error":{"type":"not_found_error","message":"policy not found","code":""}})"
       "\n"},
      {Error::Wrap("routing_rules get: ", routing::ErrNotFound), 404,
       R"({"error":{"type":"not_found_error","message":"policy not found","code":""}})"
       "\n"},
      {Error("routing_rules delete: connection refused"), 502,
       R"({"error":{"type":"api_error","message":"routing_rules delete: connection refused","code":"upstream_error"}})"
       "\n"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w;
    writeStoreError(w, c.err);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  }
}

TEST(WriteJSON, StatusTypeAndEscapes) {
  http::ResponseRecorder w;
  platform::json::Writer jw;
  jw.BeginObject().Field("name", "<a & b>").EndObject();
  writeJSON(w, 201, std::move(jw));
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"name\":\"\\u003ca \\u0026 b\\u003e\"}\n");
}

TEST(ReadJSONObject, BadBodies) {
  // Valid JSON that is not an object, such as "[]" or "7", is refused just like broken syntax.
  for (const char* body : {"", "{", "[]", "nul", "x {}", "7"}) {
    http::Request req;
    req.body = body;
    http::ResponseRecorder w;
    boost::json::object obj;
    EXPECT_FALSE(readJSONObject(w, req, &obj)) << body;
    EXPECT_EQ(w.code(), 400) << body;
    EXPECT_NE(w.body().find(R"("message":"invalid JSON: )"), std::string::npos) << w.body();
    EXPECT_NE(w.body().find(R"("code":"invalid_request")"), std::string::npos) << w.body();
  }
  // One JSON value is read: what follows it is left unread, and null is a
  // record with every field absent.
  struct Good {
    const char* body;
    size_t fields;
  };
  // The second row has one field, not two, because the object after the first is never read.
  for (const Good& g : {Good{R"({"name":"x","extra":1})", 2}, Good{R"({"name":"x"} {"y":2})", 1},
                        Good{"null", 0}, Good{" null x", 0}}) {
    http::Request req;
    req.body = g.body;
    http::ResponseRecorder w;
    boost::json::object obj;
    EXPECT_TRUE(readJSONObject(w, req, &obj)) << g.body;
    EXPECT_EQ(obj.size(), g.fields) << g.body;
    // A status of 0 shows that success writes nothing, which leaves the answer to the caller.
    EXPECT_EQ(w.status(), 0) << g.body;
  }
}

}  // namespace
}  // namespace ostrane::admin
