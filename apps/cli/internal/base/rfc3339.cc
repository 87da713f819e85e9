/*
 * Converts between instants, held as Unix seconds with nanoseconds and a UTC offset, and calendar
 * fields or text. Parsing and formatting rest on a pair of day-count functions that undo each
 * other; local time becomes UTC by subtracting the offset and comes back by adding it. The
 * system's zone data is consulted only by the local functions, which take the offset from the C
 * library. Text output goes through the calendar fields first.
 */
#include "base/rfc3339.h"

#include "base/quote.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

namespace zorvan::base {

namespace {

constexpr int64_t kNano = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so a leap day falls at the end and January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097
  // + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Shifting a negative count by 146096 before dividing makes the era round down, which keeps doe
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Rounds toward negative infinity where / rounds toward zero: FloorDiv(-1, 86400) is -1, so the
// second before 1970 falls on the day before.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Exactly `n` digits at s[pos]; advances pos.
bool Fixed(std::string_view s, size_t& pos, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    if (!Digit(s, pos)) return false;
    out = out * 10 + (s[pos++] - '0');
  }
  return true;
}

bool Lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::string OffsetText(int32_t offset, bool colon) {
  char buf[16];
  const char sign = offset < 0 ? '-' : '+';
  // The sign comes off first so both divisions see a positive number: -12600 gives -03:30.
  // Leftover seconds are dropped.
  const int32_t a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, a / 3600, a / 60 % 60);
  return buf;
}

std::string Format(const Time& t, bool nano) {
  Civil c = CivilOf(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  if (nano && t.nanos != 0) {
    char frac[16];
    // Nine padded digits, then trailing zeros go: 120000000 becomes .12. A nonzero value leaves a
    // digit to stop at.
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += t.offset == 0 ? std::string("Z") : OffsetText(t.offset, true);
  return out;
}

}  // namespace

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

Time Time::Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // Carries whole seconds out of nanos and leaves 0 to 999999999, also for negative input:
  // FromUnix(0, -1) is second -1 with 999999999.
  seconds += FloorDiv(nanos, kNano);
  nanos -= FloorDiv(nanos, kNano) * kNano;
  return {seconds, static_cast<int32_t>(nanos), 0};
}

Time Time::Local() const { return In(LocalCivil(*this).offset); }

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // Both parts keep the sign of n, so the nanosecond sum may go negative here and FromUnix borrows
  // a second. Splitting n first also keeps nanos + n from overflowing.
  Time t = FromUnix(unix + n / kNano, nanos + n % kNano);
  t.offset = offset;
  return t;
}

Duration Time::Sub(const Time& o) const {
  // In 128 bits, then clamped to the range of Duration.
  const __int128 diff = (static_cast<__int128>(unix) - o.unix) * kNano + (nanos - o.nanos);
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  if (diff < lo) return Duration(lo);
  if (diff > hi) return Duration(hi);
  return Duration(static_cast<int64_t>(diff));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("not an RFC 3339 time: " + Quote(s)); };
  size_t p = 0;
  int year, month, day, hour, minute, second;
  if (!Fixed(s, p, 4, year) || !Lit(s, p, '-') || !Fixed(s, p, 2, month) || !Lit(s, p, '-') ||
      !Fixed(s, p, 2, day) || !Lit(s, p, 'T')) {
    return bad();
  }
  // The hour may have one digit or two.
  if (!Digit(s, p)) return bad();
  hour = s[p++] - '0';
  if (Digit(s, p)) hour = hour * 10 + (s[p++] - '0');
  if (!Lit(s, p, ':') || !Fixed(s, p, 2, minute) || !Lit(s, p, ':') || !Fixed(s, p, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  // A separator counts only with a digit after it; a bare one is left for the zone check, which
  // refuses it.
  if (p + 1 < s.size() && (s[p] == '.' || s[p] == ',') && Digit(s, p + 1)) {
    ++p;
    int digits = 0;
    while (Digit(s, p)) {
      // Digits past the ninth are read but dropped, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    // Scales a short fraction to nanoseconds: .5 reads as 5 and grows by eight zeros to 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else {
    if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return bad();
    const bool neg = s[p++] == '-';
    int oh, om;
    if (!Fixed(s, p, 2, oh) || !Lit(s, p, ':') || !Fixed(s, p, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (p != s.size()) return bad();
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  // Subtracting the offset gives UTC: 1970-01-01T05:30:00+05:30 is local second 19800, and minus
  // 19800 that is 0.
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{local - offset, static_cast<int32_t>(nanos), offset};
}

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }

Civil CivilOf(const Time& t) {
  Civil c;
  const int64_t local = t.unix + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  // The remainder can be as low as -6, and adding 11 makes it positive: day 0 gives 4, day -1
  // gives 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
  c.offset = t.offset;
  c.zone = t.offset == 0 ? "UTC" : OffsetText(t.offset, false);
  return c;
}

Civil LocalCivil(const Time& t) {
  struct tm tm {};
  const time_t secs = static_cast<time_t>(t.unix);
  ::tzset();
  // If the C library cannot break the instant down, the result is in UTC rather than an error.
  if (::localtime_r(&secs, &tm) == nullptr) return CivilOf(t.UTC());
  Civil c = CivilOf(t.In(static_cast<int32_t>(tm.tm_gmtoff)));
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') c.zone = tm.tm_zone;
  return c;
}

Result<Time> FromLocal(int year, int month, int day, int hour, int minute, int second) {
  // MakeLocal lets mktime normalize its fields, turning January 32 into February 1; here such
  // input is refused first.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return Fail("no such local time");
  }
  return MakeLocal(year, month, day, hour, minute, second);
}

Result<Time> MakeLocal(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value leaves it to mktime to find out whether summer time applies.
  tm.tm_isdst = -1;
  ::tzset();
  errno = 0;
  const time_t secs = ::mktime(&tm);
  // -1 is also the valid second before 1970, so errno, cleared above, tells a failure apart.
  if (secs == static_cast<time_t>(-1) && errno != 0) return Fail("no such local time");
  Time out = Time::FromUnix(static_cast<int64_t>(secs));
  out.offset = static_cast<int32_t>(tm.tm_gmtoff);
  return out;
}

std::string_view WeekdayName(int w) {
  static constexpr std::string_view kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
  return w >= 0 && w < 7 ? kNames[w] : std::string_view("?");
}

std::string_view WeekdayShort(int w) { return WeekdayName(w).substr(0, 3); }

std::string_view MonthName(int m) {
  static constexpr std::string_view kNames[] = {"January", "February", "March",     "April",
                                                "May",     "June",     "July",      "August",
                                                "September", "October", "November", "December"};
  // Months count from 1, unlike weekdays, hence the shift; the one-character fallback also
  // survives the cut to three letters.
  return m >= 1 && m <= 12 ? kNames[m - 1] : std::string_view("?");
}

std::string_view MonthShort(int m) { return MonthName(m).substr(0, 3); }

std::string FormatCivil(const Civil& c, std::string_view fmt) {
  std::string out;
  char buf[32];
  auto num = [&](const char* f, long v) {
    std::snprintf(buf, sizeof buf, f, v);
    out += buf;
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char d = fmt[++i];
    // %:z is the one code with two characters after the percent sign, giving +05:30 where %z gives
    // +0530.
    if (d == ':' && i + 1 < fmt.size() && fmt[i + 1] == 'z') {
      ++i;
      out += OffsetText(c.offset, true);
      continue;
    }
    switch (d) {
      case 'a': out += WeekdayShort(c.weekday); break;
      case 'A': out += WeekdayName(c.weekday); break;
      case 'b': out += MonthShort(c.month); break;
      case 'B': out += MonthName(c.month); break;
      case 'd': num("%02ld", c.day); break;
      case 'e': num("%ld", c.day); break;
      case 'H': num("%02ld", c.hour); break;
      case 'M': num("%02ld", c.minute); break;
      case 'S': num("%02ld", c.second); break;
      case 'Y': num("%04ld", c.year); break;
      case 'm': num("%02ld", c.month); break;
      case 'y': num("%02ld", c.year % 100); break;
      // The day of the year starts at 0 in the fields: February 1 is 31 and prints as 032.
      case 'j': num("%03ld", c.yearday + 1); break;
      case 'f': num("%09ld", c.nanos); break;
      case 'z': out += OffsetText(c.offset, false); break;
      case 'Z': out += c.zone; break;
      case '%': out += '%'; break;
      default:
        // Unknown codes pass through unchanged, so %q stays %q.
        out += '%';
        out += d;
        break;
    }
  }
  return out;
}

}  // namespace zorvan::base
