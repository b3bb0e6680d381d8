#pragma once
// OpenID Connect ID-token verification against one issuer: discovery, the
// issuer's published key set (cached, refetched when a token names an
// unknown key) and the standard checks on signature, iss, aud, exp and nbf.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/middleware/auth.h"
#include "platform/httpclient/client.h"

namespace ostrane::platform::log {
class Logger;
}

namespace ostrane::middleware {

struct OIDCOptions {
  // Grace after "exp" for clock skew. None by default: an expired token is
  // refused at once.
  std::chrono::seconds exp_leeway{0};
  // How far in the future "nbf" may lie.
  std::chrono::seconds nbf_skew{std::chrono::minutes(5)};
  // A token naming an unknown key fetches the key set again, at most three
  // times per this interval however many tokens do, so forged key IDs
  // cannot hammer the identity provider.
  std::chrono::seconds min_refresh_interval{30};
  // Overall limit of one discovery or key-set request.
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(10)};
  // Settings of the connections to the identity provider (trust anchors for
  // tests in ca_file).
  platform::httpclient::TransportOptions transport;
  // Wall clock for the claim checks and the refetch interval; the system
  // clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Entries of the verified-token cache (keyed by the token's SHA-256, never
  // used past the token's expiry, emptied when the key set changes); 0 turns
  // the cache off.
  size_t token_cache_size = 0;
  // Receives a warning when a key-set fetch fails; may be null.
  platform::log::Logger* logger = nullptr;
};

// Verifies ID tokens of one issuer for one client ID (the expected audience).
//
// Thread-safety: shared by all request tasks. The key set and the token
// cache sit behind their own read-write locks, which are never held across a
// network call; concurrent refetches are coalesced into one.
class OIDCVerifier : public TokenVerifier {
 public:
  // Blocking form for start-up, before any server runs: discovery and the
  // first key-set fetch run on a private io_context.
  static Result<std::shared_ptr<OIDCVerifier>> Create(std::string issuer, std::string client_id,
                                                      OIDCOptions options = {});

  ~OIDCVerifier() override;

  // Errors: "token verification failed: %w" (format, algorithm, signature,
  // iss, aud, exp, nbf) and "extracting token claims: %w" (claims of the
  // wrong type, e.g. realm_access not an object).
  Task<Result<UserClaims>> Verify(Context& ctx, std::string token) override;

  const std::string& issuer() const;
  // Requests answered from the verified-token cache (for measurements).
  uint64_t cache_hits() const;

  struct Impl;
  explicit OIDCVerifier(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Discovery at `issuer` + "/.well-known/openid-configuration": the document's
// issuer must equal `issuer` exactly; its jwks_uri and its
// id_token_signing_alg_values_supported (RS256 when absent or when none is
// supported here) configure the verifier. The key set is fetched once now;
// if that fails, the first token fetches it. Runs on the caller's executor,
// which must outlive the verifier (use Create() before the server runs).
// Error: "creating OIDC provider for %s: %w".
Task<Result<std::shared_ptr<OIDCVerifier>>> NewOIDCVerifier(Context& ctx, std::string issuer,
                                                            std::string client_id,
                                                            OIDCOptions options = {});

}  // namespace ostrane::middleware
