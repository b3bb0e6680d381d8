/*
 * Runs the token code through its public functions: base64url, token parsing, signature checks,
 * key import, key set filtering and claim rules. Signature tests take key pairs from one shared
 * set, write them out as JWK text and import that text again, so the verifying key comes from its
 * public JSON form alone. Many tests are tables of cases run by one loop, which adds the case's
 * name or input to the failure message. Claim tests pass a fixed instant as the current time, so
 * their results do not depend on the clock.
 */
#include "internal/middleware/jwt.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/middleware/jwt_testing.h"

namespace ostrane::middleware::jwt {
namespace {

using testing::Jwks;
using testing::TestKey;

// Keys are slow to generate: one set per test binary.
struct Keys {
  // Two RSA keys let a signature by one be checked against the other, where type and algorithm fit
  // and only the key differs.
  std::shared_ptr<TestKey> rsa = TestKey::RSA();
  std::shared_ptr<TestKey> rsa2 = TestKey::RSA();
  std::shared_ptr<TestKey> p256 = TestKey::EC("P-256");
  std::shared_ptr<TestKey> p384 = TestKey::EC("P-384");
  std::shared_ptr<TestKey> p521 = TestKey::EC("P-521");
  // Partner of p256 for the wrong-key check. P-384 and P-521 have no partner, so their rows in
  // EveryAlgorithm carry nullptr.
  std::shared_ptr<TestKey> p256b = TestKey::EC("P-256");
};
// Generates the keys on the first call and never deletes them, so raw pointers taken from the set
// stay valid in every test. If generation throws, the static stays uninitialized and the next call
// tries again.
const Keys& K() {
  static const Keys* keys = new Keys();
  return *keys;
}

// Turns JWK text into a key. A failed import is recorded without ending the test, because gtest's
// ASSERT macros cannot be used in a function that returns a value; the result is then null.
std::shared_ptr<const PublicKey> Import(const std::string& jwk) {
  auto key = PublicKey::FromJwk(boost::json::parse(jwk).as_object());
  EXPECT_TRUE(key.ok()) << key.error().message();
  return key.ok() ? key.value() : nullptr;
}

TEST(Base64Url, Decode) {
  struct Case {
    // A std::string and not a C string, so that the row with an embedded NUL keeps its full length
    // of 4.
    std::string in;
    bool ok;
    std::string want;
  };
  // Each character carries 6 bits: two give 12 bits and one byte, three give 18 bits and two
  // bytes, while a single one cannot fill a byte. In "-_8" the values 62, 63 and 60 form 111110
  // 111111 111100, which is FB FF plus two zero bits left over.
  const Case cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"},
      {"-_8", true, "\xfb\xff"},
      {"Zm9v=", false, ""},  // padding is not part of base64url in JWS
      {"Zg==", false, ""},
      {"Zm+v", false, ""},  // standard alphabet
      {"Zm/v", false, ""},
      {"Z", false, ""},  // no encoding has this length
      {"Zm9v\n", false, ""},
      {"Zm 9v", false, ""},
      {std::string("Zm\0v", 4), false, ""},
  };
  for (const Case& c : cases) {
    auto got = Base64UrlDecode(c.in);
    EXPECT_EQ(got.ok(), c.ok) << c.in;
    // The value is read only when decoding succeeded; rejected rows leave `want` empty and it is
    // not compared.
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Lengths 0 to 69 cover every remainder modulo 3, and so each form the last group can take.
TEST(Base64Url, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    auto back = Base64UrlDecode(Base64UrlEncode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    // Appending after the check makes the first round test the empty string. The step of 37 is
    // odd, so the 70 values differ modulo 256: 200, 237, 18 and so on, with many above 127.
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
}

TEST(ParseCompact, RejectsMalformedTokens) {
  // A properly signed token. It is the accepted case at the end, and with ".x" added it has a
  // fourth segment as its only defect.
  const std::string good = K().rsa->Token(Alg::kRS256, "k1", R"({"sub":"u"})");
  const std::string b64_header_none = Base64UrlEncode(R"({"alg":"none"})");
  const std::string body = Base64UrlEncode(R"({"sub":"u"})");
  struct Case {
    std::string name;
    std::string token;
  };
  // The rows with a bad header and the ending ".c2ln" keep a payload and signature that decode, so
  // the header alone can cause the refusal. The "crit" row also carries the "exp" member it lists,
  // so it is not refused for naming an absent one.
  const Case cases[] = {
      {"empty", ""},
      {"two segments", "a.b"},
      {"four segments", good + ".x"},
      {"alg none", b64_header_none + "." + body + "."},
      {"alg HS256", Base64UrlEncode(R"({"alg":"HS256"})") + "." + body + ".c2ln"},
      {"alg missing", Base64UrlEncode(R"({"kid":"k1"})") + "." + body + ".c2ln"},
      {"alg unknown", Base64UrlEncode(R"({"alg":"RS1"})") + "." + body + ".c2ln"},
      {"alg not a string", Base64UrlEncode(R"({"alg":256})") + "." + body + ".c2ln"},
      {"kid not a string", Base64UrlEncode(R"({"alg":"RS256","kid":7})") + "." + body + ".c2ln"},
      {"crit", Base64UrlEncode(R"({"alg":"RS256","crit":["exp"],"exp":1})") + "." + body + ".c2ln"},
      {"header not JSON", Base64UrlEncode("{alg}") + "." + body + ".c2ln"},
      {"header an array", Base64UrlEncode(R"(["RS256"])") + "." + body + ".c2ln"},
      {"header bad base64", "eyJhbGciOiJSUzI1NiJ9=." + body + ".c2ln"},
      {"payload bad base64", Base64UrlEncode(R"({"alg":"RS256"})") + ".a+b.c2ln"},
      {"signature bad base64", Base64UrlEncode(R"({"alg":"RS256"})") + "." + body + ".c2l/"},
      {"inner space", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseCompact(c.token).ok()) << c.name;
  }

  auto parsed = ParseCompact(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->alg, Alg::kRS256);
  EXPECT_EQ(parsed->kid, "k1");
  EXPECT_EQ(parsed->payload, R"({"sub":"u"})");
  // Cutting at the last dot removes just the signature, which leaves the exact text that was
  // signed.
  EXPECT_EQ(parsed->signing_input, good.substr(0, good.rfind('.')));
}

TEST(VerifySignature, EveryAlgorithm) {
  struct Case {
    Alg alg;
    // Borrowed from the shared key set, which outlives the table.
    const TestKey* key;
    const TestKey* other;  // same type, different key
  };
  const Case cases[] = {
      {Alg::kRS256, K().rsa.get(), K().rsa2.get()},   {Alg::kRS384, K().rsa.get(), K().rsa2.get()},
      {Alg::kRS512, K().rsa.get(), K().rsa2.get()},   {Alg::kPS256, K().rsa.get(), K().rsa2.get()},
      {Alg::kPS384, K().rsa.get(), K().rsa2.get()},   {Alg::kPS512, K().rsa.get(), K().rsa2.get()},
      {Alg::kES256, K().p256.get(), K().p256b.get()}, {Alg::kES384, K().p384.get(), nullptr},
      {Alg::kES512, K().p521.get(), nullptr},
  };
  // The algorithm is passed separately and this text is only signed as bytes, so one input serves
  // all rows.
  const std::string input = "eyJhbGciOiJ4In0.eyJzdWIiOiJ1In0";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(AlgName(c.alg)));
    auto key = Import(c.key->Jwk("k"));
    ASSERT_NE(key, nullptr);
    // VerifySignature requires a key that accepts the algorithm, so this must hold before the
    // calls below.
    ASSERT_TRUE(key->Accepts(c.alg));
    std::string sig = c.key->Sign(c.alg, input);
    EXPECT_TRUE(VerifySignature(c.alg, *key, input, sig).ok());
    EXPECT_FALSE(VerifySignature(c.alg, *key, input + "x", sig).ok()) << "tampered input";
    std::string flipped = sig;
    // The length stays right, so the refusal must come from the content. For ES256 the signature
    // has 64 bytes and index 32 is the first byte of S.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(VerifySignature(c.alg, *key, input, flipped).ok()) << "tampered signature";
    // Leaves 255 bytes for a 2048-bit RSA key and 63 for P-256, which no longer divide into equal
    // R and S.
    EXPECT_FALSE(VerifySignature(c.alg, *key, input, sig.substr(1)).ok()) << "short signature";
    EXPECT_FALSE(VerifySignature(c.alg, *key, input, "").ok()) << "empty signature";
    if (c.other != nullptr) {
      auto other = Import(c.other->Jwk("o"));
      EXPECT_FALSE(VerifySignature(c.alg, *other, input, sig).ok()) << "other key";
    }
  }
  // An RSA signature is exactly as long as the modulus. One whose leading
  // byte is zero still encodes the same integer without that byte: the
  // shortened form must be refused too (PSS signatures are random, so sign
  // until one starts with zero).
  {
    std::string sig;
    // The modulus has its top bit set, so at least about 1 signature in 256 starts with a zero
    // byte. All 4096 attempts miss with a chance of roughly one in nine million.
    for (int i = 0; i < 4096 && (sig.empty() || sig[0] != '\0'); ++i) {
      sig = K().rsa->Sign(Alg::kPS256, input);
    }
    // Stops the test if the loop ran out of attempts, since the checks below mean something only
    // with a leading zero.
    ASSERT_EQ(sig[0], '\0');
    auto key = Import(K().rsa->Jwk("k"));
    EXPECT_TRUE(VerifySignature(Alg::kPS256, *key, input, sig).ok());
    EXPECT_FALSE(VerifySignature(Alg::kPS256, *key, input, sig.substr(1)).ok());
  }
  // The padding scheme is part of the algorithm: a PKCS#1 v1.5 signature is
  // not a PSS one, and the hash is fixed too.
  auto rsa = Import(K().rsa->Jwk("k"));
  // This JWK names no "alg", so the key accepts all three algorithms used here and the refusal has
  // to come from the signature check itself.
  EXPECT_FALSE(VerifySignature(Alg::kPS256, *rsa, input, K().rsa->Sign(Alg::kRS256, input)).ok());
  EXPECT_FALSE(VerifySignature(Alg::kRS256, *rsa, input, K().rsa->Sign(Alg::kPS256, input)).ok());
  EXPECT_FALSE(VerifySignature(Alg::kRS256, *rsa, input, K().rsa->Sign(Alg::kRS384, input)).ok());
}

TEST(PublicKey, AcceptsOnlyMatchingAlgorithms) {
  auto rsa = Import(K().rsa->Jwk("r"));
  auto p256 = Import(K().p256->Jwk("e"));
  auto p384 = Import(K().p384->Jwk("e"));
  // Same RSA key, now bound to one algorithm. PS256 fits its type but must still be refused, while
  // "use":"sig" must not prevent the import.
  auto rs256_only = Import(K().rsa->Jwk("r", R"("alg":"RS256","use":"sig")"));
  struct Case {
    const char* name;
    const PublicKey* key;
    Alg alg;
    bool want;
  };
  const Case cases[] = {
      {"RSA/RS256", rsa.get(), Alg::kRS256, true},
      {"RSA/PS512", rsa.get(), Alg::kPS512, true},
      {"RSA/ES256", rsa.get(), Alg::kES256, false},
      {"P-256/ES256", p256.get(), Alg::kES256, true},
      {"P-256/ES384", p256.get(), Alg::kES384, false},
      {"P-384/ES256", p384.get(), Alg::kES256, false},
      {"P-256/RS256", p256.get(), Alg::kRS256, false},
      {"alg RS256/RS256", rs256_only.get(), Alg::kRS256, true},
      {"alg RS256/PS256", rs256_only.get(), Alg::kPS256, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key->Accepts(c.alg), c.want) << c.name;
  }
}

TEST(PublicKey, RejectsBadJwks) {
  std::string good = K().p256->Jwk("e");
  // The coordinates come from a valid key, so the EC rows below can each spoil one property and
  // keep the rest.
  auto obj = boost::json::parse(good).as_object();
  std::string x = std::string(obj["x"].as_string());
  std::string y = std::string(obj["y"].as_string());
  // (x, y+1) is not on the curve.
  std::string y_bytes = *Base64UrlDecode(y);
  // Changes the lowest bit of the big-endian number, moving y by one. The coordinate keeps its 32
  // bytes, so the curve equation has to refuse it and not the length check.
  y_bytes.back() ^= 0x01;
  const std::string off_curve =
      R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + Base64UrlEncode(y_bytes) + R"("})";
  struct Case {
    const char* name;
    std::string jwk;
  };
  // Dropping 4 characters from x removes 3 bytes and leaves 29 of 32. In the mismatch row, 32-byte
  // coordinates meet P-384, which needs 48.
  const Case cases[] = {
      {"point off the curve", off_curve},
      {"short x", R"({"kty":"EC","crv":"P-256","x":")" + x.substr(4) + R"(","y":")" + y + R"("})"},
      {"curve mismatch", R"({"kty":"EC","crv":"P-384","x":")" + x + R"(","y":")" + y + R"("})"},
      {"unknown curve", R"({"kty":"EC","crv":"secp256k1","x":")" + x + R"(","y":")" + y + R"("})"},
      {"EC without y", R"({"kty":"EC","crv":"P-256","x":")" + x + R"("})"},
      {"RSA without n", R"({"kty":"RSA","e":"AQAB"})"},
      {"RSA bad base64", R"({"kty":"RSA","n":"a+b","e":"AQAB"})"},
      {"oct key", R"({"kty":"oct","k":"c2VjcmV0"})"},
      {"OKP key",
       R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"},
      {"encryption key", K().rsa->Jwk("r", R"("use":"enc")")},
      {"no kty", R"({"n":"AQAB","e":"AQAB"})"},
      {"kid not a string", R"({"kty":"RSA","kid":1,"n":"AQAB","e":"AQAB"})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(PublicKey::FromJwk(boost::json::parse(c.jwk).as_object()).ok()) << c.name;
  }
}

TEST(ParseJwks, SkipsKeysItCannotUse) {
  // Of five entries the first and last survive, in document order. The "7" is valid JSON but no
  // object, and must not spoil the set.
  auto set = ParseJwks(
      Jwks({K().rsa->Jwk("r1"), R"({"kty":"oct","k":"c2VjcmV0"})",
            K().rsa2->Jwk("enc", R"("use":"enc")"), "7", K().p256->Jwk("e1", R"("use":"sig")")}));
  ASSERT_TRUE(set.ok()) << set.error().message();
  // Must stop the test on a wrong count, because the next lines index both entries.
  ASSERT_EQ(set->keys.size(), 2u);
  EXPECT_EQ(set->keys[0]->kid(), "r1");
  EXPECT_EQ(set->keys[1]->kid(), "e1");

  EXPECT_EQ(set->Candidates("r1", Alg::kRS256).size(), 1u);
  EXPECT_EQ(set->Candidates("r1", Alg::kES256).size(), 0u) << "kid of a key of another type";
  EXPECT_EQ(set->Candidates("nope", Alg::kRS256).size(), 0u);
  // Both keys are considered without a kid, and the algorithm then removes the RSA one.
  EXPECT_EQ(set->Candidates("", Alg::kES256).size(), 1u) << "no kid: every fitting key";

  for (const char* doc : {"", "[]", "{}", R"({"keys":{}})", "not json"}) {
    EXPECT_FALSE(ParseJwks(doc).ok()) << doc;
  }
  // An empty array is still a key set, unlike the documents above, which lack a "keys" array.
  auto empty = ParseJwks(R"({"keys":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->keys.empty());
}

TEST(CheckClaims, Table) {
  using std::chrono::seconds;
  // The shared `exp` below lies 600 seconds after this instant.
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  const std::string iss = R"("iss":"https://idp/realms/r")";
  const std::string aud = R"("aud":"ostrane")";
  const std::string exp = R"("exp":1700000600)";
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    // Seconds of grace after "exp"; rows that omit it get none.
    int leeway = 0;
  };
  // Boundaries: "exp" equal to now is refused, half a second later is accepted, so fractions
  // count. With leeway 30, an "exp" 10 seconds ago leaves 20 seconds, while 40 seconds ago is 10
  // too late. "nbf" may be exactly 300 seconds ahead. An "exp" of 1e300 must count as far future
  // and not overflow into the past. One number in an "aud" array refuses the token even beside the
  // right name.
  const Case cases[] = {
      {"valid", "{" + iss + "," + aud + "," + exp + "}", true},
      {"aud array", "{" + iss + R"(,"aud":["account","ostrane"],)" + exp + "}", true},
      {"aud array without client", "{" + iss + R"(,"aud":["account"],)" + exp + "}", false},
      {"aud array with a number", "{" + iss + R"(,"aud":["ostrane",1],)" + exp + "}", false},
      {"aud other", "{" + iss + R"(,"aud":"other",)" + exp + "}", false},
      {"aud number", "{" + iss + R"(,"aud":5,)" + exp + "}", false},
      {"aud missing", "{" + iss + "," + exp + "}", false},
      {"iss other", R"({"iss":"https://idp/realms/other",)" + aud + "," + exp + "}", false},
      {"iss with trailing slash", R"({"iss":"https://idp/realms/r/",)" + aud + "," + exp + "}",
       false},
      {"iss missing", "{" + aud + "," + exp + "}", false},
      {"iss number", R"({"iss":1,)" + aud + "," + exp + "}", false},
      {"exp missing", "{" + iss + "," + aud + "}", false},
      {"exp null", "{" + iss + "," + aud + R"(,"exp":null})", false},
      {"exp string", "{" + iss + "," + aud + R"(,"exp":"1700000600"})", false},
      {"exp past", "{" + iss + "," + aud + R"(,"exp":1699999999})", false},
      {"exp now", "{" + iss + "," + aud + R"(,"exp":1700000000})", false},
      {"exp fractional, future", "{" + iss + "," + aud + R"(,"exp":1700000000.5})", true},
      {"exp huge", "{" + iss + "," + aud + R"(,"exp":1e300})", true},
      {"exp past within leeway", "{" + iss + "," + aud + R"(,"exp":1699999990})", true, 30},
      {"exp past beyond leeway", "{" + iss + "," + aud + R"(,"exp":1699999960})", false, 30},
      {"nbf 4 min ahead", "{" + iss + "," + aud + "," + exp + R"(,"nbf":1700000240})", true},
      {"nbf 5 min ahead", "{" + iss + "," + aud + "," + exp + R"(,"nbf":1700000300})", true},
      {"nbf 6 min ahead", "{" + iss + "," + aud + "," + exp + R"(,"nbf":1700000360})", false},
      {"nbf past", "{" + iss + "," + aud + "," + exp + R"(,"nbf":1600000000})", true},
      {"nbf string", "{" + iss + "," + aud + "," + exp + R"(,"nbf":"0"})", false},
  };
  for (const Case& c : cases) {
    ClaimRules rules;
    // The rules hold views, so the text must outlive them; string literals do.
    rules.issuer = "https://idp/realms/r";
    rules.audience = "ostrane";
    rules.exp_leeway = seconds(c.leeway);
    auto got = CheckClaims(boost::json::parse(c.payload).as_object(), rules, now);
    EXPECT_EQ(got.ok(), c.ok) << c.name << (got.ok() ? "" : ": " + got.error().message());
  }
}

// With "exp" 1000 and leeway 10 the deadline is 1010. It follows from the token and the rules, not
// from the current time of 900.
TEST(CheckClaims, ReturnsTheAcceptanceDeadline) {
  ClaimRules rules;
  rules.issuer = "i";
  rules.audience = "a";
  rules.exp_leeway = std::chrono::seconds(10);
  auto got = CheckClaims(boost::json::parse(R"({"iss":"i","aud":"a","exp":1000})").as_object(),
                         rules, std::chrono::system_clock::time_point(std::chrono::seconds(900)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::chrono::system_clock::time_point(std::chrono::seconds(1010)));
}

}  // namespace
}  // namespace ostrane::middleware::jwt
