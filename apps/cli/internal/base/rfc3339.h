// Instants and their RFC 3339 text, and the local-time display of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace zorvan::base {

// An instant: seconds and nanoseconds since 1970-01-01T00:00:00Z, plus the
// zone offset it was written with (seconds east of UTC; 0 for Z), which only
// formatting uses. Comparisons look at the instant alone.
struct Time {
  int64_t unix = 0;
  int32_t nanos = 0;   // 0 to 999,999,999
  int32_t offset = 0;  // seconds east of UTC

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);

  Time UTC() const { return {unix, nanos, 0}; }
  // The same instant written with zone offset `offset`.
  Time In(int32_t offset_seconds) const { return {unix, nanos, offset_seconds}; }
  // The same instant with the offset that the local time zone (TZ) has then.
  Time Local() const;
  // Everything below a whole second dropped.
  Time Truncated() const { return {unix, 0, offset}; }

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates at the range of Duration

  friend bool operator==(const Time& a, const Time& b) { return a.unix == b.unix && a.nanos == b.nanos; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix <=> b.unix; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// Reads an RFC 3339 date and time as Go's time.Parse(time.RFC3339, s) does:
// "2026-10-08T09:00:00Z", "2026-10-08T09:00:00.123456+02:00". The hour may
// have one digit; a fraction of a second (after "." or ",", any number of
// digits, cut to nanoseconds) is allowed; the zone is Z or ±hh:mm; ranges are
// checked (month, day of that month, hour, minute, second below 60).
Result<Time> ParseRFC3339(std::string_view s);

// "2026-10-08T09:00:00Z" or "2026-10-08T11:00:00+02:00": whole seconds, in
// the time's own offset.
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with the fraction of a second, trailing zeros left out:
// "2026-10-08T09:00:00.5Z".
std::string FormatRFC3339Nano(const Time& t);

// A broken-down time in some zone.
struct Civil {
  int year = 1970;
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  int weekday = 4;  // 0 Sunday to 6 Saturday
  int yearday = 0;  // 0 to 365
  int32_t offset = 0;
  std::string zone;  // abbreviation, such as CET; the offset text when unknown
};

// The fields of `t` in its own offset.
Civil CivilOf(const Time& t);
// The fields of `t` in the local time zone (the process's TZ).
Civil LocalCivil(const Time& t);

// The instant of a wall-clock time in the local time zone (the process's
// TZ); out-of-range fields are refused. A time that a clock change skips or
// repeats resolves as the system's mktime does.
Result<Time> FromLocal(int year, int month, int day, int hour, int minute, int second = 0);

// The instant of a wall-clock time in the local time zone as the system's
// mktime reads it: out-of-range fields carry over into the next larger one.
// Fails only when the time cannot be represented.
Result<Time> MakeLocal(int year, int month, int day, int hour, int minute, int second);

// English names, whatever the locale: 0 = Sunday; 1 = January.
std::string_view WeekdayName(int weekday);
std::string_view WeekdayShort(int weekday);
std::string_view MonthName(int month);
std::string_view MonthShort(int month);

// Formats `c` with strftime-like directives, always in English:
// %a %A (weekday), %b %B (month), %d (day, 2 digits), %e (day, no padding),
// %H %M %S (2 digits), %Y, %m, %y, %j, %z (+hhmm), %:z (+hh:mm), %Z (zone
// abbreviation), %f (nanoseconds, 9 digits), %%.
std::string FormatCivil(const Civil& c, std::string_view fmt);

// Days in `month` of `year`, leap years counted.
int DaysIn(int year, int month);

}  // namespace zorvan::base
