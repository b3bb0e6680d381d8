/*
 * Seals and opens text with AES-256-GCM under a key given as Base64. NewEncryptor decodes and
 * checks the key. Encrypt takes a nonce from a per-thread pool, seals with a per-thread context
 * and encodes nonce, ciphertext and tag as one Base64 text; Decrypt undoes this with a new context
 * for each call. Threads share the encryptor's key and id, the fetched cipher and two atomic
 * counters, one for ids and one for forks.
 */
#include "internal/crypto/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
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

// Reports the oldest queued OpenSSL error, or "unknown error" if the queue is empty. The rest of
// the queue is cleared so that a later failure on this thread does not report a stale cause.
Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof(buf));
  }
  ERR_clear_error();
  return Error(std::string(what) + buf);
}

// Fetched once and kept for the life of the process. A failed fetch leaves null for good, so
// callers test for it before use.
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
  // The size must be settled before the memcpy below, which reads exactly 32 bytes from the
  // decoded key.
  if (key->size() != 32) {
    return Error("crypto: key must be 32 bytes, got " + std::to_string(key->size()));
  }
  std::array<unsigned char, 32> k;
  std::memcpy(k.data(), key->data(), k.size());
  OPENSSL_cleanse(key->data(), key->size());
  return std::make_shared<Encryptor>(k);
}

namespace {

// Ids start at 1 because 0 in ThreadCtx::keyedFor means "not keyed".
std::atomic<uint64_t> nextEncryptorID{1};

// Nonces come from the kernel's random source (getrandom), drawn 256 at a
// time per thread so that a call costs no system call. Each drawn byte is
// used once. A fork invalidates every buffer: parent and child must never
// hand out the same nonce.
std::atomic<uint64_t> forkGeneration{0};

struct NoncePool {
  static constexpr size_t kBytes = 12 * 256;
  unsigned char buf[kBytes];
  // A new pool counts as used up, so its first Take fills it.
  size_t used = kBytes;
  uint64_t generation = 0;

  Error Take(unsigned char* out) {
    static const bool registered = [] {
      // The handler runs in the child only: the child sees a new generation and refills, while the
      // parent goes on with its own buffer.
      pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
      return true;
    }();
    (void)registered;
    const uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
    if (used + kNonceBytes > kBytes || generation != gen) {
      size_t got = 0;
      while (got < kBytes) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, hence the
        // loop until all 3072 bytes are there.
        ssize_t n = ::getrandom(buf + got, kBytes - got, 0);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          // The buffer may be partly overwritten, so it is marked used up and the next Take starts
          // a new fill.
          used = kBytes;
          return Error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
      }
      used = 0;
      generation = gen;
    }
    std::memcpy(out, buf + used, kNonceBytes);
    OPENSSL_cleanse(buf + used, kNonceBytes);
    used += kNonceBytes;
    return Error();
  }
};

// This thread's encryption context, keyed once per encryptor: a call then
// only sets its nonce, instead of expanding the key and building the GCM
// tables again.
struct ThreadCtx {
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx = nullptr;
  uint64_t keyedFor = 0;
};

}  // namespace

Encryptor::Encryptor(const std::array<unsigned char, 32>& key)
    : key_(key), id_(nextEncryptorID.fetch_add(1)) {}

Encryptor::~Encryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> Encryptor::Encrypt(std::string_view plaintext) const {
  thread_local ThreadCtx tc;
  if (tc.ctx == nullptr) {
    tc.ctx = EVP_CIPHER_CTX_new();
    if (tc.ctx == nullptr) {
      return OpensslError("crypto: new cipher: ");
    }
  }
  // Ids are compared rather than addresses, since a new encryptor can be allocated where a
  // destroyed one was. Two encryptors used in turn on one thread expand the key again at each
  // switch.
  if (tc.keyedFor != id_) {
    // Cleared first, so that a failure below leaves the context marked as not keyed.
    tc.keyedFor = 0;
    if (aes256gcm() == nullptr ||
        EVP_EncryptInit_ex2(tc.ctx, aes256gcm(), key_.data(), nullptr, nullptr) != 1) {
      return OpensslError("crypto: new cipher: ");
    }
    // GCM's standard 12-byte nonce is the context's default.
    if (EVP_CIPHER_CTX_get_iv_length(tc.ctx) != static_cast<int>(kNonceBytes)) {
      return OpensslError("crypto: new gcm: ");
    }
    tc.keyedFor = id_;
  }
  // For 5 bytes of text this is 33 bytes: the nonce at 0, the ciphertext at 12 and the tag at 17.
  std::string sealed(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  thread_local NoncePool nonces;
  if (Error e = nonces.Take(out); !e.ok()) {
    return Error::Wrap("crypto: generate nonce: ", e);
  }
  int len = 0;
  // Null cipher and key keep the expanded key and set only the nonce. The tag exists only after
  // the final step, so it is fetched last.
  if (EVP_EncryptInit_ex2(tc.ctx, nullptr, nullptr, out, nullptr) != 1 ||
      EVP_EncryptUpdate(tc.ctx, out + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(tc.ctx, out + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(tc.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + plaintext.size()) != 1) {
    tc.keyedFor = 0;  // start from a clean context next time
    return OpensslError("crypto: seal: ");
  }
  return Base64Encode(sealed, Alphabet::kURL);
}

Result<std::string> Encryptor::Decrypt(std::string_view encrypted) const {
  Result<std::string> raw = Base64Decode(encrypted, Alphabet::kURL);
  if (!raw.ok()) {
    return Error::Wrap("crypto: decode: ", raw.error());
  }
  // Exactly 28 bytes is valid and opens to an empty text; anything shorter would make n below wrap
  // around.
  if (raw->size() < kNonceBytes + kTagBytes) {
    return Error("crypto: ciphertext too short");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const size_t n = raw->size() - kNonceBytes - kTagBytes;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || aes256gcm() == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key_.data(), nullptr, nullptr) != 1) {
    return OpensslError("crypto: new cipher: ");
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
    return OpensslError("crypto: open: ");
  }
  // The tag is checked here. Until this succeeds the bytes in plain are unauthenticated, so on
  // failure they are dropped and only an error is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    ERR_clear_error();
    return Error("crypto: message authentication failed");
  }
  return plain;
}

}  // namespace ostrane::crypto
