/*
 * Formats system_clock time points as RFC 3339 text and as log timestamps with milliseconds. Split
 * breaks a time into whole seconds and nanoseconds, LocalOffsetSeconds supplies the zone offset,
 * and AppendDateTime prints the shifted seconds as a calendar date and time. The zone offset and
 * the log date text are cached per thread, so the caches need no locking.
 */
#include "platform/json/time.h"

#include <time.h>

#include <cstdint>

namespace ostrane::platform::json {

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days), valid for the whole int64 range used here.
Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the previous day: -1 becomes
  // day -1 with 86399 seconds, or 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts the day count to start at 0000-03-01. With years beginning in March, the leap day falls
  // at the end of a year.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01, doe is 135080, yoe 369 and doy 306, so mp is 10,
  // the day 1 and the month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the extra one: 369 + 1600 +
  // 1 is 1970.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

void Append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendYear(std::string& out, int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string digits = std::to_string(y);
  if (digits.size() < 4) {
    out.append(4 - digits.size(), '0');
  }
  out.append(digits);
}

// Splits a time point into whole seconds (floor) and nanoseconds in [0, 1e9).
void Split(std::chrono::system_clock::time_point tp, int64_t* secs, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t n = ns % 1000000000;
  // Keeps the nanoseconds non-negative: one nanosecond before the epoch becomes second -1 with
  // 999999999.
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  *secs = s;
  *nanos = n;
}

void AppendDateTime(std::string& out, int64_t local_secs) {
  Civil c = CivilFromSeconds(local_secs);
  AppendYear(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
}

void AppendOffset(std::string& out, long offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so hours and minutes come from the magnitude: -12600 gives
  // -03:30. Leftover seconds are dropped.
  long a = offset < 0 ? -offset : offset;
  Append2(out, static_cast<unsigned>(a / 3600));
  if (colon) {
    out.push_back(':');
  }
  Append2(out, static_cast<unsigned>(a / 60 % 60));
}

}  // namespace

long LocalOffsetSeconds(int64_t unix_seconds) {
  // Zone rules change at minute boundaries at the finest; localtime_r takes a
  // global lock in glibc, so remember the last answer per thread and minute.
  thread_local int64_t cached_minute = INT64_MIN;
  thread_local long cached_offset = 0;
  // Rounds down for negative times too, so -60 to -1 share minute -1 and do not mix with minute 0.
  int64_t minute = unix_seconds >= 0 ? unix_seconds / 60 : (unix_seconds - 59) / 60;
  if (minute == cached_minute) {
    return cached_offset;
  }
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local;
  if (localtime_r(&t, &tm_local) == nullptr) {
    // A failure falls back to offset 0 and is not cached, so the next call tries again.
    return 0;
  }
  cached_minute = minute;
  cached_offset = tm_local.tm_gmtoff;
  return cached_offset;
}

void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point tp, bool utc,
                   bool with_fraction) {
  int64_t secs = 0;
  int64_t nanos = 0;
  Split(tp, &secs, &nanos);
  long offset = utc ? 0 : LocalOffsetSeconds(secs);
  // Adding the offset first lets the UTC calendar arithmetic produce local wall-clock fields.
  AppendDateTime(out, secs + offset);
  if (with_fraction && nanos != 0) {
    char frac[10];
    int64_t n = nanos;
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    // Drops trailing zeros: 120000000 nanoseconds print as .12. As nanos is not 0, at least one
    // digit remains.
    while (len > 0 && frac[len - 1] == '0') {
      --len;
    }
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  // Depends on the offset and not on utc, so local time in a zone at offset zero also ends in Z.
  if (offset == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, offset, true);
  }
}

std::string FormatRFC3339(std::chrono::system_clock::time_point tp, bool utc, bool with_fraction) {
  std::string out;
  out.reserve(36);
  AppendRFC3339(out, tp, utc, with_fraction);
  return out;
}

void AppendLogTimestamp(std::string& out, std::chrono::system_clock::time_point tp,
                        bool offset_colon) {
  int64_t secs = 0;
  int64_t nanos = 0;
  Split(tp, &secs, &nanos);
  long offset = LocalOffsetSeconds(secs);
  // Lines come many to the second: the date and time of day are formatted
  // once per second and thread.
  thread_local int64_t cached_local = INT64_MIN;
  thread_local std::string cached_text;
  // The cache key includes the offset, so a zone change that shifts the wall clock causes the text
  // to be formatted again.
  const int64_t local = secs + offset;
  if (local != cached_local) {
    cached_text.clear();
    AppendDateTime(cached_text, local);
    cached_local = local;
  }
  out.append(cached_text);
  // Truncates rather than rounds, so the value stays at most 999 and never carries into the cached
  // second.
  unsigned millis = static_cast<unsigned>(nanos / 1000000);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  Append2(out, millis % 100);
  AppendOffset(out, offset, offset_colon);
}

}  // namespace ostrane::platform::json
