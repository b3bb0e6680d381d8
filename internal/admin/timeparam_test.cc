/*
 * Runs ParseRFC3339 over a table of accepted and refused strings and compares the results as
 * nanoseconds since the epoch. The first three rows name one instant with different offsets, so
 * they must yield the same count.
 */
#include "internal/admin/timeparam.h"

#include <gtest/gtest.h>

namespace ostrane::admin {
namespace {

using std::chrono::system_clock;

TEST(ParseRFC3339Test, Table) {
  constexpr int64_t k = 1768471200;  // 2026-01-15T10:00:00Z
  struct Case {
    const char* in;
    // nullopt means that the string must be refused.
    std::optional<int64_t> want_ns;  // nanoseconds since the epoch
  } cases[] = {
      {"2026-01-15T10:00:00Z", k * 1000000000},
      {"2026-01-15T11:30:00+01:30", k * 1000000000},
      {"2026-01-15T05:00:00-05:00", k * 1000000000},
      {"2026-01-15T10:00:00.5Z", k * 1000000000 + 500000000},
      {"2026-01-15T10:00:00.123456789123Z", k * 1000000000 + 123456789},
      {"2024-02-29T00:00:00Z", int64_t{1709164800} * 1000000000},
      {"1969-12-31T23:59:59Z", -int64_t{1000000000}},
      // Not RFC 3339: the value is ignored by the caller.
      {"2026-01-15", std::nullopt},
      {"2026-01-15 10:00:00Z", std::nullopt},
      {"2026-01-15T10:00:00", std::nullopt},
      {"2026-01-15T10:00:00z", std::nullopt},
      {"2026-01-15T10:00:00+0100", std::nullopt},
      {"2026-01-15T10:00:00.Z", std::nullopt},
      {"2026-01-15T10:00:00Zjunk", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-01-15T24:00:00Z", std::nullopt},
      {"2026-01-15T10:60:00Z", std::nullopt},
      {"2026-01-15T10:00:60Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // ASSERT ends the test on a mismatch, so past this line a parsed value implies an expected one
    // and *c.want_ns may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want_ns.has_value()) << c.in;
    if (got) {
      // The tick of system_clock depends on the standard library, so the count is converted to
      // nanoseconds before the comparison.
      EXPECT_EQ(
          std::chrono::duration_cast<std::chrono::nanoseconds>(got->time_since_epoch()).count(),
          *c.want_ns)
          << c.in;
    }
  }
}

}  // namespace
}  // namespace ostrane::admin
