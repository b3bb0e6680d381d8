#pragma once
// AES-256-GCM encryption of the stored prompt. The output is the URL-safe,
// padded Base64 text of nonce (12 bytes) || ciphertext || tag (16 bytes),
// with a fresh nonce from the operating system for every call: 4 x ceil((28
// + n) / 3) characters for an n-byte text.
//
// Thread-safety: immutable after construction, shared by all request tasks.
// Each thread keeps its own cipher context with the expanded key, so a call
// only sets a fresh nonce; no state is shared between calls or threads.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace ostrane::crypto {

class Encryptor {
 public:
  explicit Encryptor(const std::array<unsigned char, 32>& key);
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  Result<std::string> Encrypt(std::string_view plaintext) const;
  // The inverse of Encrypt; fails on a malformed text or a failed tag check.
  Result<std::string> Decrypt(std::string_view encrypted) const;

 private:
  std::array<unsigned char, 32> key_;
  const uint64_t id_;  // tells the per-thread contexts of two encryptors apart
};

// From the key as standard, padded Base64 of exactly 32 bytes. Errors:
// "crypto: invalid base64 key: <cause>", "crypto: key must be 32 bytes, got N".
Result<std::shared_ptr<Encryptor>> NewEncryptor(std::string_view keyBase64);

}  // namespace ostrane::crypto
