/*
 * Checks the exact text the JSON encoder produces, through its free functions for strings and
 * doubles and through chained calls on a writer. Tables pin chosen inputs to their text, while
 * loops sweep lengths, offsets and magnitudes around the points where the encoder changes path.
 * The writer tests look at the state kept between calls, which is the pending comma and the output
 * buffer.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace ostrane::platform::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string DoubleText(double v) {
  std::string out;
  AppendDouble(out, v);
  return out;
}

TEST(AppendQuotedTest, Escaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"named controls", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"del is kept", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multibyte kept", "é€😀", "\"é€😀\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated at end after valid", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"characters kept around escapes", "é\"é<é\nà\x80ç\u2028ü",
       R"("é\"é\u003cé\nà\ufffdç\u2028ü")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << c.name;
  }
}

// Strings are scanned in blocks of sixteen, a short one or the tail of a
// long one in a last, partial block: a byte that needs escaping must be
// found at any offset of each.
TEST(AppendQuotedTest, SpecialByteAtEveryOffsetOfLongText) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},    {"\\", R"(\\)"},          {"<", R"(\u003c)"},    {">", R"(\u003e)"},
      {"&", R"(\u0026)"}, {"\n", R"(\n)"},          {"\x1f", R"(\u001f)"}, {"\x7f", "\x7f"},
      {" ", " "},         {"\xc3\xa9", "\xc3\xa9"}, {"\x80", R"(\ufffd)"}};
  for (const auto& [in, want] : specials) {
    // The lengths lie around 4, 8 and 16, where copying and scanning change method. At 17, one
    // full block is scanned, then the last sixteen bytes are loaded again and the fifteen already
    // seen are shifted out.
    for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 31, 32, 33, 47}) {
      for (size_t at = 0; at < len; ++at) {
        std::string text(len, 'a');
        text.replace(at, 1, in);
        std::string expected =
            "\"" + std::string(at, 'a') + want + std::string(len - at - 1, 'a') + "\"";
        ASSERT_EQ(Quoted(text), expected)
            << "byte " << static_cast<int>(in[0]) << " at " << at << " of " << len;
      }
    }
  }
}

TEST(AppendDoubleTest, HouseFormat) {
  struct Case {
    double in;
    const char* want;
  };
  // Both limits of the plain range are covered: 1e-6 and 1e20 are plain, 9.9e-7 and 1e21 take an
  // exponent. A one-digit negative exponent loses its padding zero (1e-7), while 1e-10 stays
  // whole.
  const Case cases[] = {
      {static_cast<double>(0.85f), "0.8500000238418579"},
      {0.85, "0.85"},
      {1e-7, "1e-7"},
      {9.9e-7, "9.9e-7"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {-2.5e-8, "-2.5e-8"},
      {1e-10, "1e-10"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456.789, "123456.789"},
      {3, "3"},
      {-3, "-3"},
      {0.1, "0.1"},
      {100, "100"},
      {1.25, "1.25"},
      {0, "0"},
      {-0.0, "-0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123e-20, "1.23e-18"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoubleText(c.in), c.want) << "input " << c.in;
  }
}

// From 1e-6 to 1e15 the house text is the shortest fixed-point text, which
// the standard library gives too (above, where doubles are integers farther
// apart, the house text ends in zeros as JavaScript's does): every value with
// a few decimals (the usual parameters) and a spread of others must match it.
TEST(AppendDoubleTest, PlainRangeMatchesShortestFixedText) {
  auto shortest_fixed = [](double v) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
  };
  // 1e9 is just too large for the short-decimal path, and 999999999.999999 uses the full six
  // decimals it tries. 0.1 + 0.2 needs seventeen, so it falls through to the shortest-digits
  // conversion.
  std::vector<double> values = {
      0.5,       2.5,     -0.25, 0.95, 1e-6,          9.99e-7, 1e9, 1e9 - 1e-6, 999999999.999999,
      0.1 + 0.2, 1.0 / 3, 4.35,  0.07, 123456.1234567};
  // Seven decimals is one more than the short-decimal path tries. The factor 1000003 adds digits
  // and can pass 1e9: 2999 * 1000003 = 2999008997.
  for (int k = 0; k <= 7; ++k) {
    for (int64_t i = -3000; i <= 3000; i += 7) {
      values.push_back(static_cast<double>(i) / std::pow(10.0, k));
      values.push_back(static_cast<double>(i * 1000003) / std::pow(10.0, k));
    }
  }
  uint64_t bits = 0x3ff0000000000000;  // a spread of doubles from about 1e-6 up
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    double v;
    uint64_t b = (bits >> 12) | 0x3eb0000000000000ull;  // exponent near 2^-20
    // Each step in the exponent field doubles the value, and 69 steps from 2^-20 reach 2^49. The
    // field ends at 0x430, so the sum never carries into the sign bit.
    b += static_cast<uint64_t>(i % 70) << 52;           // up to about 2^50
    std::memcpy(&v, &b, sizeof(v));
    values.push_back(v);
  }
  for (double v : values) {
    // The spread overshoots at both ends: 2^-20 is about 9.54e-7, which the encoder writes with an
    // exponent, and 2^50 is about 1.13e15.
    if (v == 0 || std::fabs(v) < 1e-6 || std::fabs(v) >= 1e15) {
      continue;
    }
    ASSERT_EQ(DoubleText(v), shortest_fixed(v)) << "input " << v;
  }
}

TEST(WriterTest, NestingAndCommas) {
  Writer w;
  w.BeginObject()
      .Field("id", "x")
      .FieldInt("n", -7)
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .EndArray()
      .FieldBool("ok", true)
      .Key("u")
      .Uint(18446744073709551615ull)
      .FieldDouble("d", 0.5)
      .Key("f")
      .Float(0.85f)
      .Key("raw")
      .Raw(R"({"a":1})")
      .Key("empty")
      .String("")
      .EndObject()
      .Finish();
  // Closing {} sets the comma flag again, hence the comma before []. A key clears the flag, so its
  // value follows the colon directly.
  EXPECT_EQ(w.str(), R"({"id":"x","n":-7,"list":[1,{},[],null],"ok":true,"u":18446744073709551615,)"
                     R"("d":0.5,"f":0.8500000238418579,"raw":{"a":1},"empty":""})"
                     "\n");
}

TEST(WriterTest, KeysAreEscapedAndClearResets) {
  Writer w;
  w.BeginObject().Field("<k>", "v").EndObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e":"v"})");
  // EndObject left the comma flag set; unless it is reset too, the array below would start with a
  // comma.
  w.Clear();
  w.BeginArray().String("a").String("b").EndArray().Finish();
  EXPECT_EQ(w.str(), "[\"a\",\"b\"]\n");
}

TEST(WriterTest, KeysOfEveryLengthAroundTheInlinePathAreQuotedAsStrings) {
  // Short keys are checked byte by byte on their own path, longer ones go
  // through the string escaping: both must agree with it, comma included.
  for (const char* special : {"", "\"", "\\", "<", "\n", "\x7f", "\xc3\xa9", "\x80"}) {
    // Keys of up to 48 bytes can take the inline path. Putting \xc3\xa9 in place of one letter
    // lengthens a 48-byte key to 49, past that limit.
    for (size_t len : {1, 2, 15, 16, 47, 48, 49, 64}) {
      for (size_t at = 0; at < len; at += (len > 16 ? 7 : 1)) {
        std::string key(len, 'k');
        key.replace(at, 1, special);
        Writer w;
        // The member before it makes the tested key need a comma, which the inline path writes in
        // the same append as the key.
        w.BeginObject().FieldInt("a", 1).Key(key).Int(2).EndObject();
        ASSERT_EQ(w.str(), "{\"a\":1," + Quoted(key) + ":2}")
            << "special " << static_cast<int>(special[0]) << " at " << at << " of " << len;
      }
    }
  }
}

TEST(WriterTest, ReusedBufferStartsEmpty) {
  std::string buf = "left over";
  Writer w(std::move(buf));
  w.Bool(false);
  EXPECT_EQ(w.Take(), "false");
}

}  // namespace
}  // namespace ostrane::platform::json
