/*
 * Tests the flag cache against a counting store and a clock moved by hand. Each test reads flags
 * through the cache and then compares the number of reads that reached the inner store, which
 * shows which answers were remembered. No test sleeps.
 */
#include "internal/flags/cached_store.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/flags/mem_store.h"
#include "platform/http/testing.h"

namespace ostrane::flags {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

using platform::http::Await;

// A memory store that counts IsEnabled calls and can fail them.
class CountingStore : public FlagStore {
 public:
  int reads = 0;
  // While this holds an error, IsEnabled returns it instead of asking mem; the call is counted
  // either way.
  Error fail;
  MemFlagStore mem;

  Task<Result<bool>> IsEnabled(Context& ctx, std::string tenant, std::string name) override {
    reads++;
    if (!fail.ok()) {
      co_return fail;
    }
    co_return co_await mem.IsEnabled(ctx, std::move(tenant), std::move(name));
  }
  Task<Error> Delete(Context& ctx, std::string t, std::string n) override {
    return mem.Delete(ctx, std::move(t), std::move(n));
  }
  Task<Result<FeatureFlag>> Get(Context& ctx, std::string t, std::string n) override {
    return mem.Get(ctx, std::move(t), std::move(n));
  }
  Task<Result<std::vector<FeatureFlag>>> List(Context& ctx, std::string t) override {
    return mem.List(ctx, std::move(t));
  }
  Task<Result<FeatureFlag>> Set(Context& ctx, std::string t, std::string n, bool on) override {
    return mem.Set(ctx, std::move(t), std::move(n), on);
  }
};

// Holds a cache with a 30 s ttl over a CountingStore. The cache is declared last because its
// initializer uses inner_, and its clock reads now_ through this.
class CachedFlagStoreTest : public ::testing::Test {
 protected:
  // Reads the routing flag through the cache. An error fails the test and counts as off.
  bool On(const std::string& tenant) {
    auto r = Await(cached_.IsEnabled(ctx_, tenant, std::string(kRoutingEnabled)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() && *r;
  }

  Context ctx_;
  steady_clock::time_point now_ = steady_clock::time_point(seconds(1000));
  std::shared_ptr<CountingStore> inner_ = std::make_shared<CountingStore>();
  CachedFlagStore cached_{inner_, seconds(30), [this] { return now_; }};
};

TEST_F(CachedFlagStoreTest, RemembersWithinTTL) {
  EXPECT_FALSE(On("t-1"));
  EXPECT_FALSE(On("t-1"));
  EXPECT_EQ(inner_->reads, 1);
  // Changed behind the cache's back: seen once the answer is a ttl old.
  ASSERT_TRUE(Await(inner_->Set(ctx_, "t-1", std::string(kRoutingEnabled), true)).ok());
  // At 29 s the old answer still holds; one second later its age equals the ttl and it is read
  // again.
  now_ += seconds(29);
  EXPECT_FALSE(On("t-1"));
  now_ += seconds(1);
  EXPECT_TRUE(On("t-1"));
  EXPECT_EQ(inner_->reads, 2);
  // Tenants and names are remembered apart.
  EXPECT_FALSE(On("t-2"));
  // The same tenant with another flag name is a separate entry, so this is the fourth read, after
  // two for t-1 and one for t-2.
  EXPECT_FALSE(Await(cached_.IsEnabled(ctx_, "t-1", std::string(kPIIEnabled))).value());
  EXPECT_EQ(inner_->reads, 4);
}

TEST_F(CachedFlagStoreTest, WritesThroughItAreSeenAtOnce) {
  EXPECT_FALSE(On("t-1"));
  EXPECT_FALSE(On("t-2"));
  // A global flag changes every tenant's answer.
  ASSERT_TRUE(Await(cached_.Set(ctx_, "", std::string(kRoutingEnabled), true)).ok());
  // The empty tenant in the Set above stands for the global flag, which both tenants now see since
  // neither has a value of its own.
  EXPECT_TRUE(On("t-1"));
  EXPECT_TRUE(On("t-2"));
  ASSERT_TRUE(Await(cached_.Set(ctx_, "t-1", std::string(kRoutingEnabled), false)).ok());
  // The tenant's own value wins over the global one; once it is deleted, the global value shows
  // again.
  EXPECT_FALSE(On("t-1"));
  ASSERT_TRUE(Await(cached_.Delete(ctx_, "t-1", std::string(kRoutingEnabled))).ok());
  EXPECT_TRUE(On("t-1"));
  // Two reads at first, two after the global write, and one each after the tenant's Set and
  // Delete.
  EXPECT_EQ(inner_->reads, 6);
}

TEST_F(CachedFlagStoreTest, ErrorsAreNotRemembered) {
  inner_->fail = Error("feature_flags is_enabled: connection refused");
  EXPECT_FALSE(Await(cached_.IsEnabled(ctx_, "t-1", std::string(kRoutingEnabled))).ok());
  inner_->fail = Error();
  // The clock has not moved, so a remembered error would still be returned here.
  EXPECT_FALSE(On("t-1"));
  // The failed call and the one after it both reached the store.
  EXPECT_EQ(inner_->reads, 2);
}

}  // namespace
}  // namespace ostrane::flags
