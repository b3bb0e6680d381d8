#pragma once
// Timestamps in the house format (RFC 3339):
//   2026-01-05T09:30:00.123Z        UTC, fraction trimmed of trailing zeros
//   2026-01-05T10:30:00+01:00       local time, "to the second"
// The fraction (nanoseconds) is written only when non-zero. A zero offset is
// written as "Z".
//
// Thread-safety: all functions are safe to call concurrently.

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrane::platform::json {

// `utc` false formats in the process's local time zone with its offset.
std::string FormatRFC3339(std::chrono::system_clock::time_point tp, bool utc = true,
                          bool with_fraction = true);
// "To the second": never a fraction.
inline std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point tp, bool utc = true) {
  return FormatRFC3339(tp, utc, false);
}
// Appends FormatRFC3339(tp, utc, with_fraction) to `out`.
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point tp, bool utc,
                   bool with_fraction);

// Local time with exactly three fraction digits and a numeric offset (never
// "Z"), as log lines carry it: "2026-01-05T10:30:00.123+01:00", or with
// `offset_colon` false "2026-01-05T10:30:00.123+0100".
void AppendLogTimestamp(std::string& out, std::chrono::system_clock::time_point tp,
                        bool offset_colon);

// Offset of the local time zone from UTC at `unix_seconds`, in seconds.
long LocalOffsetSeconds(int64_t unix_seconds);

}  // namespace ostrane::platform::json
