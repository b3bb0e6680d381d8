/*
 * Exercises the verifier end to end against an HTTP identity provider running inside the test
 * process. TestIdP serves a discovery document and a key set that a test can swap at run time, and
 * counts key-set requests, which is how the tests observe refetching and sharing. OIDCTest joins
 * that provider to a hand-driven clock, so expiry and refetch intervals are crossed by calling
 * Advance instead of sleeping. Creating a verifier already costs one key-set request, so expected
 * counts start from 1. A test that changes the discovery document must do so before creating its
 * verifier, because the document is read only then; key-set changes are seen at the next refetch.
 */
#include "internal/middleware/oidc.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "internal/middleware/jwt_testing.h"
#include "internal/middleware/oidc_testing.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::middleware {
namespace {

namespace http = platform::http;
using jwt::Alg;
using jwt::Base64UrlEncode;
using jwt::testing::Jwks;
using jwt::testing::TestKey;
using std::chrono::seconds;
using SysClock = std::chrono::system_clock;

// Start of the test clock in seconds since the epoch. Token times are written relative to it, so
// results do not depend on the real date.
constexpr int64_t kT0 = 1'700'000'000;
constexpr char kClient[] = "ostrane-gateway";

// Key material for the whole test binary. TestIdP publishes rsa and ec at first; rsa_other stays
// unpublished until a test rotates to it, and until then its signatures must be refused.
struct Keys {
  std::shared_ptr<TestKey> rsa = TestKey::RSA();
  std::shared_ptr<TestKey> rsa_other = TestKey::RSA();
  std::shared_ptr<TestKey> ec = TestKey::EC("P-256");
};
// Builds the keys once, on first use, and shares them between tests. The object is deliberately
// not deleted, so no destructor runs at exit while something might still refer to it.
const Keys& K() {
  static const Keys* keys = new Keys();
  return *keys;
}

// A Keycloak-shaped identity provider on loopback: discovery and key set of
// realm "test", both replaceable while it runs, and a count of key-set hits.
class TestIdP {
 public:
  // The order of steps matters: the issuer URL needs the port, which is read after Listen(), the
  // documents embed the issuer URL, and serving starts only once both documents are in place.
  TestIdP() {
    auto router = std::make_unique<http::Router>();
    router->Get("/realms/test/.well-known/openid-configuration",
                [this](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
                  // Server threads read the document while the test thread may be replacing it.
                  // The handler does not suspend while it holds the lock.
                  std::lock_guard lock(mu_);
                  http::WriteText(w, discovery_status_, "application/json", discovery_);
                  co_return;
                });
    router->Get("/realms/test/protocol/openid-connect/certs",
                [this](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
                  // Counted before the answer is written and whatever its status, so a failed
                  // fetch counts too and the number is up to date once the verifier has its
                  // response.
                  jwks_fetches_.fetch_add(1);
                  std::lock_guard lock(mu_);
                  http::WriteText(w, jwks_status_, "application/json", jwks_);
                  co_return;
                });
    router_ = std::move(router);
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.threads = 2;
    server_ = std::make_unique<http::Server>(opts, router_->Build());
    Error err = server_->Listen();
    if (!err.ok()) {
      // Returning here leaves thread_ unstarted, which is why the destructor asks joinable()
      // first.
      ADD_FAILURE() << err.message();
      return;
    }
    issuer_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/realms/test";
    // HS256 is advertised on purpose: the verifier must drop it from the list, and the HMAC case
    // in TokenTable must still be refused.
    SetDiscovery(R"(["RS256","ES256","HS256"])");
    SetJwks(Jwks({K().rsa->Jwk("rsa1"), K().ec->Jwk("ec1")}));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }

  ~TestIdP() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + seconds(2));
    // The thread has to be joined before the members go: it uses server_, and destroying a
    // joinable std::thread terminates the program.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Discovery for this issuer, advertising `algs` (JSON text, or empty for
  // no alg list).
  void SetDiscovery(std::string_view algs, std::string issuer = "") {
    // The object is left open here and closed in the last line, so the algorithm member can be
    // appended in between. The algs text is inserted as it stands and must itself be valid JSON,
    // such as ["ES256"].
    std::string doc = R"({"issuer":")" + (issuer.empty() ? issuer_ : issuer) + R"(","jwks_uri":")" +
                      issuer_ + R"(/protocol/openid-connect/certs")";
    if (!algs.empty()) {
      doc += R"(,"id_token_signing_alg_values_supported":)" + std::string(algs);
    }
    SetDiscoveryDocument(doc + "}");
  }
  void SetDiscoveryDocument(std::string doc, int status = 200) {
    // Body and status change under one lock, so a request cannot see the new body with the old
    // status.
    std::lock_guard lock(mu_);
    discovery_ = std::move(doc);
    discovery_status_ = status;
  }
  void SetJwks(std::string doc, int status = 200) {
    std::lock_guard lock(mu_);
    jwks_ = std::move(doc);
    jwks_status_ = status;
  }

  const std::string& issuer() const { return issuer_; }
  int jwks_fetches() const { return jwks_fetches_.load(); }

 private:
  std::mutex mu_;
  std::string discovery_;
  int discovery_status_ = 200;
  std::string jwks_;
  int jwks_status_ = 200;
  std::atomic<int> jwks_fetches_{0};
  std::string issuer_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

using oidc_testing::VerifyOn;

// Each test gets a fresh provider, so fetch counts do not carry over. Verifiers made here read the
// fixture's clock through a captured this and must not be used after the fixture is gone.
class OIDCTest : public ::testing::Test {
 protected:
  std::shared_ptr<OIDCVerifier> MakeVerifier(OIDCOptions opts = {}) {
    // Replaces whatever clock the caller put in the options. The value is atomic because the
    // concurrent test reads it from several threads.
    opts.now = [this] { return SysClock::time_point(seconds(now_.load())); };
    auto v = OIDCVerifier::Create(idp_.issuer(), kClient, std::move(opts));
    EXPECT_TRUE(v.ok()) << v.error().message();
    // Callers must check for null, since the EXPECT above records a failure without ending the
    // test.
    return v.ok() ? v.value() : nullptr;
  }

  // A payload valid at kT0 for this issuer and client, with `extra` members.
  std::string Payload(std::string_view extra = "") const {
    // The extra text is raw JSON members without a leading comma, for example "email":7. The token
    // expires 300 seconds after kT0, so a test that advances further gets it refused.
    std::string p = R"({"iss":")" + idp_.issuer() + R"(","aud":")" + kClient +
                    R"(","sub":"u-1","exp":)" + std::to_string(kT0 + 300);
    if (!extra.empty()) {
      p += ",";
      p += extra;
    }
    return p + "}";
  }

  // Moves only the verifier's clock; no real time passes.
  void Advance(int64_t s) { now_ += s; }

  Result<UserClaims> VerifySync(const std::shared_ptr<OIDCVerifier>& v, std::string token) {
    return VerifyOn(ioc_, v, std::move(token));
  }

  boost::asio::io_context ioc_;
  TestIdP idp_;
  std::atomic<int64_t> now_{kT0};
};

TEST_F(OIDCTest, AcceptsValidTokensAndMapsClaims) {
  auto v = MakeVerifier();
  ASSERT_NE(v, nullptr);
  // Both tokens carry the same claims, so the RSA and the EC path must give the same record. The
  // preferred_username member has no field in UserClaims and must be ignored without an error.
  const std::string claims =
      Payload(R"("email":"ada@example.org","tenant_id":"t-42","department":"finance",)"
              R"("realm_access":{"roles":["manager","user"]},"preferred_username":"ada")");
  for (const std::string& token :
       {K().rsa->Token(Alg::kRS256, "rsa1", claims), K().ec->Token(Alg::kES256, "ec1", claims)}) {
    auto got = VerifySync(v, token);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->UserID, "u-1");
    EXPECT_EQ(got->Email, "ada@example.org");
    EXPECT_EQ(got->TenantID, "t-42");
    EXPECT_EQ(got->Department, "finance");
    EXPECT_EQ(got->Roles, (std::vector<std::string>{"manager", "user"}));
  }
}

// Builds a token whose HMAC secret is the PEM text of the public key, something anyone can obtain.
// It would pass if a verifier let the token's own alg header decide how the key is used.
std::string HmacToken(std::string_view kid, std::string_view payload) {
  // The classic confusion attack: HMAC keyed with the issuer's public key.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, K().rsa->pkey());
  char* pem = nullptr;
  // The pointer refers to memory owned by the BIO, so the BIO may be freed only after the MAC has
  // been computed.
  long pem_len = BIO_get_mem_data(bio, &pem);
  std::string input = Base64UrlEncode(R"({"alg":"HS256","kid":")" + std::string(kid) + R"("})") +
                      "." + Base64UrlEncode(payload);
  unsigned char mac[32];
  size_t mac_len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, pem, static_cast<size_t>(pem_len),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof(mac),
            &mac_len);
  BIO_free(bio);
  return input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), mac_len));
}

// Runs many tokens through one verifier without a cache, so each goes through the full check. The
// expected prefix tells the stages apart: kClaims cases are correctly signed and valid, and fail
// only when the claims are mapped.
TEST_F(OIDCTest, TokenTable) {
  auto v = MakeVerifier();
  ASSERT_NE(v, nullptr);
  const auto& rsa = *K().rsa;
  const auto& ec = *K().ec;
  const std::string ok = Payload();
  // A valid token that the altered cases cut apart: header and signature are kept while the
  // payload, one character or the segment count changes.
  const std::string good = rsa.Token(Alg::kRS256, "rsa1", ok);
  const std::string iss = R"("iss":")" + idp_.issuer() + R"(")";
  const std::string aud = R"("aud":")" + std::string(kClient) + R"(")";
  const std::string exp = R"("exp":)" + std::to_string(kT0 + 300);
  constexpr char kVerify[] = "token verification failed: ";
  constexpr char kClaims[] = "extracting token claims: ";
  struct Case {
    const char* name;
    std::string token;
    const char* want_prefix;  // nullptr = accepted
  };
  // The time cases sit on both sides of the default limits. With nbf_skew at 300 seconds, 240
  // ahead passes and 360 ahead fails; with exp_leeway at 0, one second past expiry is enough to
  // fail.
  const Case cases[] = {
      {"no kid: tried against keys of the type", rsa.Token(Alg::kRS256, "", ok), nullptr},
      {"aud array with the client",
       rsa.Token(Alg::kRS256, "rsa1",
                 "{" + iss + R"(,"aud":["account",")" + kClient + R"("],)" + exp + "}"),
       nullptr},
      {"nbf 4 minutes ahead",
       rsa.Token(Alg::kRS256, "rsa1", Payload(R"("nbf":)" + std::to_string(kT0 + 240))), nullptr},
      {"no tenant, realm_access without roles",
       rsa.Token(Alg::kRS256, "rsa1", Payload(R"("realm_access":{})")), nullptr},
      {"claims of value null",
       rsa.Token(Alg::kRS256, "rsa1", Payload(R"("email":null,"realm_access":null)")), nullptr},

      {"other issuer",
       rsa.Token(Alg::kRS256, "rsa1",
                 R"({"iss":"http://127.0.0.1/realms/other",)" + aud + "," + exp + "}"),
       kVerify},
      {"other audience",
       rsa.Token(Alg::kRS256, "rsa1", "{" + iss + R"(,"aud":"someone-else",)" + exp + "}"),
       kVerify},
      {"expired",
       rsa.Token(Alg::kRS256, "rsa1",
                 "{" + iss + "," + aud + R"(,"exp":)" + std::to_string(kT0 - 1) + "}"),
       kVerify},
      {"no exp", rsa.Token(Alg::kRS256, "rsa1", "{" + iss + "," + aud + "}"), kVerify},
      {"nbf 6 minutes ahead",
       rsa.Token(Alg::kRS256, "rsa1", Payload(R"("nbf":)" + std::to_string(kT0 + 360))), kVerify},
      {"signed by another key", K().rsa_other->Token(Alg::kRS256, "rsa1", ok), kVerify},
      {"ES256 naming the RSA key", ec.Token(Alg::kES256, "rsa1", ok), kVerify},
      {"algorithm not advertised", rsa.Token(Alg::kPS256, "rsa1", ok), kVerify},
      {"alg none",
       Base64UrlEncode(R"({"alg":"none","kid":"rsa1"})") + "." + Base64UrlEncode(ok) + ".",
       kVerify},
      {"HS256 keyed with the public key", HmacToken("rsa1", ok), kVerify},
      {"payload altered",
       good.substr(0, good.find('.') + 1) +
           Base64UrlEncode(Payload(R"("realm_access":{"roles":["admin"]})")) +
           good.substr(good.rfind('.')),
       kVerify},
      {"payload not JSON", rsa.Token(Alg::kRS256, "rsa1", "not json"), kVerify},
      {"malformed base64", good.substr(0, 10) + "*" + good.substr(11), kVerify},
      {"too many segments", good + ".e30", kVerify},
      {"two words", "a b", kVerify},
      {"empty", "", kVerify},

      {"realm_access not an object",
       rsa.Token(Alg::kRS256, "rsa1", Payload(R"("realm_access":["admin"])")), kClaims},
      {"roles not strings",
       rsa.Token(Alg::kRS256, "rsa1", Payload(R"("realm_access":{"roles":[1]})")), kClaims},
      {"email a number", rsa.Token(Alg::kRS256, "rsa1", Payload(R"("email":7)")), kClaims},
  };
  for (const Case& c : cases) {
    auto got = VerifySync(v, c.token);
    if (c.want_prefix == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      continue;
    }
    // Stops the test, because the next check reads error(), which only a failed result has.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << got.error().message();
  }
  // None of the bad tokens above names an unknown key except by kid "rsa1"
  // with the wrong key type, which fetches the key set once more.
  EXPECT_EQ(idp_.jwks_fetches(), 2);
}

// Clock trace in seconds after kT0: the rotated key is fetched at 1, forged-1 at 6 and forged-2 at
// 11. That uses up the three refetches, so forged-3 at 16 and forged-4 at 21 cause none. With the
// start-up fetch, which is not charged to the budget, the count is 4.
TEST_F(OIDCTest, RefetchesKeysForUnknownKidsAFewTimesPerInterval) {
  auto v = MakeVerifier();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(idp_.jwks_fetches(), 1);
  const std::string rotated = K().rsa_other->Token(Alg::kRS256, "rsa2", Payload());

  // The provider rotates; right after start-up the unknown kid causes one
  // fetch, which finds the key.
  idp_.SetJwks(Jwks({K().rsa->Jwk("rsa1"), K().rsa_other->Jwk("rsa2")}));
  Advance(1);
  auto got = VerifySync(v, rotated);
  EXPECT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(idp_.jwks_fetches(), 2);
  // No token cache is configured here, so this second pass checks the signature again with the key
  // now held in memory.
  EXPECT_TRUE(VerifySync(v, rotated).ok());
  EXPECT_EQ(idp_.jwks_fetches(), 2) << "known keys need no fetch";

  // Forged kids: two more fetches within the interval, then none.
  for (const char* kid : {"forged-1", "forged-2", "forged-3", "forged-4"}) {
    Advance(5);
    // The signature is made with a published key and would verify; the unknown kid alone gets the
    // token refused.
    EXPECT_FALSE(VerifySync(v, K().rsa->Token(Alg::kRS256, kid, Payload())).ok());
  }
  EXPECT_EQ(idp_.jwks_fetches(), 4);
  // A rotation while the budget is spent is picked up once the first of the
  // three fetches leaves the interval.
  const std::string third = K().ec->Token(Alg::kES256, "ec3", Payload());
  idp_.SetJwks(Jwks({K().rsa->Jwk("rsa1"), K().ec->Jwk("ec3")}));
  EXPECT_FALSE(VerifySync(v, third).ok());
  EXPECT_EQ(idp_.jwks_fetches(), 4);
  // The clock is now at 31, so the refetch of second 1 is exactly 30 old and drops out. Those of 6
  // and 11 still count, leaving room for one more.
  Advance(10);
  got = VerifySync(v, third);
  EXPECT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(idp_.jwks_fetches(), 5);
}

// Takes the verifier and token by value, so the coroutine frame owns them however long the task is
// suspended. The counter is only pointed to and must outlive the task.
http::Task<void> VerifyCounting(std::shared_ptr<OIDCVerifier> v, std::string token,
                                std::atomic<int>* accepted) {
  Context ctx;
  Result<UserClaims> r = co_await v->Verify(ctx, std::move(token));
  if (r.ok()) {
    accepted->fetch_add(1);
  }
}

// Forty tasks on four threads all meet a key the verifier does not hold yet.
TEST_F(OIDCTest, ConcurrentUnknownKidsShareOneFetch) {
  auto v = MakeVerifier();
  ASSERT_NE(v, nullptr);
  idp_.SetJwks(Jwks({K().rsa->Jwk("rsa1"), K().ec->Jwk("ec2")}));
  Advance(60);
  const std::string token = K().ec->Token(Alg::kES256, "ec2", Payload());

  constexpr int kTasks = 40;
  std::atomic<int> accepted{0};
  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(ioc_, VerifyCounting(v, token, &accepted), boost::asio::detached);
  }
  // Clears a stopped state left by an earlier run, in which run() would return at once. It must
  // come before the threads start.
  ioc_.restart();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // run() returns when no work is left. Tasks waiting for another's fetch still count as work,
    // so joining the threads means all of them have finished.
    threads.emplace_back([this] { ioc_.run(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Every task waited for the one fetch instead of being refused.
  EXPECT_EQ(accepted.load(), kTasks);
  // One fetch at start-up and one shared. A task that arrives after the new set is installed finds
  // the generation changed, or already sees the new key, and starts no fetch.
  EXPECT_EQ(idp_.jwks_fetches(), 2);
}

// A failed first key-set fetch must not fail creation: the verifier starts with an empty key set,
// and tokens trigger the later attempts.
TEST_F(OIDCTest, StartsWhenTheKeySetIsUnavailable) {
  idp_.SetJwks("oops", 500);
  // The verifier keeps a plain pointer to the logger, so sink and logger are declared before it
  // and destroyed after it.
  platform::log::CapturingSink sink;
  platform::log::Logger logger(platform::log::Level::kInfo, platform::log::Format::kJSON,
                               sink.sink());
  OIDCOptions opts;
  opts.logger = &logger;
  auto v = MakeVerifier(opts);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(sink.Contains("OIDC key set fetch failed"));
  const std::string token = K().rsa->Token(Alg::kRS256, "rsa1", Payload());
  // The empty key set makes this token trigger a refetch, which meets the 500 answer again.
  EXPECT_FALSE(VerifySync(v, token).ok());

  idp_.SetJwks(Jwks({K().rsa->Jwk("rsa1")}));
  // By now the failed attempt has left the 30-second interval, and the token still has 269 seconds
  // to live.
  Advance(31);
  auto got = VerifySync(v, token);
  EXPECT_TRUE(got.ok()) << got.error().message();
}

// Published keys stay the same throughout, so only the advertised list decides the outcome. RS256
// and PS256 tokens even use the same key and kid.
TEST_F(OIDCTest, AlgorithmsComeFromDiscovery) {
  struct Case {
    const char* name;
    std::string algs;  // discovery member, empty = absent
    bool rs256;
    bool es256;
    bool ps256;
  };
  const Case cases[] = {
      {"absent", "", true, false, false},
      {"empty", "[]", true, false, false},
      {"only HMAC", R"(["HS256","HS512"])", true, false, false},
      {"ES256 only", R"(["ES256"])", false, true, false},
      {"Keycloak's list",
       R"(["PS384","RS384","EdDSA","ES384","HS256","HS512","ES256","RS256","HS384","ES512","PS256","PS512","RS512"])",
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.SetDiscovery(c.algs);
    // The list is read once at creation, so each case needs its own verifier.
    auto v = MakeVerifier();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(VerifySync(v, K().rsa->Token(Alg::kRS256, "rsa1", Payload())).ok(), c.rs256);
    EXPECT_EQ(VerifySync(v, K().ec->Token(Alg::kES256, "ec1", Payload())).ok(), c.es256);
    EXPECT_EQ(VerifySync(v, K().rsa->Token(Alg::kPS256, "rsa1", Payload())).ok(), c.ps256);
  }
}

// Discovery problems must fail creation with a message that names the issuer and the cause. In the
// mismatch case the issuer differs only by a trailing slash: slashes are trimmed for the request
// URL but not for the comparison. A missing issuer reads as empty and so ends as a mismatch too.
// The 404 case has a valid JSON body, to show that the status is checked before the body is
// parsed.
TEST_F(OIDCTest, DiscoveryFailures) {
  struct Case {
    const char* name;
    std::string doc;
    int status;
    const char* want;  // part of the error text
  };
  const std::string certs = idp_.issuer() + "/protocol/openid-connect/certs";
  const Case cases[] = {
      {"issuer mismatch", R"({"issuer":")" + idp_.issuer() + R"(/","jwks_uri":")" + certs + R"("})",
       200, "names issuer"},
      {"issuer missing", R"({"jwks_uri":")" + certs + R"("})", 200, "names issuer"},
      {"no jwks_uri", R"({"issuer":")" + idp_.issuer() + R"("})", 200, "jwks_uri"},
      {"not JSON", "<html>", 200, "decoding discovery document"},
      {"algs not strings",
       R"({"issuer":")" + idp_.issuer() + R"(","jwks_uri":")" + certs +
           R"(","id_token_signing_alg_values_supported":[1]})",
       200, "decoding discovery document"},
      {"not found", "{}", 404, "404"},
  };
  for (const Case& c : cases) {
    idp_.SetDiscoveryDocument(c.doc, c.status);
    // MakeVerifier is not used, since it reports a failed creation as a test failure.
    auto v = OIDCVerifier::Create(idp_.issuer(), kClient);
    ASSERT_FALSE(v.ok()) << c.name;
    const std::string& msg = v.error().message();
    EXPECT_EQ(msg.rfind("creating OIDC provider for " + idp_.issuer() + ": ", 0), 0u)
        << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(OIDCDiscovery, UnreachableProviderFails) {
  // A port nothing listens on: bind one, then close it.
  std::string issuer;
  {
    // Leaving this block destroys the server and releases its port; the URL outlives it because
    // issuer is declared outside.
    auto router = std::make_unique<http::Router>();
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    http::Server s(opts, router->Build());
    ASSERT_TRUE(s.Listen().ok());
    issuer = "http://127.0.0.1:" + std::to_string(s.port()) + "/realms/gone";
  }
  OIDCOptions opts;
  // Bounds the request if the connection attempt hangs instead of being refused.
  opts.fetch_timeout = std::chrono::seconds(2);
  auto v = OIDCVerifier::Create(issuer, kClient, opts);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message().rfind("creating OIDC provider for " + issuer + ": ", 0), 0u)
      << v.error().message();
}

// A cached token may be accepted only while it has not expired and the key set it was checked
// under is current. The cache_hits counter shows whether an answer came from the cache or from a
// full check.
TEST_F(OIDCTest, TokenCacheNeverOutlivesExpiryOrKeys) {
  OIDCOptions opts;
  opts.token_cache_size = 64;
  auto v = MakeVerifier(opts);
  ASSERT_NE(v, nullptr);
  const std::string token = K().rsa->Token(Alg::kRS256, "rsa1", Payload(R"("tenant_id":"t1")"));
  ASSERT_TRUE(VerifySync(v, token).ok());
  auto again = VerifySync(v, token);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->TenantID, "t1");
  EXPECT_EQ(v->cache_hits(), 1u);

  // Past exp the cached entry is not used.
  Advance(300);
  // The clock stands exactly at exp, so the boundary itself already counts as expired, for the
  // cache and for the full check.
  EXPECT_FALSE(VerifySync(v, token).ok());
  EXPECT_EQ(v->cache_hits(), 1u);

  // A key the provider withdrew stops counting for cached tokens too.
  now_ = kT0;
  // Turning the clock back makes the old entry valid again: the refused attempt did not overwrite
  // its slot, so this is a hit.
  ASSERT_TRUE(VerifySync(v, token).ok());
  EXPECT_EQ(v->cache_hits(), 2u);
  idp_.SetJwks(Jwks({K().rsa_other->Jwk("rsa2")}));
  Advance(40);
  // The unknown kid rsa2 causes a refetch, which installs a new key set and raises the generation
  // from 1 to 2.
  ASSERT_TRUE(VerifySync(v, K().rsa_other->Token(Alg::kRS256, "rsa2", Payload())).ok());
  // Checked before the next call, because the old token's kid is now unknown and causes a fetch of
  // its own.
  EXPECT_EQ(idp_.jwks_fetches(), 2);
  // The entry still carries generation 1 and misses. The full check then finds no rsa1 key, even
  // after refetching.
  EXPECT_FALSE(VerifySync(v, token).ok());
  EXPECT_EQ(v->cache_hits(), 2u);
}

}  // namespace
}  // namespace ostrane::middleware
