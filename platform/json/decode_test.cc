/*
 * Checks the JSON decoding helpers through their public functions, mostly with tables of input and
 * exact expected text. Parsing tests cover error messages, trailing data, nesting depth and the
 * repair of broken text. Getter tests run a sample record through DecodeRecord to tell absent,
 * null, valid and wrongly typed fields apart. The remaining tests cover borrowed container
 * pointers and the output of WriteValue. Error texts are compared whole, so a change of wording in
 * the decoder has to be repeated here.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace ostrane::platform::json {
namespace {

TEST(ParseTest, ErrorsAndTrailingData) {
  struct Case {
    const char* name;
    std::string in;
    bool ignore_trailing;
    // A null pointer marks success, so an expected message can never be confused with it.
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"object", R"({"a":1})", false, nullptr},
      {"surrounding blanks", " \n[1,2]\t ", false, nullptr},
      {"empty", "", false, "EOF"},
      {"blank", "  \n ", false, "EOF"},
      {"truncated object", R"({"a":)", false, "unexpected EOF"},
      {"truncated string", R"("abc)", false, "unexpected EOF"},
      {"bad character", R"({"a":x})", false, "invalid character 'x' at offset 5"},
      {"second value", R"({"a":1} {"b":2})", false, "invalid character '{' after top-level value"},
      {"trailing garbage", "1x", false, "invalid character 'x' after top-level value"},
      {"second value ignored", R"({"a":1} {"b":2})", true, nullptr},
      {"garbage after value ignored", "[1]garbage", true, nullptr},
  };
  for (const Case& c : cases) {
    Result<boost::json::value> got = Parse(c.in, c.ignore_trailing);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error. It ends the whole test,
      // so later rows do not run after such a failure.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(ParseTest, DeepNestingIsAccepted) {
  // Boost.JSON limits nesting to 32 levels by default, so 200 levels parse only because ParseValue
  // raises the limit.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(Parse(deep).ok());
}

TEST(ParseObjectTest, RequiresObject) {
  Result<boost::json::object> got = ParseObject("[1]");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "expected object, got array");
  ASSERT_TRUE(ParseObject(R"({"k":"v"})").ok());
}

// A record decoded the way request handlers decode theirs.
struct Record {
  // The defaults are deliberately not zero values: a field left alone still shows "keep", 5 or
  // true, while one set from null shows "", 0 or false.
  std::string model = "keep";
  int64_t max_tokens = 5;
  int count = 5;
  double temperature = 5;
  bool stream = true;
  std::vector<std::string> stop = {"keep"};
  std::optional<bool> is_active;
  std::optional<double> top_p;
};

// Fields are read in this order and the first error ends the decoding, so fields before the faulty
// one may already have been written.
Error DecodeRecord(std::string_view body, Record* r) {
  Result<boost::json::object> obj = ParseObject(body);
  if (!obj.ok()) {
    return obj.error();
  }
  OSTRANE_RETURN_IF_ERROR(GetString(*obj, "model", &r->model));
  OSTRANE_RETURN_IF_ERROR(GetInt(*obj, "max_tokens", &r->max_tokens));
  // count goes through the int overload and max_tokens through the int64_t one, which gives the
  // two range checks separate coverage.
  OSTRANE_RETURN_IF_ERROR(GetInt(*obj, "count", &r->count));
  OSTRANE_RETURN_IF_ERROR(GetDouble(*obj, "temperature", &r->temperature));
  OSTRANE_RETURN_IF_ERROR(GetBool(*obj, "stream", &r->stream));
  OSTRANE_RETURN_IF_ERROR(GetStrings(*obj, "stop", &r->stop));
  OSTRANE_RETURN_IF_ERROR(GetBool(*obj, "is_active", &r->is_active));
  OSTRANE_RETURN_IF_ERROR(GetDouble(*obj, "top_p", &r->top_p));
  return Error();
}

TEST(GettersTest, AbsentKeepsNullZeroesUnknownIgnored) {
  Record absent;
  ASSERT_TRUE(DecodeRecord(R"({"unknown":{"x":[1]}})", &absent).ok());
  EXPECT_EQ(absent.model, "keep");
  EXPECT_EQ(absent.max_tokens, 5);
  EXPECT_EQ(absent.stop, std::vector<std::string>{"keep"});
  EXPECT_FALSE(absent.is_active.has_value());

  Record nulls;
  // The optionals start out empty, so they are filled first; otherwise the checks for nullopt
  // would pass even if null were ignored.
  nulls.is_active = true;
  nulls.top_p = 1;
  ASSERT_TRUE(DecodeRecord(R"({"model":null,"max_tokens":null,"count":null,"temperature":null,
      "stream":null,"stop":null,"is_active":null,"top_p":null})",
                           &nulls)
                  .ok());
  EXPECT_EQ(nulls.model, "");
  EXPECT_EQ(nulls.max_tokens, 0);
  EXPECT_EQ(nulls.count, 0);
  EXPECT_EQ(nulls.temperature, 0);
  EXPECT_FALSE(nulls.stream);
  EXPECT_TRUE(nulls.stop.empty());
  EXPECT_FALSE(nulls.is_active.has_value());
  EXPECT_FALSE(nulls.top_p.has_value());

  Record full;
  // 2.0 for an integer field takes the double branch of DecodeInt, and 1 for a double field takes
  // the int64 branch of DecodeDouble.
  ASSERT_TRUE(DecodeRecord(R"({"model":"gpt-4o","max_tokens":100,"count":2.0,"temperature":1,
      "stream":false,"stop":["a","b"],"is_active":false,"top_p":0.5})",
                           &full)
                  .ok());
  EXPECT_EQ(full.model, "gpt-4o");
  EXPECT_EQ(full.max_tokens, 100);
  EXPECT_EQ(full.count, 2);
  EXPECT_EQ(full.temperature, 1.0);
  EXPECT_FALSE(full.stream);
  EXPECT_EQ(full.stop, (std::vector<std::string>{"a", "b"}));
  // A present false must be told apart from nullopt, so presence is checked before the value.
  ASSERT_TRUE(full.is_active.has_value());
  EXPECT_FALSE(*full.is_active);
  EXPECT_EQ(full.top_p, 0.5);
}

TEST(GettersTest, WrongTypeErrors) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The range rows reach different checks: 1e300 fails in the double branch, 18446744073709551615
  // in the uint64 branch, and 4294967296, which is 2^32, fits int64_t but fails the narrowing to
  // int.
  const Case cases[] = {
      {R"({"stop":"x"})", R"(field "stop": expected array of strings, got string)"},
      {R"({"stop":["a",1]})", R"(field "stop": expected array of strings, got number at index 1)"},
      {R"({"model":["x"]})", R"(field "model": expected string, got array)"},
      {R"({"max_tokens":"10"})", R"(field "max_tokens": expected integer, got string)"},
      {R"({"max_tokens":1.5})", R"(field "max_tokens": expected integer, got fractional number)"},
      {R"({"max_tokens":1e300})", R"(field "max_tokens": number out of range)"},
      {R"({"max_tokens":18446744073709551615})", R"(field "max_tokens": number out of range)"},
      {R"({"count":4294967296})", R"(field "count": number out of range)"},
      {R"({"temperature":true})", R"(field "temperature": expected number, got boolean)"},
      {R"({"stream":"true"})", R"(field "stream": expected boolean, got string)"},
      {R"({"is_active":0})", R"(field "is_active": expected boolean, got number)"},
      {R"({"top_p":{}})", R"(field "top_p": expected number, got object)"},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh record, so fields written before an error do not carry over into the
    // next row.
    Record r;
    Error e = DecodeRecord(c.body, &r);
    ASSERT_FALSE(e.ok()) << c.body;
    EXPECT_EQ(e.message(), c.want) << c.body;
  }
}

TEST(GettersTest, NestedContainers) {
  Result<boost::json::object> obj = ParseObject(R"({"o":{"k":1},"a":[1],"n":null,"s":"x"})");
  ASSERT_TRUE(obj.ok());
  const boost::json::object* o = nullptr;
  const boost::json::array* a = nullptr;
  ASSERT_TRUE(GetObject(*obj, "o", &o).ok());
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o->contains("k"));
  ASSERT_TRUE(GetArray(*obj, "a", &a).ok());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size(), 1u);
  // o still points at the object found above, so this also shows that a null field resets the
  // pointer instead of leaving the old one.
  ASSERT_TRUE(GetObject(*obj, "n", &o).ok());
  EXPECT_EQ(o, nullptr);
  ASSERT_TRUE(GetArray(*obj, "missing", &a).ok());
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(GetObject(*obj, "s", &o).message(), R"(field "s": expected object, got string)");
  EXPECT_EQ(GetArray(*obj, "o", &a).message(), R"(field "o": expected array, got object)");
}

TEST(WriteValueTest, HouseConventions) {
  // The sample has unsorted keys at two levels, a mix of value types, and the largest uint64
  // value, which would not survive a trip through int64 or double.
  Result<boost::json::value> v =
      Parse(R"({"b":[1,2.5,1e-7,"<x>",true,null],"a":{"z":1,"y":-2},"c":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  Writer sorted;
  // The default is to sort: "a" moves ahead of "b" and, inside it, "y" ahead of "z", while the
  // array keeps its order.
  WriteValue(sorted, *v);
  EXPECT_EQ(sorted.str(), R"({"a":{"y":-2,"z":1},"b":[1,2.5,1e-7,"\u003cx\u003e",true,null],)"
                          R"("c":18446744073709551615})");
  Writer stored;
  WriteValue(stored, *v, /*sort_keys=*/false);
  EXPECT_EQ(stored.str(), R"({"b":[1,2.5,1e-7,"\u003cx\u003e",true,null],"a":{"z":1,"y":-2},)"
                          R"("c":18446744073709551615})");
}

// Strings are read as text: a byte that starts no UTF-8 sequence, and an
// escaped surrogate that is not half of a pair, read as U+FFFD.
TEST(ParseTest, InvalidTextReadsAsReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string
  };
  // The UTF-8 encoding of U+FFFD, expected once per replaced byte or escape.
  const std::string r = "\xEF\xBF\xBD";
  // Rows with raw broken bytes are repaired before the first parse. Rows with a lone surrogate
  // escape are valid UTF-8, so they are repaired only after that parse fails. The pair d83d, de00
  // combines to 0x10000 + 0xF400 + 0x200, which is U+1F600.
  const Case cases[] = {
      {"\"a\xff\"", "a" + r},
      {"\"\xc3\"", r},                                      // truncated sequence
      {"\"\xc0\xaf\"", r + r},                              // overlong form
      {"\"\xed\xa0\x80x\"", r + r + r + "x"},               // encoded surrogate
      {R"("x \ud800 y")", "x " + r + " y"},                 // lone high
      {R"("x \udc00")", "x " + r},                          // lone low
      {R"("\ud800")", r},                                   // high at the end
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},  // lone high, then a pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},            // a pair stays
      {R"("\\ud800")", "\\ud800"},                          // an escaped backslash, no escape
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},                   // valid text untouched
  };
  for (const Case& c : cases) {
    Result<boost::json::value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    ASSERT_TRUE(v->is_string()) << c.in;
    EXPECT_EQ(std::string(v->get_string()), c.want) << c.in;
  }
  // A real syntax error is still one, with or without bad text before it.
  EXPECT_FALSE(Parse("{\"a\":\"\xff\",}").ok());
  // Nothing here can be replaced, so the first error is returned without a second attempt.
  EXPECT_FALSE(Parse("[1,]").ok());
  // ParseBody: null is an empty record; what follows the value is not read.
  auto body = ParseBody("null");
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(body->empty());
  body = ParseBody(R"({"a":1} trailing)");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->size(), 1u);
  EXPECT_EQ(ParseBody("[]").error().message(), "expected object, got array");
  // An empty body is an error, unlike a body of null, which gives an empty record.
  EXPECT_EQ(ParseBody("").error().message(), "EOF");
}

}  // namespace
}  // namespace ostrane::platform::json
