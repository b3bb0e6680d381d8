/*
 * Checks request IDs at two levels: through the middleware, where one request shows what the next
 * handler and the response receive, and directly on the generators, where time and seed can be
 * fixed. Order is tested by comparing the text of successive IDs. That works because the time
 * comes first, the width is fixed, and in ASCII the digits sort before the lower-case letters.
 */
#include "internal/middleware/requestid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "internal/middleware/context.h"
#include "platform/http/testing.h"

namespace ostrane::middleware {
namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;
using platform::http::ResponseWriter;
using platform::http::Task;

bool IsCanonicalV7(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose top two
  // bits are binary 10, leaving only 8, 9, a or b.
  return id[14] == '7' && std::string("89ab").find(id[19]) != std::string::npos;
}

// Runs one request through RequestID and reports what the next handler saw.
struct Seen {
  std::string ctx_id;
  // Read inside the inner handler, which shows that the header was set before the chain went on
  // rather than afterwards.
  std::string header_before_next;
  std::string response_id;
};

Seen RunWithID(const char* incoming) {
  Seen seen;
  // Capturing by reference is sound here because Serve finishes the request before this function
  // returns.
  Handler inner = [&seen](Request& req, ResponseWriter& w) -> Task<void> {
    seen.ctx_id = std::string(RequestIDFromContext(req.ctx));
    seen.header_before_next = std::string(w.header().Get("X-Request-Id"));
    co_return;
  };
  Handler h = RequestID(inner);
  Request req;
  req.method = "GET";
  req.path = "/healthz";
  // A null pointer leaves the header out, while "" sets it to an empty value; both lead to a
  // generated ID.
  if (incoming != nullptr) req.headers.Set("X-Request-Id", incoming);
  ResponseRecorder w;
  platform::http::Serve(h, req, w);
  seen.response_id = std::string(w.header().Get("X-Request-Id"));
  return seen;
}

TEST(RequestIDTest, IdentityOfEachRequest) {
  struct Case {
    const char* name;
    const char* incoming;  // nullptr: header absent
    bool verbatim;
  };
  const Case cases[] = {
      {"client id kept", "abc", true},
      {"no format or length check", "not a uuid / at all, and quite a bit longer than 36", true},
      {"absent header generates", nullptr, false},
      {"empty header generates", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = RunWithID(c.incoming);
    EXPECT_EQ(s.ctx_id, s.response_id);
    EXPECT_EQ(s.header_before_next, s.response_id);
    if (c.verbatim) {
      EXPECT_EQ(s.response_id, c.incoming);
    } else {
      EXPECT_TRUE(IsCanonicalV7(s.response_id)) << s.response_id;
    }
  }
}

TEST(RequestIDTest, GeneratedIDsFollowRequestOrder) {
  std::string prev = RunWithID(nullptr).response_id;
  for (int i = 0; i < 200; ++i) {
    std::string next = RunWithID(nullptr).response_id;
    ASSERT_LT(prev, next);
    prev = next;
  }
}

TEST(UUIDv7Test, LayoutCarriesTheMillisecondTime) {
  UUIDv7Generator gen(42);
  std::string id = gen.Next(0x0123456789ab);
  // The 12 hex digits of the millisecond fill the first group of 8 and the second of 4, and the
  // version digit follows.
  EXPECT_EQ(id.substr(0, 15), "01234567-89ab-7");
  EXPECT_TRUE(IsCanonicalV7(id)) << id;
  EXPECT_TRUE(IsCanonicalV7(NewUUIDv7()));
}

TEST(UUIDv7Test, StrictlyIncreasingWithinAMillisecondAndWhenTheClockStepsBack) {
  UUIDv7Generator gen(7);
  struct Step {
    const char* name;
    int64_t ms;
  };
  // At 990 the generator stays on millisecond 1000 and counts up its random part; 1001 then starts
  // a new millisecond with fresh random bits.
  const Step steps[] = {{"first", 1000},     {"same ms", 1000}, {"same ms", 1000},
                        {"clock back", 990}, {"later", 1001},   {"same ms", 1001}};
  std::string prev;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string id = gen.Next(s.ms);
    EXPECT_TRUE(IsCanonicalV7(id)) << id;
    EXPECT_LT(prev, id);
    prev = id;
  }
  // Many IDs in one millisecond stay ordered and distinct.
  std::set<std::string> seen;
  // An empty string sorts before every ID, so the first comparison of the loop holds.
  prev.clear();
  for (int i = 0; i < 10000; ++i) {
    std::string id = gen.Next(5000);
    ASSERT_LT(prev, id);
    ASSERT_TRUE(IsCanonicalV7(id)) << id;
    seen.insert(id);
    prev = id;
  }
  EXPECT_EQ(seen.size(), 10000u);
}

// Requests of different connections run on different threads: IDs made one
// after another sort in that order whichever threads make them.
TEST(UUIDv7Test, IDsMadeInSequenceOnDifferentThreadsSortInThatOrder) {
  std::string prev;
  for (int i = 0; i < 300; ++i) {
    std::string id;
    // Joining at once makes the IDs strictly sequential. Each new thread has its own generator, so
    // the order can come only from the counter the threads share.
    std::thread([&] { id = NewUUIDv7(); }).join();
    ASSERT_TRUE(IsCanonicalV7(id)) << id;
    ASSERT_LT(prev, id) << "at " << i;
    prev = id;
  }
}

TEST(UUIDv7Test, SeparateGeneratorsDiffer) {
  UUIDv7Generator a, b;
  // Both IDs carry millisecond 1, so only the separately seeded random bits can tell them apart.
  EXPECT_NE(a.Next(1), b.Next(1));
}

}  // namespace
}  // namespace ostrane::middleware
