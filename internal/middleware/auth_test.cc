/*
 * Checks bearer-token extraction on its own and then the whole authentication middleware through a
 * recorded request. RunAuth drives the second part: it wraps a probe handler with Auth, serves one
 * request and returns an Outcome holding the response and whatever the probe saw. FakeVerifier
 * gives predictable accept and reject answers and logs the tokens it is given, so a test can also
 * tell when no verification happened. ExpectAuthError holds the checks shared by the refused
 * requests.
 */
#include "internal/middleware/auth.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/http/testing.h"

namespace ostrane::middleware {
namespace {

namespace http = platform::http;

TEST(ExtractBearerToken, Table) {
  struct Case {
    const char* header;  // nullptr = no Authorization header
    std::string want;
  };
  // The scheme matches in any letter case, but a space must follow it, and only that one space is
  // removed: a tab or no separator yields no token. "Bearer  abc" keeps its second space, giving "
  // abc".
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer a b", "a b"},  // only the first space splits
      {"Bearer  abc", " abc"},
      {"Token abc", ""},
      {"Basic dXNlcjpwYXNz", ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearerabc", ""},
      {"Bearer\tabc", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    http::Request req;
    // A null row leaves the field unset while "" sets it empty; both must produce an empty token.
    if (c.header != nullptr) {
      req.headers.Set("Authorization", c.header);
    }
    EXPECT_EQ(extractBearerToken(req), c.want) << (c.header ? c.header : "(none)");
  }
}

// Accepts only the token "good"; remembers what it was asked.
class FakeVerifier : public TokenVerifier {
 public:
  Task<Result<UserClaims>> Verify(Context&, std::string token) override {
    // Logged before the decision so that refused tokens show up in seen too.
    seen.push_back(token);
    if (token != "good") {
      // The word "kid" in this text is what AnswersTable searches for in the response body to
      // detect a leaked reason.
      co_return Error("signature of kid k1 invalid for token " + token);
    }
    UserClaims c;
    c.UserID = "u-1";
    c.TenantID = "t-1";
    c.Roles = {"user"};
    co_return c;
  }
  std::vector<std::string> seen;
};

struct Outcome {
  int status;
  std::string body;
  bool next_called;
  std::optional<UserClaims> claims;  // as the next handler saw them
  std::string request_id_header;
};

Outcome RunAuth(std::shared_ptr<TokenVerifier> verifier, const char* authorization) {
  Outcome out{};
  http::Handler next = [&out](http::Request& req, http::ResponseWriter& w) -> http::Task<void> {
    out.next_called = true;
    // Copied because the claims are reached through req's context, and req is local to RunAuth.
    if (const UserClaims* c = ClaimsFromContext(req.ctx)) {
      out.claims = *c;
    }
    http::WriteText(w, 200, "text/plain", "ok");
    co_return;
  };
  http::Handler h = Auth(std::move(verifier))(next);
  http::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  if (authorization != nullptr) {
    req.headers.Set("Authorization", authorization);
  }
  http::ResponseRecorder rec;
  // Set by an earlier middleware; the 401 answers must keep it.
  rec.header().Set("X-Request-Id", "req-1");
  http::Serve(h, req, rec);
  out.status = rec.code();
  out.body = rec.body();
  out.request_id_header = std::string(rec.header().Get("X-Request-Id"));
  return out;
}

void ExpectAuthError(const Outcome& o, std::string_view message) {
  EXPECT_EQ(o.status, 401);
  EXPECT_FALSE(o.next_called);
  EXPECT_EQ(o.request_id_header, "req-1");
  // parse throws on malformed input, so a body that is not JSON fails the test as well.
  auto body = boost::json::parse(o.body);
  const auto& err = body.at("error");
  EXPECT_EQ(err.at("type").as_string(), "authentication_error");
  EXPECT_EQ(err.at("code").as_string(), "invalid_api_key");
  EXPECT_EQ(err.at("message").as_string(), message);
}

TEST(AuthMiddleware, AnswersTable) {
  constexpr char kMissing[] = "missing Authorization header";
  constexpr char kInvalid[] = "invalid or expired token";
  struct Case {
    const char* header;
    const char* want_error;             // nullptr = passes with the claims of "good"
    std::vector<std::string> verified;  // tokens the verifier was given
  };
  // Rows that want the missing-header message have an empty verified list: without a token the
  // verifier must not be called. "Bearer a b" reaches it as "a b".
  const Case cases[] = {
      {"Bearer good", nullptr, {"good"}},
      {"bearer good", nullptr, {"good"}},
      {nullptr, kMissing, {}},
      {"", kMissing, {}},
      {"Token good", kMissing, {}},
      {"Bearer", kMissing, {}},
      {"Bearer ", kMissing, {}},
      {"Bearer a b", kInvalid, {"a b"}},
      {"Bearer expired", kInvalid, {"expired"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    // A new verifier per row keeps seen from carrying tokens over.
    auto verifier = std::make_shared<FakeVerifier>();
    Outcome o = RunAuth(verifier, c.header);
    EXPECT_EQ(verifier->seen, c.verified);
    if (c.want_error == nullptr) {
      EXPECT_EQ(o.status, 200);
      ASSERT_TRUE(o.claims.has_value());
      EXPECT_EQ(o.claims->UserID, "u-1");
      EXPECT_EQ(o.claims->TenantID, "t-1");
      continue;
    }
    ExpectAuthError(o, c.want_error);
    // The verifier's reason never reaches the client.
    EXPECT_EQ(o.body.find("kid"), std::string::npos);
  }
}

TEST(AuthMiddleware, DevelopmentIdentity) {
  auto dev = std::make_shared<MockVerifier>(DevelopmentClaims());
  Outcome o = RunAuth(dev, "Bearer anything-at-all");
  EXPECT_EQ(o.status, 200);
  ASSERT_TRUE(o.claims.has_value());
  EXPECT_EQ(o.claims->UserID, "dev-user");
  EXPECT_EQ(o.claims->TenantID, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(o.claims->Email, "dev@ostrane.local");
  EXPECT_EQ(o.claims->Roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(o.claims->Department, "");

  // A verifier that accepts any token does not make the header optional.
  ExpectAuthError(RunAuth(dev, nullptr), "missing Authorization header");

  auto failing = std::make_shared<MockVerifier>(DevelopmentClaims(), Error("no"));
  ExpectAuthError(RunAuth(failing, "Bearer x"), "invalid or expired token");
}

}  // namespace
}  // namespace ostrane::middleware
