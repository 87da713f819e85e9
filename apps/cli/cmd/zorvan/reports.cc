// What the money reports share: amounts beyond 64 bits and UTC months.
#include <cstdio>
#include <limits>

#include "reports.h"
#include "watch/money.h"

namespace zorvan::cmd {

std::string wideDecimal(__int128 n) {
  // Negating after the cast to unsigned also works for the lowest value, whose magnitude has no
  // signed form.
  unsigned __int128 abs = n < 0 ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
  std::string digits;
  // The body runs once even for 0, which gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), char('0' + int(abs % 10)));
    abs /= 10;
  } while (abs != 0);
  return n < 0 ? "-" + digits : digits;
}

std::string wideDollars(__int128 micros) {
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  if (micros >= kMin && micros <= kMax) return watch::Dollars(static_cast<std::int64_t>(micros));
  // Only amounts outside 64 bits get here. Cents are cut, not rounded: 18'446'744'073'709'551'614
  // leaves 551'614 micros, so the text ends in ".55".
  unsigned __int128 abs = micros < 0 ? -static_cast<unsigned __int128>(micros) : static_cast<unsigned __int128>(micros);
  const int cents = int(abs % watch::kMicrosPerDollar / 10'000);
  char tail[4];
  std::snprintf(tail, sizeof tail, ".%02d", cents);
  return (micros < 0 ? "-$" : "$") + wideDecimal(static_cast<__int128>(abs / watch::kMicrosPerDollar)) + tail;
}

std::int64_t microsOrZero(std::string_view text) { return watch::Micros(text).value_or(0); }

// floor, unlike a cast, keeps instants before 1970 on their own day.
std::string utcMonth(SysTime t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u", int(ymd.year()), unsigned(ymd.month()));
  return out;
}

}  // namespace zorvan::cmd
