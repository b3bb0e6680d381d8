#pragma once
// Signed JWTs (compact JWS) and JSON Web Keys on OpenSSL 3, without any
// network: base64url, token parsing, JWK import, signature and claim checks.
//
// Supported algorithms: RS256/384/512 (PKCS#1 v1.5), PS256/384/512 (PSS,
// MGF1 with the same hash, salt length = hash length) and ES256/384/512
// (P-256/P-384/P-521, signatures as raw R||S). "none" and the HMAC family
// are never accepted: a verifier holding only public keys must not let the
// token choose a shared-secret scheme.
//
// Thread-safety: functions are stateless; a PublicKey is immutable once built
// and may be used by any number of threads at once.

#include <openssl/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace ostrane::middleware::jwt {

enum class Alg { kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kES256, kES384, kES512 };

// nullopt for "none", HS256/384/512 and every name not listed above.
std::optional<Alg> AlgFromName(std::string_view name);
std::string_view AlgName(Alg alg);

// Unpadded base64url (RFC 7515 section 2). Rejects any character outside the
// URL-safe alphabet (padding included) and lengths no encoding can produce.
Result<std::string> Base64UrlDecode(std::string_view in);
std::string Base64UrlEncode(std::string_view in);

// A public signature key imported from a JWK.
class PublicKey {
 public:
  enum class Type { kRSA, kEC };

  // Imports one JWK object: kty "RSA" with n and e, or kty "EC" with crv
  // (P-256, P-384, P-521), x and y of the curve's full coordinate size. The
  // point must lie on the curve.
  static Result<std::shared_ptr<const PublicKey>> FromJwk(const boost::json::object& jwk);

  ~PublicKey();
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  const std::string& kid() const { return kid_; }
  Type type() const { return type_; }
  // True when a token signed with `alg` may be checked with this key: the
  // key type and (for EC) the curve fit the algorithm, and the JWK's own
  // "alg", when it names one, is that algorithm.
  bool Accepts(Alg alg) const;
  EVP_PKEY* pkey() const { return pkey_; }

 private:
  PublicKey(std::string kid, Type type, std::optional<Alg> ec_alg, std::string alg, EVP_PKEY* pkey);

  std::string kid_;
  Type type_;
  std::optional<Alg> curve_alg_;  // ES* algorithm matching the EC curve
  std::string alg_;               // the JWK's "alg", may be empty
  EVP_PKEY* pkey_;
};

// The signature keys of a JWK Set document.
struct KeySet {
  std::vector<std::shared_ptr<const PublicKey>> keys;

  // Candidate keys for a token: those with this kid when the token names
  // one, otherwise every key; in both cases only keys that Accept(alg).
  std::vector<const PublicKey*> Candidates(std::string_view kid, Alg alg) const;
};

// Parses {"keys":[...]}. Entries that are not signature keys ("use":"enc"),
// of a type this code does not verify with (oct, OKP) or malformed are
// skipped, so one odd key cannot disable the others. Fails only when the
// document itself is not a key set.
Result<KeySet> ParseJwks(std::string_view document);

// A compact JWS taken apart. The views point into the token given to
// ParseCompact, which must outlive this value.
struct ParsedToken {
  Alg alg;
  std::string kid;
  std::string_view signing_input;  // "header.payload" as received
  std::string payload;             // decoded payload bytes
  std::string signature;           // decoded signature bytes
};

// Exactly three dot-separated segments; the header must be a JSON object
// with a supported "alg" and no "crit" parameter (no extension is
// understood here). Key-locating header parameters (jku, jwk, x5u, x5c) are
// ignored: keys only ever come from the issuer's key set.
Result<ParsedToken> ParseCompact(std::string_view token);

// Checks `signature` over `signing_input`. REQUIRES: key.Accepts(alg).
Error VerifySignature(Alg alg, const PublicKey& key, std::string_view signing_input,
                      std::string_view signature);

// What the registered claims of a token must satisfy.
struct ClaimRules {
  std::string_view issuer;    // "iss" must equal it
  std::string_view audience;  // "aud" (string or array) must contain it
  // Grace after "exp" for clock skew; the token is accepted while
  // now < exp + exp_leeway.
  std::chrono::seconds exp_leeway{0};
  // How far in the future "nbf" may lie (clock skew between issuer and us).
  std::chrono::seconds nbf_skew{std::chrono::minutes(5)};
};

// Checks iss, aud, exp (required) and nbf (optional) at `now`. On success
// returns the instant until which the token stays acceptable (exp plus
// exp_leeway). NumericDate values may be fractional.
Result<std::chrono::system_clock::time_point> CheckClaims(
    const boost::json::object& claims, const ClaimRules& rules,
    std::chrono::system_clock::time_point now);

}  // namespace ostrane::middleware::jwt
