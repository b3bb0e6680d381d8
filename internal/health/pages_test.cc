/*
 * Exercises the built-in pages in process: each test registers them on a fresh router, sends
 * requests through it and inspects the recorded answer. The helper get builds the handler, serves
 * one request and copies out what the checks compare. Bodies are compared with files of the source
 * tree, so the tests need OSTRANE_SOURCE_DIR or a working directory at the repository root.
 */
#include "internal/health/pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/http/router.h"
#include "platform/http/testing.h"

namespace ostrane::health {
namespace {

// A file that cannot be opened gives an empty string, so a wrong root shows up as a body mismatch
// rather than a read error.
std::string ReadSource(const std::string& rel) {
  const char* root = std::getenv("OSTRANE_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Served {
  int code;
  std::string content_type;
  std::string policy;
  std::string body;
};

// The header values are copied into strings because the recorder holding them is local and ends
// with this call.
Served get(platform::http::Router& r, const std::string& method, const std::string& path) {
  platform::http::Handler h = r.Build();
  platform::http::Request req;
  req.method = method;
  req.path = path;
  platform::http::ResponseRecorder w;
  platform::http::Serve(h, req, w);
  return {w.code(), std::string(w.header().Get("Content-Type")),
          std::string(w.header().Get("Content-Security-Policy")), w.body()};
}

TEST(PagesTest, ServeTheirBytesWithTheirTypesAndPolicies) {
  struct Case {
    std::string path;
    std::string source;  // repository file served byte for byte; empty: not checked
    std::string content_type;
    std::string policy_part;  // expected inside the policy; empty: no policy set here
  };
  // The semicolon in "script-src 'self';" matters: it ends the directive there, so a policy going
  // on with 'unsafe-inline', as the landing page's does, would not match.
  const Case cases[] = {
      {"/", "internal/health/landing/index.html", "text/html; charset=utf-8",
       "script-src 'self' 'unsafe-inline'"},
      {"/docs", "internal/health/docs/index.html", "text/html; charset=utf-8",
       "script-src 'self';"},
      {"/docs/openapi.yaml", "docs/openapi.yaml", "application/yaml", ""},
      {"/docs/docs.js", "internal/health/docs/docs.js", "text/javascript; charset=utf-8",
       "script-src 'self';"},
      {"/docs/docs.css", "internal/health/docs/docs.css", "text/css; charset=utf-8",
       "script-src 'self';"},
      {"/docs/swagger-ui-bundle.js", "", "text/javascript; charset=utf-8", "script-src 'self';"},
      {"/docs/swagger-ui-standalone-preset.js", "", "text/javascript; charset=utf-8",
       "script-src 'self';"},
      {"/docs/swagger-ui.css", "", "text/css; charset=utf-8", "script-src 'self';"},
  };
  platform::http::Router r;
  RegisterPages(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Served s = get(r, "GET", c.path);
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.content_type, c.content_type);
    if (c.policy_part.empty()) {
      EXPECT_EQ(s.policy, "");
    } else {
      EXPECT_NE(s.policy.find(c.policy_part), std::string::npos) << s.policy;
    }
    if (!c.source.empty()) {
      EXPECT_EQ(s.body, ReadSource(c.source));
    } else {
      // With no file to compare, the size at least catches an empty or truncated asset.
      EXPECT_GT(s.body.size(), 1000u);
    }
  }
}

TEST(PagesTest, OnlyGetIsRouted) {
  platform::http::Router r;
  RegisterPages(r);
  for (const char* path : {"/", "/docs", "/docs/openapi.yaml"}) {
    // 405 rather than 404: the path is known, only the method is not.
    EXPECT_EQ(get(r, "POST", path).code, 405) << path;
  }
}

TEST(PagesTest, DocumentationPageLoadsNothingFromElsewhere) {
  platform::http::Router r;
  RegisterPages(r);
  const std::string page = get(r, "GET", "/docs").body;
  // The "http" prefix also catches https, and "//" catches URLs that borrow the page's scheme.
  for (const char* ref : {"src=\"http", "href=\"http", "src=\"//", "href=\"//"}) {
    EXPECT_EQ(page.find(ref), std::string::npos) << "external reference in the docs page: " << ref;
  }
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "inline script is refused by the policy";
  // Guards the checks above, which an empty page would pass too.
  EXPECT_NE(page.find("src=\"/docs/swagger-ui-bundle.js\""), std::string::npos);
}

}  // namespace
}  // namespace ostrane::health
