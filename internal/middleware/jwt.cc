/*
 * Turns a JSON key set into OpenSSL public keys and checks compact tokens against them. ParseJwks
 * builds the keys through PublicKey::FromJwk; ParseCompact splits and decodes a token without
 * checking its signature; Candidates picks the keys that fit its kid and algorithm;
 * VerifySignature tests one key; CheckClaims tests issuer, audience and time. These steps are
 * separate, so a caller must run them in that order and rely on the claims only after a signature
 * matched. Failures travel back as Error or Result values.
 */
#include "internal/middleware/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/json/decode.h"

namespace ostrane::middleware::jwt {
namespace {

namespace bj = boost::json;

struct AlgInfo {
  Alg alg;
  std::string_view name;
};

// The order must follow the Alg enumerators, because AlgName uses the enumerator's value as an
// index here.
constexpr std::array<AlgInfo, 9> kAlgs = {{
    {Alg::kRS256, "RS256"},
    {Alg::kRS384, "RS384"},
    {Alg::kRS512, "RS512"},
    {Alg::kPS256, "PS256"},
    {Alg::kPS384, "PS384"},
    {Alg::kPS512, "PS512"},
    {Alg::kES256, "ES256"},
    {Alg::kES384, "ES384"},
    {Alg::kES512, "ES512"},
}};

// These two tests compare enumerator positions, so the RS and PS values must come before the ES
// values, with the PS values contiguous.
bool IsRSA(Alg a) { return a <= Alg::kPS512; }
bool IsPSS(Alg a) { return a >= Alg::kPS256 && a <= Alg::kPS512; }

// Digests fetched once: an implicit fetch on every verification is measurably
// slower in OpenSSL 3.
const EVP_MD* Digest(Alg a) {
  // Kept for the life of the process and not freed. A failed fetch leaves null, which
  // VerifySignature checks before use.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (a) {
    case Alg::kRS256:
    case Alg::kPS256:
    case Alg::kES256:
      return sha256;
    case Alg::kRS384:
    case Alg::kPS384:
    case Alg::kES384:
      return sha384;
    default:
      return sha512;
  }
}

struct EcCurve {
  std::string_view crv;  // JWK name
  const char* group;     // OpenSSL group name
  size_t size;           // coordinate size in bytes
  Alg alg;               // the one algorithm defined for the curve
};

constexpr std::array<EcCurve, 3> kCurves = {{
    {"P-256", "prime256v1", 32, Alg::kES256},
    {"P-384", "secp384r1", 48, Alg::kES384},
    {"P-521", "secp521r1", 66, Alg::kES512},
}};

size_t EcSize(Alg a) {
  for (const auto& c : kCurves) {
    if (c.alg == a) {
      return c.size;
    }
  }
  return 0;
}

// -1 for characters outside the URL-safe alphabet.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcSigDeleter {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

Error Quoted(std::string_view prefix, std::string_view value) {
  std::string text(prefix);
  text += '"';
  text += value;
  text += '"';
  return Error(std::move(text));
}

// Reads a required base64url JWK member.
Error JwkBytes(const bj::object& jwk, std::string_view name, std::string* out) {
  std::string text;
  if (Error e = platform::json::GetString(jwk, name, &text); !e.ok()) {
    return e;
  }
  if (text.empty()) {
    return Quoted("JWK lacks member ", name);
  }
  auto decoded = Base64UrlDecode(text);
  if (!decoded.ok()) {
    return Error::Wrap("JWK member " + std::string(name) + ": ", decoded.error());
  }
  *out = std::move(decoded).value();
  return Error();
}

// On success the caller owns the returned key and must free it. Only the public part is imported.
Result<EVP_PKEY*> FromData(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1 || pkey == nullptr) {
    return Error(std::string("invalid ") + type + " public key");
  }
  return pkey;
}

Result<EVP_PKEY*> RsaKey(const bj::object& jwk) {
  std::string n;
  std::string e;
  if (Error err = JwkBytes(jwk, "n", &n); !err.ok()) {
    return err;
  }
  if (Error err = JwkBytes(jwk, "e", &e); !err.ok()) {
    return err;
  }
  // The members are unsigned big-endian numbers, which is what BN_bin2bn reads. The builder keeps
  // only references to these BIGNUMs, so both must live until OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<BIGNUM, BnDeleter> bn_n(BN_bin2bn(
      reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> bn_e(BN_bin2bn(
      reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Error("invalid RSA public key");
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) {
    return Error("invalid RSA public key");
  }
  return FromData("RSA", params.get());
}

Result<EVP_PKEY*> EcKey(const bj::object& jwk, const EcCurve** curve_out) {
  std::string crv;
  if (Error e = platform::json::GetString(jwk, "crv", &crv); !e.ok()) {
    return e;
  }
  const EcCurve* curve = nullptr;
  for (const auto& c : kCurves) {
    if (c.crv == crv) {
      curve = &c;
    }
  }
  if (curve == nullptr) {
    return Quoted("unsupported EC curve ", crv);
  }
  std::string x;
  std::string y;
  if (Error e = JwkBytes(jwk, "x", &x); !e.ok()) {
    return e;
  }
  if (Error e = JwkBytes(jwk, "y", &y); !e.ok()) {
    return e;
  }
  // The fixed width is required even with leading zeros: P-256 needs exactly 32 bytes for each, so
  // a 31-byte x is refused. It also keeps the boundary between X and Y in point unambiguous.
  if (x.size() != curve->size || y.size() != curve->size) {
    return Error("EC coordinates do not have the curve's size");
  }
  // Uncompressed SEC1 point: 0x04 || X || Y.
  std::string point;
  // For P-256 this is 1 + 2 * 32 = 65 bytes. The builder refers to point without copying it, so it
  // must live until the conversion to params.
  point.reserve(1 + 2 * curve->size);
  point.push_back('\x04');
  point += x;
  point += y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return Error("invalid EC public key");
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) {
    return Error("invalid EC public key");
  }
  auto pkey = FromData("EC", params.get());
  if (!pkey.ok()) {
    return pkey;
  }
  // Refuse points off the curve or at infinity (invalid-curve attacks).
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, *pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    // pkey is a raw owning pointer, so this failure path has to free it by hand.
    EVP_PKEY_free(*pkey);
    return Error("invalid EC public key");
  }
  *curve_out = curve;
  return pkey;
}

// A NumericDate as seconds since the epoch.
Result<double> NumericDate(const bj::value& v, std::string_view name) {
  double seconds = 0;
  // Boost.JSON stores a number as int64, uint64 or double depending on its text, so all three are
  // accepted; 1700000000 and 1700000000.5 both work.
  if (v.is_int64()) {
    seconds = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    seconds = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    seconds = v.get_double();
  } else {
    return Error("claim " + std::string(name) + " is not a number");
  }
  // NaN would make the time comparisons in CheckClaims false, so a token could look unexpired.
  if (!std::isfinite(seconds)) {
    return Error("claim " + std::string(name) + " is not a finite number");
  }
  return seconds;
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Names match exactly, including case. "none", "HS256" and "rs256" all give nullopt, so
// ParseCompact refuses them.
std::optional<Alg> AlgFromName(std::string_view name) {
  for (const auto& a : kAlgs) {
    if (a.name == name) {
      return a.alg;
    }
  }
  return std::nullopt;
}

std::string_view AlgName(Alg alg) { return kAlgs[static_cast<size_t>(alg)].name; }

Result<std::string> Base64UrlDecode(std::string_view in) {
  // One leftover character carries 6 bits, too few for a byte. Padding is not accepted either, as
  // '=' is outside the table.
  if (in.size() % 4 == 1) {
    return Error("illegal base64url data: bad length");
  }
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  // acc collects 6 bits per character and bits counts those not yet written. For "YWI" the values
  // are 24, 22 and 8: after 'W' 12 bits are held and 0x61 goes out, leaving 4; after 'I' 10 are
  // held and 0x62 goes out, leaving 2. The result is "ab".
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int8_t v = kDecode[static_cast<unsigned char>(in[i])];
    if (v < 0) {
      return Error("illegal base64url data at input byte " + std::to_string(i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Base64UrlEncode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // The last 2 or 4 bits are filled with zeros on the right to make one character; no '=' padding
  // is added.
  if (bits > 0) {
    out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  }
  return out;
}

PublicKey::PublicKey(std::string kid, Type type, std::optional<Alg> curve_alg, std::string alg,
                     EVP_PKEY* pkey)
    : kid_(std::move(kid)), type_(type), curve_alg_(curve_alg), alg_(std::move(alg)), pkey_(pkey) {}

PublicKey::~PublicKey() { EVP_PKEY_free(pkey_); }

Result<std::shared_ptr<const PublicKey>> PublicKey::FromJwk(const bj::object& jwk) {
  std::string kty;
  std::string use;
  std::string kid;
  std::string alg;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"kty", &kty},
                           {"use", &use},
                           {"kid", &kid},
                           {"alg", &alg}}) {
    if (Error e = platform::json::GetString(jwk, name, out); !e.ok()) {
      return Error::Wrap("JWK: ", e);
    }
  }
  // An absent use is accepted; one such as "enc" is refused, so encryption keys are not used for
  // signatures.
  if (!use.empty() && use != "sig") {
    return Quoted("JWK is not a signature key: use ", use);
  }
  // Once pkey is set, no early return may come before the constructor at the end, since until then
  // nothing would free it.
  EVP_PKEY* pkey = nullptr;
  Type type;
  std::optional<Alg> curve_alg;
  if (kty == "RSA") {
    auto k = RsaKey(jwk);
    if (!k.ok()) {
      return k.error();
    }
    pkey = *k;
    type = Type::kRSA;
  } else if (kty == "EC") {
    const EcCurve* curve = nullptr;
    auto k = EcKey(jwk, &curve);
    if (!k.ok()) {
      return k.error();
    }
    pkey = *k;
    type = Type::kEC;
    curve_alg = curve->alg;
  } else {
    return Quoted("unsupported JWK key type ", kty);
  }
  return std::shared_ptr<const PublicKey>(
      new PublicKey(std::move(kid), type, curve_alg, std::move(alg), pkey));
}

// The key, not just the token, decides which algorithms are allowed. A declared alg must match
// exactly; without one, an RSA key takes the six RSA algorithms and an EC key only the one of its
// curve, so a P-256 key refuses ES384.
bool PublicKey::Accepts(Alg alg) const {
  if (!alg_.empty() && alg_ != AlgName(alg)) {
    return false;
  }
  if (IsRSA(alg)) {
    return type_ == Type::kRSA;
  }
  return type_ == Type::kEC && curve_alg_ == alg;
}

// An empty kid matches each key, so several may come back and the caller has to try them. The
// pointers are borrowed from the set and are valid only while it holds the keys.
std::vector<const PublicKey*> KeySet::Candidates(std::string_view kid, Alg alg) const {
  std::vector<const PublicKey*> out;
  for (const auto& k : keys) {
    if ((kid.empty() || k->kid() == kid) && k->Accepts(alg)) {
      out.push_back(k.get());
    }
  }
  return out;
}

Result<KeySet> ParseJwks(std::string_view document) {
  auto doc = platform::json::ParseObject(document);
  if (!doc.ok()) {
    return Error::Wrap("parsing JWKS: ", doc.error());
  }
  const bj::value* keys = doc->if_contains("keys");
  if (keys == nullptr || !keys->is_array()) {
    return Error("parsing JWKS: no \"keys\" array");
  }
  KeySet set;
  // Entries that are not objects or do not parse are skipped, so one unsupported key does not cost
  // the others. The result can be an empty set without an error.
  for (const bj::value& entry : keys->get_array()) {
    if (!entry.is_object()) {
      continue;
    }
    auto key = PublicKey::FromJwk(entry.get_object());
    if (key.ok()) {
      set.keys.push_back(std::move(key).value());
    }
  }
  return set;
}

Result<ParsedToken> ParseCompact(std::string_view token) {
  size_t first = token.find('.');
  // Guards the second search: first + 1 would wrap from npos to 0 and scan from the start.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    size_t segments = 1;
    for (char c : token) {
      segments += c == '.' ? 1 : 0;
    }
    return Error("malformed token: " + std::to_string(segments) + " segments, want 3");
  }
  auto header_bytes = Base64UrlDecode(token.substr(0, first));
  if (!header_bytes.ok()) {
    return Error::Wrap("malformed token header: ", header_bytes.error());
  }
  auto header = platform::json::ParseObject(*header_bytes);
  if (!header.ok()) {
    return Error::Wrap("malformed token header: ", header.error());
  }
  std::string alg_name;
  ParsedToken out{};
  if (Error e = platform::json::GetString(*header, "alg", &alg_name); !e.ok()) {
    return Error::Wrap("malformed token header: ", e);
  }
  if (Error e = platform::json::GetString(*header, "kid", &out.kid); !e.ok()) {
    return Error::Wrap("malformed token header: ", e);
  }
  // A crit member lists extensions the receiver must understand. None are supported here, so its
  // mere presence is a refusal.
  if (header->contains("crit")) {
    return Error("token header has unsupported critical parameters");
  }
  std::optional<Alg> alg = AlgFromName(alg_name);
  if (!alg) {
    return Quoted("unsupported signing algorithm ", alg_name);
  }
  out.alg = *alg;
  // With "aaa.bbb.ccc" first is 3 and second is 7, so the payload starts at 4 and is 7 - 3 - 1 = 3
  // characters long.
  auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload.ok()) {
    return Error::Wrap("malformed token payload: ", payload.error());
  }
  auto signature = Base64UrlDecode(token.substr(second + 1));
  if (!signature.ok()) {
    return Error::Wrap("malformed token signature: ", signature.error());
  }
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, so the decoded bytes cannot be used.
  out.signing_input = token.substr(0, second);
  out.payload = std::move(payload).value();
  out.signature = std::move(signature).value();
  return out;
}

Error VerifySignature(Alg alg, const PublicKey& key, std::string_view signing_input,
                      std::string_view signature) {
  static const Error kBad("invalid signature");
  std::string der;
  if (!IsRSA(alg)) {
    // JWS carries ECDSA as fixed-size R || S; OpenSSL wants a DER ECDSA-Sig-Value.
    size_t n = EcSize(alg);
    // R and S have the curve's size each: 64 bytes in total for ES256, 132 for ES512. Checking
    // first keeps the two reads below inside the signature.
    if (signature.size() != 2 * n) {
      return kBad;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    std::unique_ptr<ECDSA_SIG, EcSigDeleter> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw, static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(raw + n, static_cast<int>(n), nullptr);
    // ECDSA_SIG_set0 takes over r and s only on success, so the failure path frees them here;
    // BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return kBad;
    }
    unsigned char* buf = nullptr;
    int len = i2d_ECDSA_SIG(sig.get(), &buf);
    if (len <= 0) {
      return kBad;
    }
    der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    // signature now points into der, which is declared outside this block so that it lives until
    // the final check.
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md_ctx
  const EVP_MD* md = Digest(alg);
  if (!md_ctx || md == nullptr ||
      EVP_DigestVerifyInit(md_ctx.get(), &pctx, md, nullptr, key.pkey()) != 1) {
    return Error("signature check could not start");
  }
  // JWS fixes the salt to the digest's length and uses the same hash for MGF1. pctx is set only by
  // EVP_DigestVerifyInit, so these settings must follow it.
  if (IsPSS(alg)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1) {
      return Error("signature check could not start");
    }
  } else if (IsRSA(alg)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return Error("signature check could not start");
    }
  }
  int rc = EVP_DigestVerify(
      md_ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  // 1 means a match, 0 a mismatch and a negative value an error; the last two give the same
  // answer.
  return rc == 1 ? Error() : kBad;
}

// The first failed check decides the error. On success the result is the expiry with the leeway
// added, which is the moment from which this function would call the token expired, unless the cap
// at the end lowers it.
Result<std::chrono::system_clock::time_point> CheckClaims(
    const bj::object& claims, const ClaimRules& rules, std::chrono::system_clock::time_point now) {
  const bj::value* iss = claims.if_contains("iss");
  std::string_view got_iss =
      iss != nullptr && iss->is_string() ? std::string_view(iss->get_string()) : std::string_view();
  // The presence and type tests are needed although got_iss falls back to empty: without them an
  // absent iss would equal an empty rules.issuer.
  if (iss == nullptr || !iss->is_string() || got_iss != rules.issuer) {
    return Error("token issuer \"" + std::string(got_iss) + "\" is not \"" +
                 std::string(rules.issuer) + "\"");
  }

  bool aud_ok = false;
  if (const bj::value* aud = claims.if_contains("aud"); aud != nullptr) {
    if (aud->is_string()) {
      aud_ok = aud->get_string() == rules.audience;
    } else if (aud->is_array()) {
      for (const bj::value& a : aud->get_array()) {
        if (!a.is_string()) {
          return Error("claim aud holds a non-string value");
        }
        // There is no early exit after a match, so a non-string later in the array still refuses
        // the token.
        aud_ok = aud_ok || a.get_string() == rules.audience;
      }
    } else if (!aud->is_null()) {
      return Error("claim aud is neither a string nor an array");
    }
  }
  if (!aud_ok) {
    return Quoted("token audience does not contain ", rules.audience);
  }

  const double now_s = Seconds(now);
  const bj::value* exp_v = claims.if_contains("exp");
  if (exp_v == nullptr || exp_v->is_null()) {
    return Error("token has no exp claim");
  }
  auto exp = NumericDate(*exp_v, "exp");
  if (!exp.ok()) {
    return exp.error();
  }
  // The end is exclusive: with exp 1000 and a leeway of 60, 1059 passes and 1060 is expired.
  if (now_s >= *exp + static_cast<double>(rules.exp_leeway.count())) {
    return Error("token is expired");
  }
  if (const bj::value* nbf_v = claims.if_contains("nbf"); nbf_v != nullptr && !nbf_v->is_null()) {
    auto nbf = NumericDate(*nbf_v, "nbf");
    if (!nbf.ok()) {
      return nbf.error();
    }
    // This bound is inclusive: with nbf 1000 and a skew of 30, 970 passes and 969 is refused.
    if (*nbf > now_s + static_cast<double>(rules.nbf_skew.count())) {
      return Error("token is not valid yet (nbf in the future)");
    }
  }

  // Keep the expiry representable (system_clock counts nanoseconds in 64 bits).
  constexpr double kMaxSeconds = 9e9;
  // An exp of 1e12 is cut to 9e9 seconds, below the limit of about 9.22e9, so the cast to integer
  // ticks cannot overflow.
  double until = std::min(*exp + static_cast<double>(rules.exp_leeway.count()), kMaxSeconds);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(until)));
}

}  // namespace ostrane::middleware::jwt
