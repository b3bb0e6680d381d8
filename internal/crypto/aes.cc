#include "internal/crypto/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "internal/crypto/base64.h"

namespace ostrane::crypto {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof(buf));
  }
  ERR_clear_error();
  return Error(std::string(what) + buf);
}

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

Result<std::shared_ptr<Encryptor>> NewEncryptor(std::string_view keyBase64) {
  Result<std::string> key = Base64Decode(keyBase64, Alphabet::kStd);
  if (!key.ok()) {
    return Error::Wrap("crypto: invalid base64 key: ", key.error());
  }
  if (key->size() != 32) {
    return Error("crypto: key must be 32 bytes, got " + std::to_string(key->size()));
  }
  std::array<unsigned char, 32> k;
  std::memcpy(k.data(), key->data(), k.size());
  OPENSSL_cleanse(key->data(), key->size());
  return std::make_shared<Encryptor>(k);
}

Result<std::string> Encryptor::Encrypt(std::string_view plaintext) const {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || aes256gcm() == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key_.data(), nullptr, nullptr) != 1) {
    return opensslError("crypto: new cipher: ");
  }
  size_t ivlen = kNonceBytes;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("ivlen", &ivlen), OSSL_PARAM_END};
  if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) {
    return opensslError("crypto: new gcm: ");
  }
  std::string sealed(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) {
    return opensslError("crypto: generate nonce: ");
  }
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, out, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + plaintext.size()) != 1) {
    return opensslError("crypto: seal: ");
  }
  return Base64Encode(sealed, Alphabet::kURL);
}

Result<std::string> Encryptor::Decrypt(std::string_view encrypted) const {
  Result<std::string> raw = Base64Decode(encrypted, Alphabet::kURL);
  if (!raw.ok()) {
    return Error::Wrap("crypto: decode: ", raw.error());
  }
  if (raw->size() < kNonceBytes + kTagBytes) {
    return Error("crypto: ciphertext too short");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t n = raw->size() - kNonceBytes - kTagBytes;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || aes256gcm() == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key_.data(), nullptr, nullptr) != 1) {
    return opensslError("crypto: new cipher: ");
  }
  size_t ivlen = kNonceBytes;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("ivlen", &ivlen), OSSL_PARAM_END};
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, in, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceBytes, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<unsigned char*>(in + kNonceBytes + n)) != 1) {
    return opensslError("crypto: open: ");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    ERR_clear_error();
    return Error("crypto: message authentication failed");
  }
  return plain;
}

}  // namespace ostrane::crypto
