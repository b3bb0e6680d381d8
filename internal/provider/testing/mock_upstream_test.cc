// The fixture's own behaviours that the adapter tests do not show.

#include "internal/provider/testing/mock_upstream.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/provider/testing/run.h"
#include "platform/httpclient/client.h"

namespace ostrane::provider::testing {
namespace {

namespace httpclient = platform::httpclient;
using namespace std::chrono_literals;

// Run() blocks until the call completes, so the local request and context outlive the coroutine
// that refers to them.
Result<httpclient::Response> Get(Loop& loop, const httpclient::Client& c, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  Context ctx;
  return loop.Run(c.Do(req, ctx));
}

TEST(MockUpstreamTest, DelayHangAndRelease) {
  MockUpstream up({.capture_raw = true});
  Loop loop;
  httpclient::Client client(httpclient::Transport::Create({}), 0ms);

  Reply delayed = Reply::JSON(201, R"({"ok":true})");
  delayed.delay = 200ms;
  up.SetReply(delayed);
  // Taken before the request is sent, so the measured time covers the whole 200 ms delay.
  auto start = std::chrono::steady_clock::now();
  Result<httpclient::Response> r = Get(loop, client, up.url() + "/slow");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");

  // A hanging reply ends (with an empty 200) once released.
  up.SetReply(Reply::Hang());
  // The hook runs before the reply is chosen, so the release is already in force when the hang
  // begins and the wait returns at once.
  up.OnRequest([&](const RecordedRequest&) { up.Release(); });
  r = Get(loop, client, up.url() + "/hang?x=1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  EXPECT_EQ(up.request_count(), 2u);
  EXPECT_EQ(up.last().target, "/hang?x=1");
  // Both requests came over one kept-alive connection, which counts once because its address and
  // port stay the same.
  EXPECT_EQ(up.connections(), 1);
  EXPECT_NE(up.raw().find("GET /slow HTTP/1.1\r\n"), std::string::npos) << up.raw();
}

}  // namespace
}  // namespace ostrane::provider::testing
