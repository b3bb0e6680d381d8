/*
 * Checks the encoder against exact bytes and the parser against a table of inputs, then against
 * one nested reply. Table rows hold the expected return value and the decoded fields, which are
 * compared only when a whole reply was parsed. Each row gets a fresh Reply, so untouched defaults,
 * such as an empty str, are checked too.
 */
#include "platform/redis/resp.h"

#include <gtest/gtest.h>

namespace ostrane::platform::redis {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.append(s);
  }
  return out;
}

TEST(RespTest, EncodesCommandsAsBulkArrays) {
  std::string out;
  // Both commands go into the same string, which shows that encoding appends. The empty argument
  // still takes a "$0" header and its own CRLF, and "a\r\nb" counts as 4 bytes.
  AppendCommand(out, {"SET", "k", ""});
  AppendCommand(out, {"GET", "a\r\nb"});
  EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n*2\r\n$3\r\nGET\r\n$4\r\na\r\nb\r\n");
}

TEST(RespTest, ParsesRepliesAndReportsPartialOrBrokenInput) {
  struct Case {
    const char* name;
    std::string in;
    size_t want_used;  // 0 = incomplete, kProtocolError = broken
    Reply::Type type;
    std::string str;
    int64_t integer;
  };
  // Byte counts include the line ends: ":-42\r\n" is 6. In the nesting row the tenth "*1" header
  // sits at depth 9, one past the limit of 8, so parsing fails before the integer is reached.
  const Case cases[] = {
      {"status", "+OK\r\n", 5, Reply::Type::kStatus, "OK", 0},
      {"error", "-NOSCRIPT No matching script\r\n", 30, Reply::Type::kError,
       "NOSCRIPT No matching script", 0},
      {"integer", ":-42\r\n", 6, Reply::Type::kInteger, "", -42},
      {"bulk with CRLF inside", "$4\r\na\r\nb\r\n", 10, Reply::Type::kBulk, "a\r\nb", 0},
      {"empty bulk", "$0\r\n\r\n", 6, Reply::Type::kBulk, "", 0},
      {"nil bulk", "$-1\r\n", 5, Reply::Type::kNil, "", 0},
      {"nil array", "*-1\r\n", 5, Reply::Type::kNil, "", 0},
      {"only the first of two replies", ":1\r\n:2\r\n", 4, Reply::Type::kInteger, "", 1},
      {"empty input", "", 0, Reply::Type::kNil, "", 0},
      {"line without CRLF", "+OK", 0, Reply::Type::kNil, "", 0},
      {"line with CR only", "+OK\r", 0, Reply::Type::kNil, "", 0},
      {"bulk body short", "$5\r\nabc", 0, Reply::Type::kNil, "", 0},
      {"array missing an element", "*2\r\n:1\r\n", 0, Reply::Type::kNil, "", 0},
      {"unknown type byte", "!3\r\n", kProtocolError, Reply::Type::kNil, "", 0},
      {"CR not followed by LF", "+OK\rX\r\n", kProtocolError, Reply::Type::kNil, "", 0},
      {"integer not a number", ":12a\r\n", kProtocolError, Reply::Type::kNil, "", 0},
      {"negative bulk length", "$-2\r\n", kProtocolError, Reply::Type::kNil, "", 0},
      {"bulk not ended by CRLF", "$1\r\nabX\r\n", kProtocolError, Reply::Type::kNil, "", 0},
      {"nesting too deep", Repeat("*1\r\n", 10) + ":1\r\n", kProtocolError, Reply::Type::kNil, "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    size_t used = ParseReply(c.in, r);
    // A mismatch ends the whole test here, so later rows are not run.
    ASSERT_EQ(used, c.want_used);
    if (used == 0 || used == kProtocolError) {
      continue;
    }
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.str, c.str);
    EXPECT_EQ(r.integer, c.integer);
  }
}

TEST(RespTest, ParsesNestedArrays) {
  Reply r;
  // After the 4-byte header the three elements take 17, 13 and 4 bytes, 38 in all. The inner array
  // must hand back the right offset for "+x" to be found.
  const std::string in = "*3\r\n$10\r\n1767225600\r\n*2\r\n:1\r\n$-1\r\n+x\r\n";
  ASSERT_EQ(ParseReply(in, r), in.size());
  ASSERT_EQ(r.type, Reply::Type::kArray);
  ASSERT_EQ(r.elements.size(), 3u);
  EXPECT_EQ(r.elements[0].str, "1767225600");
  ASSERT_EQ(r.elements[1].elements.size(), 2u);
  EXPECT_EQ(r.elements[1].elements[1].type, Reply::Type::kNil);
  EXPECT_EQ(r.elements[2].type, Reply::Type::kStatus);
}

}  // namespace
}  // namespace ostrane::platform::redis
