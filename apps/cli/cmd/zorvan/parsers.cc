// Parsers of rental settings and the time arithmetic behind stop times.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/quote.h"
#include "common.h"
#include "patterns.h"
#include "watch/money.h"

namespace zorvan::cmd {

namespace {

using base::Fail;
using base::Result;

constexpr std::int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(unsigned month, std::int64_t year) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An instant that may lie far outside the range of 64-bit nanoseconds.
struct WideInstant {
  std::int64_t sec;
  std::int32_t nsec;
  Zone zone;
  __int128 nanos() const { return (__int128)sec * kNanos + nsec; }
};

// RFC 3339 as the time reader of the control-plane client reads it.
std::optional<WideInstant> readRFC3339(std::string_view s) {
  auto num = [&](size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      if (!isDigit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    s.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T')) return std::nullopt;
  // The hour alone may have a single digit.
  if (s.size() >= 2 && isDigit(s[0]) && isDigit(s[1])) {
    num(2, hour);
  } else if (!num(1, hour)) {
    return std::nullopt;
  }
  if (!lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) return std::nullopt;
  std::int32_t nsec = 0;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && isDigit(s[0])) {
      if (digits < 9) nsec = nsec * 10 + (s[0] - '0');
      digits++;
      s.remove_prefix(1);
    }
    for (; digits < 9; digits++) nsec *= 10;
  }
  int offset = 0;
  bool utc = false;
  if (lit('Z')) {
    utc = true;
  } else {
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 24 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (!s.empty()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t sec = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  Zone zone = Zone::UTC();
  if (!utc) {
    // An offset that the local zone has at that instant reads as local time.
    zone = Zone::Local().offsetAt(sec) == offset ? Zone::Local() : Zone::Fixed(offset);
  }
  return WideInstant{sec, nsec, zone};
}

// A clock time "H:MM" or "HH:MM", 00:00 to 23:59.
std::optional<std::pair<int, int>> readClock(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  int h = 0, m = 0;
  for (size_t i = 0; i < colon; i++) {
    if (!isDigit(s[i])) return std::nullopt;
    h = h * 10 + (s[i] - '0');
  }
  for (size_t i = colon + 1; i < s.size(); i++) {
    if (!isDigit(s[i])) return std::nullopt;
    m = m * 10 + (s[i] - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  return std::pair{h, m};
}

// Go-style simple lower-casing, character by character; bytes that are not
// UTF-8 become U+FFFD.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      i = start + 1;
      if (p[start] < 0x80) {
        out += static_cast<char>(p[start]);
        continue;
      }
      c = 0xFFFD;
    }
    UChar32 lc = u_tolower(c);
    char buf[4];
    int32_t len = 0;
    [[maybe_unused]] UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, lc, err);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

bool isControl(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// ---------------------------------------------------------------------------
// Zones and instants
// ---------------------------------------------------------------------------

std::int64_t Zone::offsetAt(std::int64_t unix_seconds) const {
  if (!local_) return offset_;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

std::int64_t Zone::fromCivil(std::int64_t year, int month, int day, int hour, int minute, int second) const {
  if (local_) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&tm));
  }
  // Carry the month over into the year, the day into the days count.
  std::int64_t m0 = month - 1;
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_;
}

ZonedInstant nowLocal() {
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), Zone::Local()};
}

Result<ZonedInstant> parseRFC3339(std::string_view text) {
  auto w = readRFC3339(text);
  if (!w) return Fail("parsing time " + base::Quote(text) + ": not an RFC 3339 time");
  __int128 ns = w->nanos();
  if (ns > std::numeric_limits<std::int64_t>::max() || ns < std::numeric_limits<std::int64_t>::min()) {
    return Fail("parsing time " + base::Quote(text) + ": out of range");
  }
  return ZonedInstant{Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(ns))), w->zone};
}

std::string formatUTC(Instant t) {
  std::int64_t sec = floorDiv(t.time_since_epoch().count(), kNanos);
  std::int64_t days = floorDiv(sec, 86400);
  std::int64_t rest = sec - days * 86400;
  Civil c = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(c.year), c.month,
                c.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

std::string localClock(Instant t) {
  std::time_t sec = static_cast<std::time_t>(floorDiv(t.time_since_epoch().count(), kNanos));
  std::tm tm{};
  ::localtime_r(&sec, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    // The whole number.
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + std::uint64_t(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold are read but ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + std::uint64_t(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return std::nullopt;
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return std::nullopt;
    }
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    d += v;
    if (d > kLimit) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(-static_cast<__int128>(d)));
  if (d > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::size_t charCount(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) i = start + 1;
    count++;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Setting parsers
// ---------------------------------------------------------------------------

Result<std::string> parseName(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s == "off" || s == "none") return std::string();
  if (charCount(s) > 64) return Fail("a name is at most 64 characters");
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      i = start + 1;
      continue;
    }
    if (isControl(c)) return Fail("a name cannot contain a line break or a tab");
  }
  return std::string(s);
}

Result<std::vector<std::string>> parseTags(std::string_view text) {
  std::vector<std::string> tags;
  std::string_view trimmed = trimSpace(text);
  if (trimmed == "off" || trimmed == "none") return tags;
  size_t i = 0;
  while (i < text.size()) {
    auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (i < text.size() && sep(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !sep(text[i])) i++;
    if (i == start) break;
    std::string tag = toLower(trimSpace(text.substr(start, i - start)));
    if (tag.empty()) continue;
    if (!isTag(tag)) {
      return Fail(base::Quote(tag) + " is not a tag: up to 32 of a-z, 0-9, . _ or -, starting with a letter or digit");
    }
    bool seen = false;
    for (const auto& t : tags) seen = seen || t == tag;
    if (!seen) tags.push_back(std::move(tag));
  }
  if (tags.size() > 8) return Fail("a rental can have at most 8 tags");
  return tags;
}

Result<std::optional<Instant>> parseStopAt(std::string_view text, const ZonedInstant& base) {
  std::string_view s = trimSpace(text);
  if (s == "off" || s == "none") return std::optional<Instant>();
  const __int128 baseNs = base.at.time_since_epoch().count();
  __int128 stop;
  if (auto d = parseDuration(s)) {
    stop = baseNs + d->count();
  } else if (auto clock = readClock(s)) {
    std::int64_t baseSec = floorDiv(base.at.time_since_epoch().count(), kNanos);
    std::int64_t days = floorDiv(baseSec + base.zone.offsetAt(baseSec), 86400);
    Civil today = civilFromDays(days);
    auto at = [&](int dayShift) {
      return (__int128)base.zone.fromCivil(today.year, static_cast<int>(today.month),
                                           static_cast<int>(today.day) + dayShift, clock->first, clock->second, 0) *
             kNanos;
    };
    stop = at(0);
    if (stop <= baseNs) stop = at(1);
  } else if (auto t = readRFC3339(s)) {
    stop = t->nanos();
  } else {
    return Fail(base::Quote(s) + " is not a time: use 2h, 90m, 18:00, 2026-10-01T18:00:00Z, or off");
  }
  __int128 ahead = stop - baseNs;
  if (ahead < (__int128)120 * kNanos) return Fail("a stop has to be at least two minutes from now");
  if (ahead > (__int128)2'678'400 * kNanos || stop > std::numeric_limits<std::int64_t>::max()) {
    return Fail("a stop can be at most 31 days ahead");
  }
  return std::optional<Instant>(Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(stop))));
}

Result<std::optional<std::int64_t>> parseIdleMinutes(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s.back() == 'm') s.remove_suffix(1);
  if (s == "off" || s == "none") return std::optional<std::int64_t>();
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  __int128 v = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (!isDigit(c)) {
      ok = false;
      break;
    }
    v = v * 10 + (c - '0');
    if (v > (__int128)std::numeric_limits<std::int64_t>::max() + 1) {
      ok = false;
      break;
    }
  }
  if (neg) v = -v;
  if (!ok || v > std::numeric_limits<std::int64_t>::max()) {
    return Fail(base::Quote(s) + " is not a number of minutes (or off)");
  }
  if (v < 5 || v > 1440) return Fail("idle stop is 5 to 1440 minutes");
  return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
}

Result<std::optional<std::string>> parseCap(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (!s.empty() && s[0] == '$') s.remove_prefix(1);
  if (s == "off" || s == "none") return std::optional<std::string>();
  std::string_view whole = s, frac;
  bool point = false;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    point = true;
  }
  bool form = !whole.empty() && frac.size() <= 2 && !(point && frac.empty());
  std::uint64_t v = 0;
  for (char c : whole) {
    if (!form) break;
    if (!isDigit(c)) {
      form = false;
      break;
    }
    v = v * 10 + std::uint64_t(c - '0');
    if (v > 0xFFFFFFFFu) form = false;
  }
  for (char c : frac) form = form && isDigit(c);
  if (!form) return Fail(base::Quote(s) + " is not an amount in dollars: use 20 or 12.50, or off");
  auto micros = watch::Micros(s);
  if (!micros || *micros == 0) return Fail("a cap has to be more than zero");
  if (*micros > 100'000 * watch::kMicrosPerDollar) return Fail("a cap can be at most $100000");
  return std::optional<std::string>(std::string(s));
}

}  // namespace zorvan::cmd
