#include "platform/json/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace ostrane::platform::json {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

// 2026-01-05T09:30:00Z
constexpr int64_t kJan5 = 1767605400;

TEST(FormatRFC3339Test, Utc) {
  struct Case {
    const char* name;
    system_clock::time_point tp;
    bool with_fraction;
    const char* want;
  };
  const Case cases[] = {
      {"whole second", At(kJan5), true, "2026-01-05T09:30:00Z"},
      {"millis trimmed", At(kJan5, 123000000), true, "2026-01-05T09:30:00.123Z"},
      {"nanos", At(kJan5, 123456789), true, "2026-01-05T09:30:00.123456789Z"},
      {"leading zero fraction", At(kJan5, 5000), true, "2026-01-05T09:30:00.000005Z"},
      {"to the second", At(kJan5, 999000000), false, "2026-01-05T09:30:00Z"},
      {"epoch", At(0), true, "1970-01-01T00:00:00Z"},
      {"leap day", At(951782400), true, "2000-02-29T00:00:00Z"},
      {"before epoch", At(-1, 500000000), true, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.tp, true, c.with_fraction), c.want) << c.name;
  }
  EXPECT_EQ(FormatRFC3339Seconds(At(kJan5, 1)), "2026-01-05T09:30:00Z");
}

// Runs the local-time cases under a fixed zone and restores the old one.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) {
      old_tz_ = old;
    }
    setenv("TZ", "Europe/Paris", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalZoneTest, OffsetsFollowTheZone) {
  // Other tests on this thread may have cached an offset for these minutes.
  EXPECT_EQ(FormatRFC3339(At(kJan5 + 7), false, true), "2026-01-05T10:30:07+01:00");
  // 2026-07-01T12:00:00Z in summer time.
  EXPECT_EQ(FormatRFC3339(At(1782907200, 250000000), false, true), "2026-07-01T14:00:00.25+02:00");
  std::string log_colon;
  AppendLogTimestamp(log_colon, At(kJan5 + 13, 123456789), true);
  EXPECT_EQ(log_colon, "2026-01-05T10:30:13.123+01:00");
  std::string log_plain;
  AppendLogTimestamp(log_plain, At(kJan5 + 13), false);
  EXPECT_EQ(log_plain, "2026-01-05T10:30:13.000+0100");
}

// The date and time of day are remembered per second: a sequence that
// stays in a second, moves on, goes back and changes zone offset must
// print each instant as it is.
TEST_F(LocalZoneTest, LogTimestampsInSequence) {
  const struct {
    int64_t secs;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {kJan5 + 20, 5000000, "2026-01-05T10:30:20.005+01:00"},
      {kJan5 + 20, 999999999, "2026-01-05T10:30:20.999+01:00"},
      {kJan5 + 21, 0, "2026-01-05T10:30:21.000+01:00"},
      {kJan5 + 20, 10000000, "2026-01-05T10:30:20.010+01:00"},
      {kJan5 + 86400 + 21, 0, "2026-01-06T10:30:21.000+01:00"},
      {1782907200, 42000000, "2026-07-01T14:00:00.042+02:00"},
      {kJan5 + 21, 7000000, "2026-01-05T10:30:21.007+01:00"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendLogTimestamp(out, At(c.secs, c.nanos), true);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

}  // namespace
}  // namespace ostrane::platform::json
