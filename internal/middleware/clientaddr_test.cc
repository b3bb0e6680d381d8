#include "internal/middleware/clientaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing.h"

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::Task;

TEST(ClientAddressTest, ChoosesFromProxyHeaders) {
  using Fields = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    Fields headers;
    const char* want;
  };
  const Case cases[] = {
      {"no headers keeps the peer", {}, "10.0.0.9:51234"},
      {"true client ip first",
       {{"True-Client-IP", "203.0.113.7"},
        {"X-Real-IP", "198.51.100.2"},
        {"X-Forwarded-For", "192.0.2.1"}},
       "203.0.113.7"},
      {"x-real-ip next",
       {{"X-Real-IP", "198.51.100.2"}, {"X-Forwarded-For", "192.0.2.1"}},
       "198.51.100.2"},
      {"first forwarded entry",
       {{"X-Forwarded-For", "192.0.2.1, 10.1.1.1, 10.2.2.2"}},
       "192.0.2.1"},
      {"ipv6", {{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {"empty true client ip is skipped",
       {{"True-Client-IP", ""}, {"X-Real-IP", "198.51.100.2"}},
       "198.51.100.2"},
      {"chosen value not an ip keeps the peer (no fall-through)",
       {{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "198.51.100.2"}},
       "10.0.0.9:51234"},
      {"address with port is not an ip", {{"X-Real-IP", "198.51.100.2:80"}}, "10.0.0.9:51234"},
      {"bracketed ipv6 is not an ip", {{"X-Real-IP", "[2001:db8::1]"}}, "10.0.0.9:51234"},
      {"leading zeros rejected", {{"X-Real-IP", "010.0.0.1"}}, "10.0.0.9:51234"},
      {"forwarded garbage keeps the peer",
       {{"X-Forwarded-For", "unknown, 192.0.2.1"}},
       "10.0.0.9:51234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    Handler inner = [&seen](Request& req, ResponseWriter&) -> Task<void> {
      // Recorded inside the handler, since this is the address that code behind the middleware
      // gets.
      seen = req.remote_addr;
      co_return;
    };
    Handler h = ClientAddress()(inner);
    Request req;
    // The port tells the two outcomes apart: a replaced address is a bare IP, a kept one is
    // untouched.
    req.remote_addr = "10.0.0.9:51234";
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    ResponseRecorder w;
    platform::http::Serve(h, req, w);
    EXPECT_EQ(seen, c.want);
  }
}

}  // namespace
}  // namespace ostrane::middleware
