#include "internal/middleware/oidc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "internal/middleware/jwt.h"
#include "platform/base/quote.h"
#include "platform/json/decode.h"
#include "platform/log/log.h"

namespace ostrane::middleware {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace httpclient = platform::httpclient;
namespace pjson = platform::json;
using SysClock = std::chrono::system_clock;

// One key-set fetch in progress. Tasks that need it wait here instead of
// starting their own; they resume on their own executors when it completes.
class Fetch {
 public:
  // Resumes every waiter, now and later.
  void Complete() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) {
      w();
    }
  }

  template <class Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          // Keeps the waiter's io_context from running out of work meanwhile.
          auto ex = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [ex, h]() { asio::post(ex, [h]() { std::move (*h)(); }); };
          std::unique_lock lock(mu_);
          if (done_) {
            lock.unlock();
            resume();
            return;
          }
          waiters_.push_back(std::move(resume));
        },
        token);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

using TokenHash = std::array<unsigned char, 32>;

TokenHash HashToken(std::string_view token) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  TokenHash h{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), h.data(), &len, sha256, nullptr);
  return h;
}

// Verified tokens by hash: a fixed array of slots indexed by the hash, so it
// is bounded without any eviction bookkeeping; a newer token simply takes
// the slot of an older one. Each entry records the key-set generation it was
// verified under and only hits while that generation is current.
class TokenCache {
 public:
  explicit TokenCache(size_t size) : slots_(size) {}

  std::optional<UserClaims> Get(const TokenHash& h, SysClock::time_point now) const {
    std::shared_lock lock(mu_);
    const Slot& s = slots_[Index(h)];
    if (s.used && s.generation == generation_ && s.hash == h && now < s.until) {
      return s.claims;
    }
    return std::nullopt;
  }

  void Put(const TokenHash& h, SysClock::time_point until, const UserClaims& claims,
           uint64_t generation) {
    std::unique_lock lock(mu_);
    Slot& s = slots_[Index(h)];
    s.used = true;
    s.hash = h;
    s.until = until;
    s.claims = claims;
    s.generation = generation;
  }

  // Entries of older generations stop hitting.
  void SetGeneration(uint64_t generation) {
    std::unique_lock lock(mu_);
    generation_ = std::max(generation_, generation);
  }

 private:
  struct Slot {
    bool used = false;
    uint64_t generation = 0;
    TokenHash hash{};
    SysClock::time_point until;
    UserClaims claims;
  };

  size_t Index(const TokenHash& h) const {
    uint64_t v = 0;
    std::memcpy(&v, h.data(), sizeof(v));
    return static_cast<size_t>(v % slots_.size());
  }

  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;
  std::vector<Slot> slots_;
};

// Fetches `url` and returns the body of a 200 answer.
Task<Result<std::string>> GetDocument(const httpclient::Client& client, std::string url,
                                      Context& ctx) {
  httpclient::Request req;
  req.url = std::move(url);
  req.headers.Set("Accept", "application/json");
  Result<httpclient::Response> resp = co_await client.Do(req, ctx);
  if (!resp.ok()) {
    co_return resp.error();
  }
  if (resp->status != 200) {
    std::string text = std::to_string(resp->status) + " from " + req.url;
    co_return Error("unexpected status " + text);
  }
  co_return std::move(resp->body);
}

// The caller record from the token's payload; missing claims stay empty,
// claims of the wrong type fail.
Result<UserClaims> MapClaims(const bj::object& payload) {
  UserClaims c;
  OSTRANE_RETURN_IF_ERROR(pjson::GetString(payload, "sub", &c.UserID));
  OSTRANE_RETURN_IF_ERROR(pjson::GetString(payload, "email", &c.Email));
  OSTRANE_RETURN_IF_ERROR(pjson::GetString(payload, "tenant_id", &c.TenantID));
  OSTRANE_RETURN_IF_ERROR(pjson::GetString(payload, "department", &c.Department));
  const bj::object* realm = nullptr;
  OSTRANE_RETURN_IF_ERROR(pjson::GetObject(payload, "realm_access", &realm));
  if (realm != nullptr) {
    OSTRANE_RETURN_IF_ERROR(pjson::GetStrings(*realm, "roles", &c.Roles));
  }
  return c;
}

}  // namespace

struct OIDCVerifier::Impl {
  std::string issuer;
  std::string client_id;
  std::string jwks_uri;
  std::vector<jwt::Alg> algs;
  OIDCOptions options;
  std::shared_ptr<httpclient::Transport> transport;
  std::optional<httpclient::Client> client;
  std::unique_ptr<TokenCache> cache;
  std::atomic<uint64_t> cache_hits{0};

  // Guards the key set and the refetch bookkeeping below.
  mutable std::shared_mutex mu;
  std::shared_ptr<const jwt::KeySet> keys = std::make_shared<jwt::KeySet>();
  uint64_t generation = 0;  // bumped whenever `keys` is replaced
  // When the last refetches for unknown keys started, oldest first (the
  // fetch at start-up is not one of them). A few per interval: a rotation
  // is picked up at once, even right after a forged key ID caused a fetch,
  // while forged key IDs cannot hammer the identity provider.
  static constexpr size_t kRefetchesPerInterval = 3;
  std::deque<SysClock::time_point> refetches;
  std::shared_ptr<Fetch> inflight;

  SysClock::time_point Now() const { return options.now ? options.now() : SysClock::now(); }

  std::pair<std::shared_ptr<const jwt::KeySet>, uint64_t> Snapshot() const {
    std::shared_lock lock(mu);
    return {keys, generation};
  }

  // Fetches the key set and installs it; failures leave the old set.
  // Runs under its own Context: the fetch may serve several requests, so it
  // must not end when the request that started it goes away.
  Task<Error> FetchKeys() {
    Context fetch_ctx;
    Result<std::string> body = co_await GetDocument(*client, jwks_uri, fetch_ctx);
    Error err;
    std::shared_ptr<const jwt::KeySet> fresh;
    if (!body.ok()) {
      err = Error::Wrap("fetching keys: ", body.error());
    } else if (Result<jwt::KeySet> set = jwt::ParseJwks(*body); !set.ok()) {
      err = set.error();
    } else {
      fresh = std::make_shared<const jwt::KeySet>(std::move(set).value());
    }
    if (fresh) {
      uint64_t now_generation = 0;
      {
        std::unique_lock lock(mu);
        keys = std::move(fresh);
        now_generation = ++generation;
      }
      // Tokens accepted under the old keys are checked again.
      if (cache) {
        cache->SetGeneration(now_generation);
      }
    } else if (options.logger != nullptr) {
      options.logger->Warn("OIDC key set fetch failed", {platform::log::Err(err)});
    }
    co_return err;
  }

  // Called when no cached key fits a token seen with key-set `seen`. Either
  // joins a fetch in progress, starts one when the refetch interval allows,
  // or does nothing; afterwards the caller takes a new snapshot.
  Task<void> refresh(uint64_t seen) {
    std::shared_ptr<Fetch> fetch;
    bool mine = false;
    {
      std::unique_lock lock(mu);
      if (generation != seen) {
        co_return;  // replaced meanwhile
      }
      SysClock::time_point now = Now();
      if (inflight) {
        fetch = inflight;
      } else {
        // Refetches older than the interval, or later than now (a clock set
        // back must not block), no longer count.
        while (!refetches.empty() && (now < refetches.front() ||
                                      now - refetches.front() >= options.min_refresh_interval)) {
          refetches.pop_front();
        }
        if (refetches.size() >= kRefetchesPerInterval) {
          co_return;
        }
        fetch = inflight = std::make_shared<Fetch>();
        refetches.push_back(now);
        mine = true;
      }
    }
    if (!mine) {
      co_await fetch->AsyncWait(asio::use_awaitable);
      co_return;
    }
    // Waiters must be resumed whatever happens; a throwing fetch counts as
    // a failed one and the old key set stays.
    try {
      (void)co_await FetchKeys();
    } catch (...) {
    }
    {
      std::unique_lock lock(mu);
      inflight.reset();
    }
    fetch->Complete();
  }
};

namespace {

enum class KeyOutcome { kVerified, kNoKey, kBadSignature };

KeyOutcome CheckSignature(const jwt::KeySet& keys, const jwt::ParsedToken& t) {
  std::vector<const jwt::PublicKey*> candidates = keys.Candidates(t.kid, t.alg);
  if (candidates.empty()) {
    return KeyOutcome::kNoKey;
  }
  for (const jwt::PublicKey* k : candidates) {
    if (jwt::VerifySignature(t.alg, *k, t.signing_input, t.signature).ok()) {
      return KeyOutcome::kVerified;
    }
  }
  // Without a kid a rotated key looks like a bad signature; let it refetch.
  return t.kid.empty() ? KeyOutcome::kNoKey : KeyOutcome::kBadSignature;
}

Error VerificationFailed(const Error& cause) {
  return Error::Wrap("token verification failed: ", cause);
}

// Discovery and the first key-set fetch over `transport`.
Task<Result<std::shared_ptr<OIDCVerifier>>> NewVerifier(
    Context& ctx, std::string issuer, std::string client_id, OIDCOptions options,
    std::shared_ptr<httpclient::Transport> transport) {
  const std::string prefix = "creating OIDC provider for " + issuer + ": ";
  auto impl = std::make_shared<OIDCVerifier::Impl>();
  impl->transport = transport;
  impl->client.emplace(transport, options.fetch_timeout);

  std::string base = issuer;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  Result<std::string> body =
      co_await GetDocument(*impl->client, base + "/.well-known/openid-configuration", ctx);
  if (!body.ok()) {
    co_return Error::Wrap(prefix, body.error());
  }
  Result<bj::object> doc = pjson::ParseObject(*body);
  if (!doc.ok()) {
    co_return Error::Wrap(prefix + "decoding discovery document: ", doc.error());
  }
  std::string got_issuer;
  std::vector<std::string> alg_names;
  Error field_err = pjson::GetString(*doc, "issuer", &got_issuer);
  if (field_err.ok()) {
    field_err = pjson::GetString(*doc, "jwks_uri", &impl->jwks_uri);
  }
  if (field_err.ok()) {
    field_err = pjson::GetStrings(*doc, "id_token_signing_alg_values_supported", &alg_names);
  }
  if (!field_err.ok()) {
    co_return Error::Wrap(prefix + "decoding discovery document: ", field_err);
  }
  if (got_issuer != issuer) {
    co_return Error(prefix + "discovery document names issuer " + QuotedText(got_issuer) +
                    ", expected " + QuotedText(issuer));
  }
  if (impl->jwks_uri.empty()) {
    co_return Error(prefix + "discovery document has no jwks_uri");
  }
  // Only the asymmetric algorithms verified here; HS* and "none" drop out.
  for (const std::string& name : alg_names) {
    if (std::optional<jwt::Alg> a = jwt::AlgFromName(name)) {
      impl->algs.push_back(*a);
    }
  }
  if (impl->algs.empty()) {
    impl->algs.push_back(jwt::Alg::kRS256);
  }

  impl->issuer = std::move(issuer);
  impl->client_id = std::move(client_id);
  if (options.token_cache_size > 0) {
    impl->cache = std::make_unique<TokenCache>(options.token_cache_size);
  }
  impl->options = std::move(options);
  // A failure here is not fatal: the first token with an unknown key ID
  // fetches again.
  (void)co_await impl->FetchKeys();
  co_return std::make_shared<OIDCVerifier>(std::move(impl));
}

}  // namespace

OIDCVerifier::OIDCVerifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

OIDCVerifier::~OIDCVerifier() = default;

const std::string& OIDCVerifier::issuer() const { return impl_->issuer; }

uint64_t OIDCVerifier::cache_hits() const {
  return impl_->cache_hits.load(std::memory_order_relaxed);
}

Task<Result<std::shared_ptr<OIDCVerifier>>> NewOIDCVerifier(Context& ctx, std::string issuer,
                                                            std::string client_id,
                                                            OIDCOptions options) {
  auto transport = httpclient::Transport::Create(options.transport);
  co_return co_await NewVerifier(ctx, std::move(issuer), std::move(client_id), std::move(options),
                                 std::move(transport));
}

Result<std::shared_ptr<OIDCVerifier>> OIDCVerifier::Create(std::string issuer,
                                                           std::string client_id,
                                                           OIDCOptions options) {
  const std::string prefix = "creating OIDC provider for " + issuer + ": ";
  httpclient::TransportOptions transport_options = options.transport;
  std::optional<Result<std::shared_ptr<OIDCVerifier>>> out;
  {
    asio::io_context ioc;
    // Connections of this transport belong to `ioc`; it is dropped before
    // `ioc` goes, and the verifier gets a transport of its own for later.
    auto startup = httpclient::Transport::Create(transport_options);
    Context ctx;
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          out = co_await NewVerifier(ctx, issuer, client_id, options, startup);
        },
        [&](std::exception_ptr e) {
          if (e && !out) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              out.emplace(Error(prefix + ex.what()));
            } catch (...) {
              out.emplace(Error(prefix + "unknown failure"));
            }
          }
        });
    while (!out && ioc.run_one() > 0) {
    }
    if (out && out->ok()) {
      Impl& impl = *out->value()->impl_;
      impl.transport = httpclient::Transport::Create(transport_options);
      impl.client.emplace(impl.transport, impl.options.fetch_timeout);
    }
    startup.reset();
    ioc.restart();
    ioc.poll();
  }
  if (!out) {
    return Error(prefix + "discovery did not complete");
  }
  return std::move(*out);
}

Task<Result<UserClaims>> OIDCVerifier::Verify(Context& /*ctx*/, std::string token) {
  Impl& impl = *impl_;
  const SysClock::time_point now = impl.Now();
  TokenHash hash{};
  if (impl.cache) {
    hash = HashToken(token);
    if (std::optional<UserClaims> hit = impl.cache->Get(hash, now)) {
      impl.cache_hits.fetch_add(1, std::memory_order_relaxed);
      co_return std::move(*hit);
    }
  }

  Result<jwt::ParsedToken> parsed = jwt::ParseCompact(token);
  if (!parsed.ok()) {
    co_return VerificationFailed(parsed.error());
  }
  bool advertised = false;
  for (jwt::Alg a : impl.algs) {
    advertised = advertised || a == parsed->alg;
  }
  if (!advertised) {
    co_return VerificationFailed(Error("signing algorithm " +
                                       QuotedText(jwt::AlgName(parsed->alg)) +
                                       " is not advertised by the issuer"));
  }
  Result<bj::object> payload = pjson::ParseObject(parsed->payload);
  if (!payload.ok()) {
    co_return VerificationFailed(Error::Wrap("malformed token payload: ", payload.error()));
  }
  // Claims first: they are cheap, and a token for another issuer or client
  // must not cause a key-set fetch.
  jwt::ClaimRules rules;
  rules.issuer = impl.issuer;
  rules.audience = impl.client_id;
  rules.exp_leeway = impl.options.exp_leeway;
  rules.nbf_skew = impl.options.nbf_skew;
  Result<SysClock::time_point> until = jwt::CheckClaims(*payload, rules, now);
  if (!until.ok()) {
    co_return VerificationFailed(until.error());
  }

  std::pair<std::shared_ptr<const jwt::KeySet>, uint64_t> snapshot = impl.Snapshot();
  KeyOutcome outcome = CheckSignature(*snapshot.first, *parsed);
  if (outcome == KeyOutcome::kNoKey) {
    co_await impl.refresh(snapshot.second);
    snapshot = impl.Snapshot();
    outcome = CheckSignature(*snapshot.first, *parsed);
  }
  if (outcome == KeyOutcome::kNoKey) {
    co_return VerificationFailed(
        Error("no key of the issuer matches the token (kid " + QuotedText(parsed->kid) + ")"));
  }
  if (outcome == KeyOutcome::kBadSignature) {
    co_return VerificationFailed(Error("invalid signature"));
  }

  Result<UserClaims> claims = MapClaims(*payload);
  if (!claims.ok()) {
    co_return Error::Wrap("extracting token claims: ", claims.error());
  }
  if (impl.cache) {
    impl.cache->Put(hash, *until, *claims, snapshot.second);
  }
  co_return std::move(claims).value();
}

}  // namespace ostrane::middleware
