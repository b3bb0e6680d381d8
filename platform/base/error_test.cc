/*
 * Exercises the base types together: error chains, system error text, Result and Context. The
 * cases pin down what callers depend on, such as a payload surviving two wraps, a failed Result
 * aborting with its error's text, and a cancellation keeping its first reason.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/context.h"
#include "platform/base/error_text.h"
#include "platform/base/result.h"

namespace ostrane {
namespace {

const Error kNotFound = Error::Sentinel("thing not found");

struct Payload {
  int status;
};

TEST(ErrorTest, WrapKeepsSentinelAndPayload) {
  // Two wraps put the payload at the end of a chain of three, so As has to follow both causes to
  // reach 429.
  Error base = Error::WithPayload("bad", Payload{429});
  Error wrapped = Error::Wrap("outer: ", Error::Wrap("inner: ", base));
  EXPECT_EQ(wrapped.message(), "outer: inner: bad");
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->status, 429);

  Error nf = Error::Wrap("store: ", kNotFound);
  EXPECT_TRUE(nf.Is(kNotFound));
  EXPECT_TRUE(kNotFound.Is(kNotFound));
  // Same text but a separate representation, hence no match.
  EXPECT_FALSE(Error("thing not found").Is(kNotFound));
  EXPECT_FALSE(Error().Is(kNotFound));
  EXPECT_TRUE(Error().ok());
}

TEST(SystemErrorTextTest, FirstLetterLowerUnlessAnAcronym) {
  // "A" is lowered because no second capital follows it; "EOF" and "SSL" stay as they are.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"SSL routines failed", "SSL routines failed"},
      {"EOF", "EOF"},
      {"A", "a"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemErrorText(c.in), c.want) << c.in;
  }
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 3;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

TEST(ResultDeathTest, ValueOfFailedResultAborts) {
  Result<std::string> bad = Error("store down");
  // The aborting statement runs in a child process, so this test carries on and can use bad again.
  EXPECT_DEATH((void)bad.value(), "value of a failed Result accessed: store down");
  EXPECT_DEATH((void)bad->size(), "store down");
  // Dereferencing an rvalue picks the const overload, which has to abort as well.
  EXPECT_DEATH((void)*std::move(bad), "store down");
}

TEST(ContextTest, CancelRunsCallbacksOnceAndValuesAreTyped) {
  static const ContextKey<std::string> kKey;
  static const ContextKey<std::string> kOther;
  Context ctx;
  int runs = 0;
  // Adds 100 so that a run of the removed callback would show in the total, which must be 1.
  uint64_t removed = ctx.OnCancel([&] { runs += 100; });
  ctx.OnCancel([&] { ++runs; });
  ctx.RemoveOnCancel(removed);
  EXPECT_EQ(ctx.Err(), nullptr);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_STREQ(ctx.Err(), "context canceled");

  ctx.Set(kKey, std::string("abc"));
  ASSERT_NE(ctx.Get(kKey), nullptr);
  EXPECT_EQ(*ctx.Get(kKey), "abc");
  // Both keys hold strings, yet differ by address, so a value set under one is not seen under the
  // other.
  EXPECT_EQ(ctx.Get(kOther), nullptr);

  Context timed;
  // One second in the past: Err reports the deadline without any call to Cancel.
  timed.SetDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_STREQ(timed.Err(), "context deadline exceeded");

  // Expiry is a cancellation that says why; a context already cancelled
  // stays a plain cancellation.
  Context expired;
  int expired_runs = 0;
  expired.OnCancel([&] { ++expired_runs; });
  expired.Expire();
  // A later Cancel must neither run the callback again nor replace the deadline reason.
  expired.Cancel();
  EXPECT_EQ(expired_runs, 1);
  EXPECT_TRUE(expired.cancelled());
  EXPECT_TRUE(expired.expired());
  EXPECT_STREQ(expired.Err(), "context deadline exceeded");
  // ctx was cancelled above, so expiring it now changes nothing.
  ctx.Expire();
  EXPECT_FALSE(ctx.expired());
  EXPECT_STREQ(ctx.Err(), "context canceled");
}

}  // namespace
}  // namespace ostrane
