// Fuzzes compact JWS parsing, signature dispatch and the claim checks. The
// input is the token. Keys are a fixed set (RSA, EC P-256/384/521), so every
// algorithm reaches its verifier with arbitrary signature bytes.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/middleware/jwt.h"
#include "platform/json/decode.h"

namespace {

namespace jwt = ostrane::middleware::jwt;

// One RSA key and three EC keys, each with its own kid. A token can name one of them or leave kid
// out, in which case the algorithm alone selects.
constexpr std::string_view kJwks =
    R"({"keys": [{"kty": "RSA", "kid": "rsa", "use": "sig", "n": "p7xJeaWxKbgRPaMhgNwwPEUh-tpDP5NZefX7uYyvjYi4ZAF-xdsRGot-cmLKRLzyqc7bZf8BreSHs0Y6l9rPxHu1nHM6SgxtG3q546luphPqWxLCbEkrpz46RICC6QYJMs5x2olqYCQQkM21BCiBkrrL7r3zunvND3A2pwoMH3OSaBNcRs9Wd-BY2875WvCBgCZEyG32-439xiRF9Rui_o2nMU7tvbFTKu-GHkmAMRQGTWqlDyHPjaxkJaI_tLsH4XVdBFkpxxa-tydcoerQIt1FDhcBiuWA8guiDfml9KMxT2rTs8ImVQvk3FVeJ-5QirW9ACmFg63aiizTRs7hiQ", "e": "AQAB"}, {"kty": "EC", "kid": "P-256", "use": "sig", "crv": "P-256", "x": "nA7eWfmn1KYvqtLOq6vczvutq0KRm2qe-4UQh6bfCHU", "y": "HGLN43ObBfkexarivip1lJVXl9eCh9EwOkeJ9cUi7B4"}, {"kty": "EC", "kid": "P-384", "use": "sig", "crv": "P-384", "x": "qdzwzyTOn82zM0DmOImz-URYqIRWfkLqMf-Lg_thPNafikNgXcm02FR3TvzcUJaC", "y": "VVxu0nHBfBigYUM5DMcgrDAftUXv0q8G8zh3pKBdEHKOPzN-o8C2dIa4ZBZndfVI"}, {"kty": "EC", "kid": "P-521", "use": "sig", "crv": "P-521", "x": "AEHvRc0aa9Xdyj2-M6jrJ3PqrThYwB3APSCvxX8eOnRmomyYA8wJnrx8J5knG5o-0ltFKe2-LONaMZL394ftoz3U", "y": "AN7LI4_gqKgX0dBaIQZwgwXUqu_BQQJlcZGVWvZJyUaybj7-2_-CjxnFbepEChldRM4kVK6d3dtO0xhTgTFLqIR3"}]})";

// Parsed on first use and then reused, so later inputs do not pay for parsing and the key pointers
// taken from the set stay valid between calls.
const jwt::KeySet& Keys() {
  static const jwt::KeySet keys = [] {
    auto ks = jwt::ParseJwks(kJwks);
    // ParseJwks skips entries it cannot read, so the count of 4 is needed to notice a lost key;
    // aborting stops a run that would miss a key type.
    if (!ks.ok() || ks->keys.size() != 4) {
      std::abort();
    }
    return std::move(ks).value();
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  ostrane::Result<jwt::ParsedToken> parsed = jwt::ParseCompact(token);
  if (!parsed.ok()) {
    return 0;
  }
  // An unknown kid or an unsuited algorithm gives an empty list, and the loop does nothing.
  for (const jwt::PublicKey* key : Keys().Candidates(parsed->kid, parsed->alg)) {
    (void)jwt::VerifySignature(parsed->alg, *key, parsed->signing_input, parsed->signature);
  }
  // Claims are checked whatever the signature result, since a fuzzer can hardly produce a valid
  // signature.
  auto claims = ostrane::platform::json::ParseObject(parsed->payload);
  if (claims.ok()) {
    // The clock passed below is fixed at 1700000000 so that each input's result is repeatable.
    jwt::ClaimRules rules{.issuer = "https://idp.test/realms/ostrane", .audience = "ostrane"};
    (void)jwt::CheckClaims(*claims, rules,
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  return 0;
}
