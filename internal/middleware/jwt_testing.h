/*
 * Generates key pairs and writes what the token code reads: public JWKs, key set documents, raw
 * signatures and compact tokens. The coordinate size stored with a key steers the rest: zero marks
 * RSA, while another value selects the EC form of both JWK and signature. Token builds a header
 * and passes it to TokenWithHeader, which encodes both parts and has Sign sign the result. Failed
 * key generation or signing throws std::runtime_error.
 */
#pragma once
// Test and benchmark support: key pairs generated on the spot, their public
// JWKs, and tokens signed with them. Never linked into the service.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/middleware/jwt.h"

namespace ostrane::middleware::jwt::testing {

// Owns its OpenSSL key and frees it on destruction. Instances come from RSA or EC, since the
// constructor is private.
class TestKey {
 public:
  // RSA with e = 65537.
  static std::shared_ptr<TestKey> RSA(unsigned bits = 2048) {
    return std::shared_ptr<TestKey>(new TestKey(EVP_RSA_gen(bits), 0));
  }
  // "P-256", "P-384" or "P-521".
  static std::shared_ptr<TestKey> EC(std::string_view crv) {
    // OpenSSL has its own curve names. Callers must pass one of the three listed names, as the
    // last branch takes whatever is not P-256 or P-384.
    const char* group = crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : "secp521r1";
    // Bytes per coordinate: 521 bits need 65.1 bytes, hence 66.
    size_t size = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
    auto k = std::shared_ptr<TestKey>(new TestKey(EVP_EC_gen(group), size));
    k->crv_ = std::string(crv);
    return k;
  }

  ~TestKey() { EVP_PKEY_free(pkey_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The public JWK as JSON text; `extra` is spliced in as more members
  // (e.g. R"("alg":"RS256")").
  std::string Jwk(std::string_view kid, std::string_view extra = "") const {
    // The texts are inserted without JSON escaping, so `kid` and `extra` must already be valid
    // inside the document.
    std::string out = "{";
    if (!kid.empty()) {
      out += "\"kid\":\"" + std::string(kid) + "\",";
    }
    if (ec_size_ == 0) {
      out += "\"kty\":\"RSA\",\"n\":\"" + Base64UrlEncode(Bn(OSSL_PKEY_PARAM_RSA_N, 0)) +
             "\",\"e\":\"" + Base64UrlEncode(Bn(OSSL_PKEY_PARAM_RSA_E, 0)) + "\"";
    } else {
      // Coordinates are padded to full width, because the import demands it and a number with a
      // leading zero byte would otherwise come out short.
      out += "\"kty\":\"EC\",\"crv\":\"" + crv_ + "\",\"x\":\"" +
             Base64UrlEncode(Bn(OSSL_PKEY_PARAM_EC_PUB_X, ec_size_)) + "\",\"y\":\"" +
             Base64UrlEncode(Bn(OSSL_PKEY_PARAM_EC_PUB_Y, ec_size_)) + "\"";
    }
    if (!extra.empty()) {
      out += ",";
      out += extra;
    }
    out += "}";
    return out;
  }

  // The JWS signature of `input` (raw R || S for EC keys).
  std::string Sign(Alg alg, std::string_view input) const {
    std::string_view name = AlgName(alg);
    // The digits ending the name select the hash, for example PS384 gives SHA384.
    const char* md = name.ends_with("256") ? "SHA256" : name.ends_with("384") ? "SHA384" : "SHA512";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // `pctx` belongs to `ctx` and is freed with it.
    if (EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, pkey_, nullptr) != 1) {
      throw std::runtime_error("sign init");
    }
    // PSS settings need the initialized context and must precede signing. The salt is as long as
    // the hash, 32 bytes for SHA-256, as the verifier expects.
    if (name.starts_with("PS")) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    // With a null buffer this only reports the maximum length. An ECDSA signature in DER may turn
    // out shorter, so the string is cut to the final length after signing.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      throw std::runtime_error("sign");
    }
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    if (ec_size_ == 0) {
      return sig;
    }
    // The parser advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    // JWS wants R and S at fixed width, not DER. Each half is padded with leading zeros, giving 64
    // bytes for P-256 and 132 for P-521.
    std::string raw(2 * ec_size_, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
                 static_cast<int>(ec_size_));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + ec_size_),
                 static_cast<int>(ec_size_));
    // R and S are borrowed from `es`, so it is freed only after both are copied.
    ECDSA_SIG_free(es);
    return raw;
  }

  // A compact token with header {"alg":<alg>,"kid":<kid>} (no kid member
  // when empty) and `payload` as its JSON payload.
  std::string Token(Alg alg, std::string_view kid, std::string_view payload) const {
    std::string header = "{\"alg\":\"" + std::string(AlgName(alg)) + "\"";
    if (!kid.empty()) {
      header += ",\"kid\":\"" + std::string(kid) + "\"";
    }
    header += ",\"typ\":\"JWT\"}";
    return TokenWithHeader(alg, header, payload);
  }

  std::string TokenWithHeader(Alg alg, std::string_view header, std::string_view payload) const {
    // The signature covers the encoded text, not the raw JSON. `header` is not compared with
    // `alg`, so a caller can make a token whose header names another algorithm.
    std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(payload);
    return input + "." + Base64UrlEncode(Sign(alg, input));
  }

  EVP_PKEY* pkey() const { return pkey_; }

 private:
  TestKey(EVP_PKEY* pkey, size_t ec_size) : pkey_(pkey), ec_size_(ec_size) {
    if (pkey_ == nullptr) {
      throw std::runtime_error("key generation failed");
    }
  }

  // Returns a key number as big-endian bytes. A `pad` of 0 means the shortest form, so 65537 takes
  // 3 bytes; otherwise the result has exactly `pad` bytes.
  std::string Bn(const char* param, size_t pad) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_, param, &bn);
    std::string out(pad != 0 ? pad : static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
  }

  EVP_PKEY* pkey_;
  size_t ec_size_;
  // Empty for RSA keys; EC sets it after construction.
  std::string crv_;
};

// A {"keys":[...]} document from JWK texts.
inline std::string Jwks(std::initializer_list<std::string> jwks) {
  std::string out = "{\"keys\":[";
  bool first = true;
  // Entries are joined unchecked, which lets tests include ones that are not keys.
  for (const std::string& k : jwks) {
    if (!first) {
      out += ",";
    }
    first = false;
    out += k;
  }
  return out + "]}";
}

}  // namespace ostrane::middleware::jwt::testing
