// Parsers of rental settings and the time arithmetic behind stop times.
#include <ctime>
#include <limits>

#include "base/duration.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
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
  // The year is counted from 1 March, so January and February belong to the year before and a leap
  // day comes last.
  y -= m <= 2;
  // An era is 400 years. The shift by 399 makes division round down for negative years, keeping
  // `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months from March follow a pattern of 153 days per five months: 1 March gives 0 and 1 January
  // gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the count from 1 March of year 0 to 1970-01-01, so that
  // date gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil: it splits the day count into era, year of era and day of year,
// again with years starting in March.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days before dividing by 365 keeps the last day of an era, 146096, in year
  // 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An instant that may lie far outside the range of 64-bit nanoseconds.
struct WideInstant {
  std::int64_t sec;
  std::int32_t nsec;
  Zone zone;
  // The product needs 128 bits: the seconds of year 9999, about 2.5e11, times 1e9 exceed a 64-bit
  // integer.
  __int128 nanos() const { return (__int128)sec * kNanos + nsec; }
};

// RFC 3339, with the zone the text names: UTC for "Z"; for an offset, the
// local zone when it has that offset at that instant, else a fixed one.
std::optional<WideInstant> readRFC3339(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return std::nullopt;
  Zone zone = Zone::UTC();
  if (!s.ends_with('Z')) {
    // Both zones have the same offset at this instant, but the local one also follows clock
    // changes when later arithmetic moves to another day.
    zone = Zone::Local().offsetAt(t->unix) == t->offset ? Zone::Local() : Zone::Fixed(t->offset);
  }
  return WideInstant{t->unix, t->nanos, zone};
}

// A clock time "H:MM" or "HH:MM", 00:00 to 23:59.
std::optional<std::pair<int, int>> readClock(std::string_view s) {
  size_t colon = s.find(':');
  // One or two digits before the colon and exactly two after, so "7:30" passes while "18:5" and
  // "018:00" do not.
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

}  // namespace

// ---------------------------------------------------------------------------
// Zones and instants
// ---------------------------------------------------------------------------

std::int64_t Zone::offsetAt(std::int64_t unix_seconds) const {
  // A fixed zone has one offset for all times; the local zone is asked for the offset in force at
  // the given second.
  if (!local_) return offset_;
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

std::int64_t Zone::fromCivil(std::int64_t year, int month, int day, int hour, int minute, int second) const {
  if (local_) {
    // Clock changes are left to MakeLocal; when it yields no time, the result is -1.
    auto t = base::MakeLocal(static_cast<int>(year), month, day, hour, minute, second);
    return t ? t->unix : -1;
  }
  // Carry the month over into the year, the day into the days count.
  std::int64_t m0 = month - 1;
  // Month 13 becomes January of the next year, and month 0 becomes December of the year before.
  year += floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  // Days are added to the first of the month, so day 32 of March lands on 1 April and callers can
  // add days freely.
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_;
}

ZonedInstant nowLocal() {
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), Zone::Local()};
}

Result<ZonedInstant> parseRFC3339(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  // The first parse supplies the error text and this one the zone. Both read the same text, so `w`
  // has a value here.
  auto w = readRFC3339(text);
  __int128 ns = w->nanos();
  // An Instant holds 64-bit nanoseconds, roughly the years 1677 to 2262. The check must come
  // before the cast, which would otherwise lose the high bits.
  if (ns > std::numeric_limits<std::int64_t>::max() || ns < std::numeric_limits<std::int64_t>::min()) {
    return Fail("parsing time " + base::Quote(text) + ": out of range");
  }
  return ZonedInstant{Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(ns))), w->zone};
}

std::string formatUTC(Instant t) {
  // Rounding down drops the fraction: half a second before 1970 prints as 1969-12-31T23:59:59Z,
  // not as 1970.
  return base::FormatRFC3339(base::Time{floorDiv(t.time_since_epoch().count(), kNanos), 0, 0});
}

std::string localClock(Instant t) {
  // The clock shown is that of the process's local zone, whatever zone the instant was read in.
  std::time_t sec = static_cast<std::time_t>(floorDiv(t.time_since_epoch().count(), kNanos));
  std::tm tm{};
  ::localtime_r(&sec, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// ---------------------------------------------------------------------------
// Setting parsers
// ---------------------------------------------------------------------------

std::optional<std::int64_t> wholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    // The limit is one above the maximum, so the most negative 64-bit value can pass. Stopping
    // here also keeps `v` from overflowing on a long run of digits.
    if (v > (__int128)std::numeric_limits<std::int64_t>::max() + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // Only a positive 9223372036854775808 is still too large at this point.
  if (v > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

Result<std::string> parseName(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // An empty string means no name, and blank input gives the same result.
  if (s == "off" || s == "none") return std::string();
  if (base::RuneCount(s) > 64) return Fail("a name is at most 64 characters");
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    i += r.size;
    // Bytes that are not valid UTF-8 pass; they have already counted one each toward the 64.
    if (r.valid && base::IsControl(r.value)) return Fail("a name cannot contain a line break or a tab");
  }
  return std::string(s);
}

Result<std::vector<std::string>> parseTags(std::string_view text) {
  std::vector<std::string> tags;
  std::string_view trimmed = base::TrimSpace(text);
  // Only lowercase words for the whole text clear the tags; "OFF" goes on to become the tag "off".
  if (trimmed == "off" || trimmed == "none") return tags;
  size_t i = 0;
  while (i < text.size()) {
    auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (i < text.size() && sep(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !sep(text[i])) i++;
    if (i == start) break;
    // TrimSpace also removes spaces that are not separators here, such as a no-break space, which
    // can leave nothing of the piece.
    std::string tag = base::ToLower(base::TrimSpace(text.substr(start, i - start)));
    if (tag.empty()) continue;
    if (!isTag(tag)) {
      return Fail(base::Quote(tag) + " is not a tag: up to 32 of a-z, 0-9, . _ or -, starting with a letter or digit");
    }
    bool seen = false;
    for (const auto& t : tags) seen = seen || t == tag;
    // Duplicates are dropped after lowercasing, so "a,A,a" gives one tag, and the limit of 8
    // counts distinct tags.
    if (!seen) tags.push_back(std::move(tag));
  }
  if (tags.size() > 8) return Fail("a rental can have at most 8 tags");
  return tags;
}

Result<std::optional<Instant>> parseStopAt(std::string_view text, const ZonedInstant& base) {
  std::string_view s = base::TrimSpace(text);
  if (s == "off" || s == "none") return std::optional<Instant>();
  // 128-bit arithmetic lets a very long duration be added without overflow and then be refused by
  // the bounds below.
  const __int128 baseNs = base.at.time_since_epoch().count();
  __int128 stop;
  if (auto d = base::ParseDuration(s)) {
    stop = baseNs + d->count();
  } else if (auto clock = readClock(s)) {
    std::int64_t baseSec = floorDiv(base.at.time_since_epoch().count(), kNanos);
    std::int64_t days = floorDiv(baseSec + base.zone.offsetAt(baseSec), 86400);
    Civil today = civilFromDays(days);
    // Going through the calendar instead of adding 86400 seconds keeps the wall clock when the
    // clocks change overnight.
    auto at = [&](int dayShift) {
      return (__int128)base.zone.fromCivil(today.year, static_cast<int>(today.month),
                                           static_cast<int>(today.day) + dayShift, clock->first, clock->second, 0) *
             kNanos;
    };
    stop = at(0);
    // At 17:59:30, "18:00" is still today and then fails the two-minute rule; at 18:00:30 it means
    // tomorrow.
    if (stop <= baseNs) stop = at(1);
  } else if (auto t = readRFC3339(s)) {
    stop = t->nanos();
  } else {
    return Fail(base::Quote(s) + " is not a time: use 2h, 90m, 18:00, 2026-10-01T18:00:00Z, or off");
  }
  __int128 ahead = stop - baseNs;
  if (ahead < (__int128)120 * kNanos) return Fail("a stop has to be at least two minutes from now");
  // 2'678'400 seconds is 31 days, and exactly that much is accepted. The second test keeps the
  // cast below within 64 bits.
  if (ahead > (__int128)2'678'400 * kNanos || stop > std::numeric_limits<std::int64_t>::max()) {
    return Fail("a stop can be at most 31 days ahead");
  }
  return std::optional<Instant>(Instant(std::chrono::nanoseconds(static_cast<std::int64_t>(stop))));
}

Result<std::optional<std::int64_t>> parseIdleMinutes(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // One "m" is removed before the words are compared, so "offm" also means off, while "30mm"
  // leaves "30m" and is refused.
  if (!s.empty() && s.back() == 'm') s.remove_suffix(1);
  if (s == "off" || s == "none") return std::optional<std::int64_t>();
  auto v = wholeNumber(s);
  if (!v) return Fail(base::Quote(s) + " is not a number of minutes (or off)");
  if (*v < 5 || *v > 1440) return Fail("idle stop is 5 to 1440 minutes");
  return v;
}

Result<std::optional<std::string>> parseCap(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s[0] == '$') s.remove_prefix(1);
  if (s == "off" || s == "none") return std::optional<std::string>();
  std::string_view whole = s, frac;
  bool point = false;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    point = true;
  }
  // Needs digits before the point and one or two after it if a point is present: "12." and ".5"
  // fail.
  bool form = !whole.empty() && frac.size() <= 2 && !(point && frac.empty());
  std::uint64_t v = 0;
  for (char c : whole) {
    if (!form) break;
    if (!isDigit(c)) {
      form = false;
      break;
    }
    v = v * 10 + std::uint64_t(c - '0');
    // Clearing `form` ends the loop at the next digit, so `v` cannot overflow 64 bits however long
    // the input.
    if (v > 0xFFFFFFFFu) form = false;
  }
  for (char c : frac) form = form && isDigit(c);
  if (!form) return Fail(base::Quote(s) + " is not an amount in dollars: use 20 or 12.50, or off");
  auto micros = watch::Micros(s);
  if (!micros || *micros == 0) return Fail("a cap has to be more than zero");
  if (*micros > 100'000 * watch::kMicrosPerDollar) return Fail("a cap can be at most $100000");
  // The amount stays as text, without outer spaces or the dollar sign: "007" is returned as "007".
  return std::optional<std::string>(std::string(s));
}

}  // namespace zorvan::cmd
