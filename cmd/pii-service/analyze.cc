/*
 * Turns a text into its pseudonymised copy plus a record of each replaced span. Analyze takes the
 * sorted, disjoint spans from Detect and, in one pass from left to right, copies the text between
 * them and writes a token in place of each. Token is a keyed hash whose two pad states are
 * absorbed once, when the Pseudonymizer is built, and afterwards only copied from. Concurrent
 * calls therefore share them read-only and hash in a context that belongs to their own thread.
 */
#include "cmd/pii-service/analyze.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

namespace ostrane::piiservice {

// HMAC-SHA-256 (RFC 2104) with the inner and outer pad states kept.
struct Pseudonymizer::Keyed {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* outer = nullptr;
  ~Keyed() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_free(md);
  }
};

namespace {

constexpr size_t kBlock = 64;  // SHA-256 block size

std::shared_ptr<const Pseudonymizer::Keyed> keyed(std::string_view key) {
  auto k = std::make_shared<Pseudonymizer::Keyed>();
  k->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  k->inner = EVP_MD_CTX_new();
  k->outer = EVP_MD_CTX_new();
  unsigned char block[kBlock] = {};
  bool ok = k->md != nullptr && k->inner != nullptr && k->outer != nullptr;
  // HMAC needs a key block of exactly 64 bytes. A longer key is replaced by its 32-byte digest, a
  // shorter one is copied as it is, and the zero fill of block pads both.
  if (ok && key.size() > kBlock) {
    unsigned int n = 0;
    ok = EVP_Digest(key.data(), key.size(), block, &n, k->md, nullptr) == 1;
  } else if (ok) {
    std::copy(key.begin(), key.end(), block);
  }
  unsigned char ipad[kBlock];
  unsigned char opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  ok = ok && EVP_DigestInit_ex(k->inner, k->md, nullptr) == 1 &&
       EVP_DigestUpdate(k->inner, ipad, kBlock) == 1 &&
       EVP_DigestInit_ex(k->outer, k->md, nullptr) == 1 &&
       EVP_DigestUpdate(k->outer, opad, kBlock) == 1;
  if (!ok) {
    // Without SHA-256 no pseudonym can be made: nothing sensible to go on with.
    std::abort();
  }
  return k;
}

// A digest context per thread, reused by every token of that thread.
struct ThreadCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Pseudonymizer::Pseudonymizer(std::string_view key) : keyed_(keyed(key)) {}

std::string Pseudonymizer::Token(std::string_view type, std::string_view tenant,
                                 std::string_view value, int salt) const {
  // Unit separators keep ("ab","c") and ("a","bc") apart.
  std::string msg;
  msg.reserve(tenant.size() + type.size() + value.size() + 8);
  msg.append(tenant).push_back('\x1f');
  msg.append(type).push_back('\x1f');
  msg.append(value);
  // Salt 0 adds nothing to the message, so the plain token depends on tenant, type and value
  // alone.
  if (salt > 0) {
    msg.push_back('\x1f');
    msg.append(std::to_string(salt));
  }
  thread_local ThreadCtx tc;
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Copying a saved state resumes the hash right after its key pad. The second copy overwrites the
  // finished inner pass, so one context serves both.
  if (EVP_MD_CTX_copy_ex(tc.ctx, keyed_->inner) != 1 ||
      EVP_DigestUpdate(tc.ctx, msg.data(), msg.size()) != 1 ||
      EVP_DigestFinal_ex(tc.ctx, inner, &len) != 1 ||
      EVP_MD_CTX_copy_ex(tc.ctx, keyed_->outer) != 1 || EVP_DigestUpdate(tc.ctx, inner, len) != 1 ||
      EVP_DigestFinal_ex(tc.ctx, mac, &len) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[PII:";
  out.append(type).push_back(':');
  // Four bytes make the eight hex digits, high nibble first: 0x3F becomes "3f".
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

Analysis Analyze(const Pseudonymizer& p, std::string_view text, std::string_view tenant,
                 const DetectOptions& options) {
  Analysis out;
  std::vector<Found> found = Detect(text, options);
  if (found.empty()) {
    out.anonymized.assign(text);
    return out;
  }
  // Within one answer a pseudonym stands for one value only.
  std::unordered_map<std::string, std::string_view> owner;
  out.entities.reserve(found.size());
  out.anonymized.reserve(text.size() + found.size() * 16);
  // End of the last span handled. The subtraction below relies on Detect returning spans in order
  // and without overlap.
  size_t copied = 0;
  for (const Found& f : found) {
    std::string_view value = text.substr(f.start, f.end - f.start);
    std::string token = p.Token(f.type, tenant, value);
    // If two values share a token, the later one tries salt 1, 2 and so on until it gets a free
    // token or one it already owns. A repeat of that value walks the same salts and ends on the
    // same token.
    for (int salt = 1;; ++salt) {
      auto [it, fresh] = owner.emplace(token, value);
      if (fresh || it->second == value) {
        break;
      }
      token = p.Token(f.type, tenant, value, salt);
    }
    out.anonymized.append(text.substr(copied, f.start - copied));
    out.anonymized.append(token);
    copied = f.end;
    Entity& e = out.entities.emplace_back();
    e.EntityType.assign(f.type);
    e.OriginalValue.assign(value);
    // Moved only now: the append above and the owner map needed the token first.
    e.Pseudonym = std::move(token);
    e.Start = static_cast<int32_t>(f.start);
    e.End = static_cast<int32_t>(f.end);
    e.Confidence = f.confidence;
    e.DetectionLayer.assign(f.layer);
  }
  out.anonymized.append(text.substr(copied));
  return out;
}

}  // namespace ostrane::piiservice
