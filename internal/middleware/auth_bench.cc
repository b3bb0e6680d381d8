// Cost of one bearer-token verification: the bare signature check per
// algorithm, and the whole OIDCVerifier::Verify path (parse, claims,
// signature, claim mapping) with and without the verified-token cache.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/middleware/jwt_testing.h"
#include "internal/middleware/oidc.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace ostrane::middleware {
namespace {

namespace http = platform::http;
using jwt::Alg;
using jwt::testing::TestKey;

struct Keys {
  std::shared_ptr<TestKey> rsa = TestKey::RSA();
  std::shared_ptr<TestKey> ec = TestKey::EC("P-256");
};
// Built on first use and never destroyed, so the key set the server publishes and the tokens
// signed later come from the same key pair for the whole process.
const Keys& K() {
  static const Keys* keys = new Keys();
  return *keys;
}

void BM_VerifySignature(benchmark::State& state, Alg alg) {
  // RS256 and PS256 differ in signature scheme only and share the RSA key.
  const TestKey& key = alg == Alg::kES256 ? *K().ec : *K().rsa;
  // The key takes the route through a JWKS document to become a jwt::PublicKey. `pub` refers into
  // `jwks`, which therefore has to stay alive during the loop.
  auto jwks = jwt::ParseJwks(jwt::testing::Jwks({key.Jwk("k")}));
  const jwt::PublicKey& pub = *jwks->keys.at(0);
  const std::string input = "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsifQ.eyJzdWIiOiJ1In0";
  // Signing happens once, outside the timed loop, so only verification is measured.
  const std::string sig = key.Sign(alg, input);
  for (auto _ : state) {
    benchmark::DoNotOptimize(jwt::VerifySignature(alg, pub, input, sig));
  }
}
BENCHMARK_CAPTURE(BM_VerifySignature, RS256, Alg::kRS256);
BENCHMARK_CAPTURE(BM_VerifySignature, PS256, Alg::kPS256);
BENCHMARK_CAPTURE(BM_VerifySignature, ES256, Alg::kES256);

// Serves discovery and the key set on loopback for the whole run.
class BenchIdP {
 public:
  BenchIdP() {
    // The handlers read discovery_ and jwks_ when a request arrives, which is why they can be
    // registered while both strings are still empty.
    router_.Get("/realms/bench/.well-known/openid-configuration",
                [this](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
                  http::WriteText(w, 200, "application/json", discovery_);
                  co_return;
                });
    router_.Get("/realms/bench/certs",
                [this](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
                  http::WriteText(w, 200, "application/json", jwks_);
                  co_return;
                });
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.threads = 1;
    server_ = std::make_unique<http::Server>(opts, router_.Build());
    (void)server_->Listen();
    // The issuer contains the port, which is read after Listen. Both documents are built from here
    // on and before the thread starts Serve, so the handlers can read them without a lock.
    issuer_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/realms/bench";
    // jwks_uri becomes the issuer plus "/certs" and has to match the second route registered
    // above.
    discovery_ = R"({"issuer":")" + issuer_ + R"(","jwks_uri":")" + issuer_ +
                 R"(/certs","id_token_signing_alg_values_supported":["RS256","ES256"]})";
    jwks_ = jwt::testing::Jwks({K().rsa->Jwk("rsa1"), K().ec->Jwk("ec1")});
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown comes first because join waits for Serve to return on that thread. Destroying a
  // std::thread that is still joinable would terminate the program.
  ~BenchIdP() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    thread_.join();
  }
  const std::string& issuer() const { return issuer_; }

 private:
  http::Router router_;
  std::string issuer_;
  std::string discovery_;
  std::string jwks_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The verifier and token are taken by value and live in the coroutine frame. `state` is a
// reference, which holds because the caller blocks in ioc.run() while the loop runs.
http::Task<void> VerifyLoop(benchmark::State& state, std::shared_ptr<OIDCVerifier> v,
                            std::string token) {
  Context ctx;
  for (auto _ : state) {
    // Passing the token copies it on each iteration, so that copy is part of the measured time.
    Result<UserClaims> r = co_await v->Verify(ctx, token);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// The library may call this several times with growing iteration counts. Each call makes a new
// verifier, so cached variants start with an empty cache, while the key server is shared.
void BM_OIDCVerify(benchmark::State& state, Alg alg, size_t cache) {
  static BenchIdP* idp = new BenchIdP();
  boost::asio::io_context ioc;  // outlives the verifier, whose connections belong to it
  OIDCOptions opts;
  opts.token_cache_size = cache;
  auto v = OIDCVerifier::Create(idp->issuer(), "ostrane-gateway", opts);
  if (!v.ok()) {
    state.SkipWithError(v.error().message().c_str());
    return;
  }
  // The token expires an hour after it is made, so it stays valid while one run verifies it over
  // and over.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // iss repeats the server's issuer and aud includes the audience given to Create; a mismatch
  // would have the benchmark measure refusals instead of full verification.
  const std::string payload =
      R"({"iss":")" + idp->issuer() +
      R"(","aud":["ostrane-gateway","account"],"sub":"2f1c9a4e-7b1d-4c55-9a57-0d2f1e3b4c5d",)"
      R"("email":"ada@example.org","tenant_id":"00000000-0000-0000-0000-000000000001",)"
      R"("department":"finance","realm_access":{"roles":["manager","user"]},"exp":)" +
      std::to_string(now + 3600) + R"(,"iat":)" + std::to_string(now) + "}";
  // The key ids must be the ones BenchIdP publishes, "ec1" and "rsa1", for the verifier to find
  // the matching public key.
  const std::string token = alg == Alg::kES256 ? K().ec->Token(alg, "ec1", payload)
                                               : K().rsa->Token(alg, "rsa1", payload);
  // This only schedules the coroutine; the loop and its I/O run on this thread inside ioc.run().
  boost::asio::co_spawn(ioc, VerifyLoop(state, *v, token), boost::asio::detached);
  ioc.run();
  // Reported with the timings to show whether a run was really answered from the cache.
  state.counters["cache_hits"] = static_cast<double>((*v)->cache_hits());
}
// The last argument is the token cache size, 0 or 1024. Each run verifies a single token, so 1024
// entries never fill up and eviction plays no part in the cached figures.
BENCHMARK_CAPTURE(BM_OIDCVerify, RS256, Alg::kRS256, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OIDCVerify, ES256, Alg::kES256, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OIDCVerify, RS256_cached, Alg::kRS256, 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OIDCVerify, ES256_cached, Alg::kES256, 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrane::middleware
