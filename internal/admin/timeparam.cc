/*
 * Parses an RFC 3339 date-time in one pass from left to right and converts it to a system_clock
 * time point. Digits and Expect share a cursor that moves only when they succeed, so a failed
 * Expect can probe for an optional part. The calendar fields are range-checked before
 * DaysFromCivil turns the date into a day count; the time of day is then added and the offset
 * subtracted to reach UTC.
 */
#include "internal/admin/timeparam.h"

#include <cstdint>

namespace ostrane::admin {

namespace {

// Reads exactly `n` digits at s[*pos].
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  // The length is tested before reading, and *pos and *out are written only after all n digits
  // have passed.
  if (*pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos < s.size() && s[*pos] == c) {
    ++*pos;
    return true;
  }
  return false;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; the caller tests the month earlier in the same
// || chain.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0000 becomes y = -1, and (-1 - 399) / 400
  // gives era -1 rather than 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(s, &pos, 4, &year) || !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &month) ||
      !Expect(s, &pos, '-') || !Digits(s, &pos, 2, &day) || !Expect(s, &pos, 'T') ||
      !Digits(s, &pos, 2, &hour) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &minute) ||
      !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &second)) {
    return std::nullopt;
  }
  // Digits can't yield a negative number, so the time fields need only an upper bound. A second of
  // 60 is refused, leap seconds included.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (Expect(s, &pos, '.')) {
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are accepted and dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 after one digit, and eight
    // multiplications make it 500000000.
    for (size_t i = digits; i < 9; ++i) {
      nanos *= 10;
    }
  }
  int64_t offset = 0;
  if (Expect(s, &pos, 'Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(s, &pos, 2, &oh) || !Expect(s, &pos, ':') || !Digits(s, &pos, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Seconds ahead of UTC, subtracted below: 11:30:00+01:30 has offset 5400 and becomes
    // 10:00:00Z.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Anything left after the offset, as in "10:00:00Zjunk", makes the whole string invalid.
  if (pos != s.size()) {
    return std::nullopt;
  }
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace ostrane::admin
