#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrane {
namespace {

TEST(DecodeUTF8Test, Table) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    size_t length;  // 0: not well-formed
  } cases[] = {
      {"A", U'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9", U'é', 2},
      {"\xc2\x80", 0x80, 2},
      {"\xe2\x9c\x93", U'✓', 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc3", 0, 0},              // truncated
      {"\xe2\x9c", 0, 0},          // truncated
      {"\xc3\x28", 0, 0},          // not a continuation byte
      {"\x80", 0, 0},              // continuation byte first
      {"\xff", 0, 0},              // no sequence starts with it
      {"\xc0\xaf", 0, 0},          // overlong '/'
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xf0\x80\x80\xaf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Alone, and after a byte, so that the offset is honoured.
    for (const std::string& s : {c.bytes, "x" + c.bytes}) {
      const DecodedCodePoint d = DecodeUTF8(s, s.size() - c.bytes.size());
      EXPECT_EQ(d.length, c.length);
      if (c.length > 0) {
        EXPECT_EQ(d.code_point, c.code_point);
      }
    }
  }
}

}  // namespace
}  // namespace ostrane
