/*
 * Checks the Base64 codec and the encryptor built on it. The codec tests pin exact texts and error
 * offsets; the encryptor tests cover key errors, output size, round trips and tampering. The last
 * two look at nonces alone, cutting them out of sealed texts with NonceOf, across buffer refills,
 * threads and a fork.
 */
#include "internal/crypto/aes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "internal/crypto/base64.h"

namespace ostrane::crypto {
namespace {

// 32 bytes whose standard encoding uses both "+" and "/".
const std::string kKeyBytes = std::string("\xfb\xff\xbf", 3) + std::string(29, 'k');
// The first three key bytes encode to "+/+/". This must stay below kKeyBytes, as globals in one
// file are initialized in order of definition.
const std::string kKey = Base64Encode(kKeyBytes, Alphabet::kStd);

TEST(Base64, RoundTripsBothAlphabets) {
  // Lengths 0 to 7 reach each remainder modulo 3, and so each amount of padding, more than once.
  for (size_t n = 0; n < 8; ++n) {
    std::string data(n, '\xfb');
    for (Alphabet a : {Alphabet::kStd, Alphabet::kURL}) {
      auto back = Base64Decode(Base64Encode(data, a), a);
      ASSERT_TRUE(back.ok()) << n << ": " << back.error().message();
      EXPECT_EQ(*back, data);
    }
  }
  // The bits of fb ff split into 62, 63 and 60, the last filled up with two zero bits. Only 62 and
  // 63 differ between the alphabets.
  EXPECT_EQ(Base64Encode("\xfb\xff", Alphabet::kStd), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Alphabet::kURL), "-_8=");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    Alphabet alphabet;
    const char* error;  // nullptr = valid
  };
  // The offset names the offending character, or the text length when characters are missing. In
  // "QR==" it is 1: R is 17, whose low four bits should be zero but are 0001.
  const Case cases[] = {
      {"", Alphabet::kStd, nullptr},
      {"QUJD", Alphabet::kStd, nullptr},
      {"QUI=", Alphabet::kStd, nullptr},
      {"QQ==", Alphabet::kStd, nullptr},
      {"QUI", Alphabet::kStd, "illegal base64 data at input byte 3"},  // padding required
      {"QQ", Alphabet::kStd, "illegal base64 data at input byte 2"},
      {"-_8=", Alphabet::kStd, "illegal base64 data at input byte 0"},
      {"+/8=", Alphabet::kURL, "illegal base64 data at input byte 0"},
      {"QUJD\n", Alphabet::kStd, "illegal base64 data at input byte 4"},
      {"QQ==QUJD", Alphabet::kStd, "illegal base64 data at input byte 4"},  // data after padding
      {"Q===", Alphabet::kStd, "illegal base64 data at input byte 1"},
      {"QR==", Alphabet::kStd, "illegal base64 data at input byte 1"},  // non-zero trailing bits
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.text, c.alphabet);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(NewEncryptor, KeyErrors) {
  // Without one of these characters both alphabets would give the same text, and the url_key case
  // below could not fail.
  ASSERT_NE(kKey.find_first_of("+/"), std::string::npos);
  std::string url_key = Base64Encode(kKeyBytes, Alphabet::kURL);
  struct Case {
    std::string key;
    std::string error;  // empty = valid
  };
  const Case cases[] = {
      {kKey, ""},
      {url_key, "crypto: invalid base64 key: illegal base64 data at input byte 0"},
      {Base64Encode(std::string(16, 'k'), Alphabet::kStd), "crypto: key must be 32 bytes, got 16"},
      {Base64Encode(std::string(33, 'k'), Alphabet::kStd), "crypto: key must be 32 bytes, got 33"},
      {"not base64!", "crypto: invalid base64 key: illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto e = NewEncryptor(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.key << ": " << e.error().message();
    } else {
      ASSERT_FALSE(e.ok()) << c.key;
      EXPECT_EQ(e.error().message(), c.error);
    }
  }
}

TEST(Encryptor, FormatRoundTripAndFreshNonce) {
  auto enc = NewEncryptor(kKey);
  ASSERT_TRUE(enc.ok());
  for (size_t n : {0, 1, 2, 3, 20, 1000}) {
    std::string plain(n, 'p');
    auto a = (*enc)->Encrypt(plain);
    auto b = (*enc)->Encrypt(plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // Rounds up to whole groups of three bytes: n = 2 gives 30 bytes and 40 characters, n = 3
    // gives 31 bytes and 44 characters.
    EXPECT_EQ(a->size(), 4 * ((28 + n + 2) / 3)) << n;
    EXPECT_EQ(a->find_first_of("+/"), std::string::npos) << *a;
    EXPECT_NE(*a, *b) << "same nonce twice";
    // Sixteen characters are exactly the 12 nonce bytes, so this compares the nonces alone.
    EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
    auto back = (*enc)->Decrypt(*a);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Encryptor, TamperingAndWrongKeyDetected) {
  auto enc = NewEncryptor(kKey);
  auto other = NewEncryptor(Base64Encode(std::string(32, 'o'), Alphabet::kStd));
  ASSERT_TRUE(enc.ok() && other.ok());
  auto sealed = (*enc)->Encrypt("Jean Dupont, 12 rue de la Paix");
  ASSERT_TRUE(sealed.ok());
  auto raw = Base64Decode(*sealed, Alphabet::kURL);
  ASSERT_TRUE(raw.ok());
  // Flip one bit in the nonce, the ciphertext and the tag in turn.
  for (size_t at : {size_t{0}, size_t{14}, raw->size() - 1}) {
    std::string bad = *raw;
    bad[at] ^= 1;
    auto r = (*enc)->Decrypt(Base64Encode(bad, Alphabet::kURL));
    EXPECT_FALSE(r.ok()) << "byte " << at;
  }
  // A wrong key fails at the tag check, "short" at the 28-byte minimum, and the last text at its
  // "*" while decoding.
  EXPECT_FALSE((*other)->Decrypt(*sealed).ok());
  EXPECT_FALSE((*enc)->Decrypt(Base64Encode("short", Alphabet::kURL)).ok());
  EXPECT_FALSE((*enc)->Decrypt("not*base64").ok());
}

// The nonce of a sealed text (its first 12 bytes).
std::string NonceOf(const std::string& sealed) {
  // A decoding failure gives an empty string, which the set in the next test would reject at its
  // second occurrence.
  auto raw = Base64Decode(sealed, Alphabet::kURL);
  return raw.ok() ? raw->substr(0, 12) : std::string();
}

TEST(Encryptor, NoncesNeverRepeat) {
  auto enc = NewEncryptor(kKey);
  ASSERT_TRUE(enc.ok());
  // Several refills of the per-thread nonce buffer, on two threads.
  std::set<std::string> seen;
  std::vector<std::string> other;
  std::thread t([&] {
    // One buffer holds 256 nonces, so 600 calls force at least two refills on each thread. Only
    // this thread touches the vector until the join.
    for (int i = 0; i < 600; ++i) other.push_back(NonceOf(*(*enc)->Encrypt("x")));
  });
  for (int i = 0; i < 600; ++i) {
    EXPECT_TRUE(seen.insert(NonceOf(*(*enc)->Encrypt("x"))).second);
  }
  t.join();
  for (const auto& n : other) {
    EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST(Encryptor, ForkedChildDoesNotReuseTheParentsNonces) {
  auto enc = NewEncryptor(kKey);
  ASSERT_TRUE(enc.ok());
  // Fills this thread's buffer before the fork, so that the child inherits a copy of the parent's
  // nonces.
  ASSERT_TRUE((*enc)->Encrypt("warm the buffer").ok());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its nonce through the pipe and leaves with _exit, so it runs neither the
  // checks below nor the parent's exit handlers.
  if (pid == 0) {
    std::string n = NonceOf(*(*enc)->Encrypt("child"));
    (void)!::write(fds[1], n.data(), n.size());
    ::_exit(0);
  }
  std::string parent = NonceOf(*(*enc)->Encrypt("parent"));
  char buf[12];
  ASSERT_EQ(::read(fds[0], buf, sizeof(buf)), 12);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The length is given because a nonce may contain zero bytes.
  EXPECT_NE(std::string(buf, 12), parent);
}

}  // namespace
}  // namespace ostrane::crypto
