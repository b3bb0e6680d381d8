#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/testing.h"

namespace ostrane::platform::http {
namespace {

TEST(HeadersTest, NamesIgnoreCase) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("Content-Type", "a");
  h.Add("vary", "Accept");
  EXPECT_EQ(h.Get("VARY"), "Origin");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("Missing"), "");

  // Set keeps the first field's place and drops the others.
  h.Set("VARY", "*");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->first, "Vary");
  EXPECT_EQ(h.begin()->second, "*");
  h.Set("X-New", "1");
  EXPECT_EQ(h.Get("x-new"), "1");
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 2u);
}

// Views of a list's text stay valid while it grows past its first block,
// whatever a value is set from (its own fields included); copies are deep,
// moves keep the text where it is, a cleared list starts over.
TEST(HeadersTest, TextStaysPutAsTheListGrowsCopiesAndMoves) {
  static constexpr std::string_view kConstant = "constant";
  Headers h;
  h.AddStatic("X-Static", kConstant);
  h.Add("Authorization", "Bearer " + std::string(600, 't'));
  std::string_view auth = h.Get("authorization");
  std::string_view first_static = h.Get("x-static");
  std::vector<std::string> want = {"constant", "Bearer " + std::string(600, 't')};
  for (int i = 0; i < 200; ++i) {
    h.Add("X-" + std::to_string(i), std::string(static_cast<size_t>(i % 40), 'v'));
    want.emplace_back(static_cast<size_t>(i % 40), 'v');
  }
  EXPECT_EQ(auth, want[1]);
  EXPECT_EQ(first_static.data(), kConstant.data());  // not copied
  // A value taken from the list itself, set on another field and on itself.
  h.Set("X-7", h.Get("Authorization"));
  h.Set("Authorization", h.Get("authorization").substr(0, 10));
  want[1] = "Bearer ttt";
  want[2 + 7] = "Bearer " + std::string(600, 't');
  h.Add("", "");
  want.emplace_back("");
  ASSERT_EQ(h.size(), want.size());
  size_t i = 0;
  for (const auto& [name, value] : h) {
    EXPECT_EQ(value, want[i]) << name;
    ++i;
  }

  Headers copy = h;
  Headers moved = std::move(h);
  std::string_view moved_auth = moved.Get("Authorization");
  h.Clear();
  h.Add("After", "clear");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("after"), "clear");
  EXPECT_EQ(copy.size(), want.size());
  EXPECT_EQ(copy.Get("x-7"), want[2 + 7]);
  EXPECT_NE(copy.Get("x-7").data(), moved.Get("x-7").data());
  EXPECT_EQ(moved_auth, "Bearer ttt");
  copy = moved;
  EXPECT_EQ(copy.Get("X-199"), std::string(199 % 40, 'v'));
}

// Every byte value at every offset of strings that take the sixteen-byte
// path once, twice and not at all, against the rule byte by byte.
TEST(HeadersTest, FieldValueBytesAtEveryOffset) {
  for (int b = 0; b < 256; ++b) {
    const bool allowed = b == '\t' || (b >= 0x20 && b != 0x7f);
    for (size_t len : {1, 15, 16, 17, 33, 40}) {
      for (size_t at = 0; at < len; ++at) {
        std::string s(len, 'a');
        s[at] = static_cast<char>(b);
        ASSERT_EQ(IsFieldValue(s), allowed) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_TRUE(IsFieldValue(""));
  EXPECT_TRUE(IsToken("Content-Type"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("a b"));
  EXPECT_FALSE(IsToken("a:b"));
}

TEST(RequestTest, QueryValueDecodes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello+world%21", "q", "hello world!"},
      {"na%6De=x", "name", "x"},
      {"flag", "flag", ""},
      {"a=%zz&a=ok", "a", "ok"},  // a bad escape skips the pair
      {"a=1;b=2&a=3", "a", "3"},  // so does a semicolon
      {"tenant_id=t%2F1", "tenant_id", "t/1"},
      {"", "a", ""},
      {"a=1", "A", ""},
  };
  for (const auto& [query, name, want] : cases) {
    SCOPED_TRACE(std::string(query).append(" / ").append(name));
    Request req;
    req.query = query;
    EXPECT_EQ(req.QueryValue(name), want);
  }
}

TEST(ResponseRecorderTest, RecordsAndBreaks) {
  ResponseRecorder w;
  EXPECT_EQ(w.code(), 200);
  RunTask([](ResponseRecorder& w) -> Task<void> {
    WriteText(w, 201, "text/plain", "a");
    EXPECT_TRUE((co_await w.Flush()).ok());
    w.Write("b");
    w.BreakConnection();
    Error e = co_await w.Flush();
    EXPECT_FALSE(e.ok());
  }(w));
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.body(), "ab");
  EXPECT_EQ(w.flushes(), 1);
  EXPECT_TRUE(w.committed());
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain");
}

TEST(RunTaskTest, RethrowsFailures) {
  EXPECT_THROW(RunTask([]() -> Task<void> {
                 throw std::runtime_error("x");
                 co_return;
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace ostrane::platform::http
