#include "watch/money.h"

#include <limits>

#include "base/quote.h"
#include "base/utf8.h"

namespace zorvan::watch {

namespace {

// A signed 64-bit decimal: an optional sign and one or more ASCII digits.
bool ParseInt64(std::string_view s, __int128& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > (__int128)std::numeric_limits<int64_t>::max() + 1) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) return false;
  out = v;
  return true;
}

}  // namespace

base::Result<std::int64_t> Micros(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s, frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  std::string six(frac.substr(0, 6));
  six.resize(6, '0');
  __int128 w, f;
  if (ParseInt64(whole, w) && ParseInt64(six, f)) {
    // 128 bits hold any product here; what does not fit in 64 bits is refused
    // rather than wrapped.
    __int128 v = w * kMicrosPerDollar + f;
    if (neg) v = -v;
    if (v <= std::numeric_limits<int64_t>::max() && v >= std::numeric_limits<int64_t>::min()) {
      return static_cast<std::int64_t>(v);
    }
  }
  return base::Fail("not an amount: " + base::Quote(s));
}

std::string Dollars(std::int64_t micros) {
  // The magnitude as unsigned, so the most negative amount has one too.
  uint64_t abs = micros < 0 ? uint64_t(0) - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  uint64_t whole = abs / kMicrosPerDollar;
  uint64_t cents = abs % kMicrosPerDollar / 10'000;
  std::string out = micros < 0 ? "-$" : "$";
  out += std::to_string(whole);
  out += '.';
  out += char('0' + cents / 10);
  out += char('0' + cents % 10);
  return out;
}

std::string Span(std::chrono::nanoseconds d) {
  constexpr int64_t kMinute = 60'000'000'000;
  int64_t ns = d.count();
  int64_t m = ns / kMinute;
  int64_t r = ns % kMinute;
  // Halfway goes away from zero; a rounding that would pass the largest
  // duration stays where it is.
  if (r >= kMinute / 2 && ns <= std::numeric_limits<int64_t>::max() - (kMinute - r)) m++;
  if (r <= -kMinute / 2 && ns >= std::numeric_limits<int64_t>::min() + (kMinute + r)) m--;
  int64_t days = m / 1440, hours = m / 60 % 24, mins = m % 60;
  std::string out;
  if (days > 0) out += std::to_string(days) + "d";
  if (hours > 0) out += std::to_string(hours) + "h";
  if ((mins > 0 && days == 0) || out.empty()) out += std::to_string(mins) + "m";
  return out;
}

}  // namespace zorvan::watch
