#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/httpclient/client.h"
#include "platform/httpclient/test_server.h"

namespace ostrane::platform::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Chunk;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ServerConn;
using testing::ServerRequest;
using testing::TestServer;

struct ScanResult {
  std::vector<std::string> lines;
  std::string err;           // empty when the scan ended cleanly
  size_t taken_at_once = 0;  // lines TryNext gave
};

// Serves `pieces` as separate chunks of one chunked body (optionally
// hanging up before the last chunk) and scans it: with Next alone, or
// trying TryNext first as the relays do.
ScanResult Scan(const std::vector<std::string>& pieces, size_t max_line, bool cut_off = false,
                bool try_first = false) {
  asio::io_context io;
  TestServer server(io, [&](const ServerRequest&, ServerConn& c) -> Task<bool> {
    co_await c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const auto& p : pieces) {
      co_await c.Write(Chunk(p));
    }
    if (cut_off) {
      co_return false;
    }
    co_return co_await c.Write(Chunk(""));
  });
  auto transport = Transport::Create({});
  Client client(transport, 0s);
  ScanResult out;
  testing::RunTest(io, [&]() -> Task<void> {
    Context ctx;
    Request req;
    req.url = server.url("/");
    auto r = co_await client.Open(req, ctx);
    if (!r.ok()) {
      out.err = "open: " + r.error().message();
      co_return;
    }
    LineScanner scanner(*r, max_line);
    for (;;) {
      if (try_first && scanner.TryNext()) {
        ++out.taken_at_once;
      } else if (!co_await scanner.Next()) {
        break;
      }
      out.lines.emplace_back(scanner.line());
    }
    out.err = scanner.err().ok() ? "" : scanner.err().message();
  });
  return out;
}

TEST(LineScanner, SplitsLines) {
  constexpr size_t kDefault = 64 * 1024;
  const std::string big(70 * 1024, 'x');
  const std::string fits(kDefault - 1, 'y');  // plus "\n" is exactly the limit
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t max_line;
    std::vector<std::string> want;
    const char* want_err;  // substring; nullptr = clean end
  };
  const Case cases[] = {
      {"lf", {"a\nb\n"}, kDefault, {"a", "b"}, nullptr},
      {"crlf", {"data: 1\r\n\r\ndata: 2\r\n"}, kDefault, {"data: 1", "", "data: 2"}, nullptr},
      {"empty lines kept", {"a\n\n\nb\n"}, kDefault, {"a", "", "", "b"}, nullptr},
      {"only cr inside kept", {"a\rb\n"}, kDefault, {"a\rb"}, nullptr},
      {"final line without newline", {"a\nlast"}, kDefault, {"a", "last"}, nullptr},
      {"final line with cr", {"a\r"}, kDefault, {"a"}, nullptr},
      {"lines across pieces",
       {"da", "ta: 1\n", "\r", "\ndata: [DO", "NE]\n"},
       kDefault,
       {"data: 1", "", "data: [DONE]"},
       nullptr},
      {"empty body", {}, kDefault, {}, nullptr},
      {"line at the limit",
       {fits.substr(0, 30000), fits.substr(30000) + "\n", "z\n"},
       kDefault,
       {fits, "z"},
       nullptr},
      {"line one over the limit", {fits + "y\n"}, kDefault, {}, "token too long"},
      {"70 KB line",
       {"ok\n", big.substr(0, 40000), big.substr(40000) + "\n"},
       kDefault,
       {"ok"},
       "token too long"},
      {"70 KB line without end", {big}, kDefault, {}, "token too long"},
      {"small limit", {"1234567\n12345678\n"}, 8, {"1234567"}, "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    for (bool try_first : {false, true}) {
      ScanResult got = Scan(c.pieces, c.max_line, /*cut_off=*/false, try_first);
      EXPECT_THAT(got.lines, ElementsAreArray(c.want)) << c.name << ", try_first " << try_first;
      if (c.want_err == nullptr) {
        EXPECT_EQ(got.err, "") << c.name << ", try_first " << try_first;
      } else {
        EXPECT_THAT(got.err, HasSubstr(c.want_err)) << c.name << ", try_first " << try_first;
      }
    }
  }
}

TEST(LineScanner, TryNextTakesOnlyWhatIsBufferedWhole) {
  // One piece of three lines and a partial one: after Next brings the piece
  // in, the next two lines come at once; the partial line does too only if
  // the second piece arrived with the first; the last one (no line feed
  // before the end) and the end itself always need Next.
  ScanResult got = Scan({"a\nb\r\nc\npar", "tial\nlast"}, 64 * 1024, /*cut_off=*/false,
                        /*try_first=*/true);
  EXPECT_THAT(got.lines, ElementsAreArray({"a", "b", "c", "partial", "last"}));
  EXPECT_EQ(got.err, "");
  EXPECT_GE(got.taken_at_once, 2u);
  EXPECT_LE(got.taken_at_once, 3u);
}

TEST(LineScanner, ReadErrorSurfacesAndDropsTheCutLine) {
  // The unfinished "data: par" must not be delivered when the read fails; after a clean end such a
  // tail counts as a last line, like "last" in the table above.
  ScanResult got = Scan({"data: 1\n", "data: par"}, 64 * 1024, /*cut_off=*/true);
  EXPECT_THAT(got.lines, ElementsAreArray({"data: 1"}));
  EXPECT_THAT(got.err, HasSubstr("unexpected EOF"));
}

}  // namespace
}  // namespace ostrane::platform::httpclient
