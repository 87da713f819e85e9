// Fuzzes the money and span texts: decimal dollar amounts as control-plane
// answers and typed words give them, shown back with Dollars, and lengths of
// time shown with Span. What reads as an amount must show and read back to
// the same whole cents; a span shown for a duration must be that duration
// in whole minutes (to the nearest one), or, once it reaches a day, leave
// out no more than the minutes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "watch/money.h"

namespace base = zorvan::base;
namespace watch = zorvan::watch;

namespace {

// The minutes a Span text stands for ("1d2h" is 1560), or -1 when the text
// is not digits followed by d, h or m, in that order, each at most once.
int64_t SpanMinutes(std::string_view s) {
  if (s.empty()) return -1;
  int64_t total = 0;
  std::string_view units = "dhm";
  while (!s.empty()) {
    size_t n = 0;
    int64_t v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 18) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n == s.size()) return -1;
    size_t u = units.find(s[n]);
    if (u == std::string_view::npos) return -1;
    total += v * (units[u] == 'd' ? 1440 : units[u] == 'h' ? 60 : 1);
    units.remove_prefix(u + 1);
    s.remove_prefix(n + 1);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = watch::Micros(text)) {
    // Whole cents survive the trip through the dollar text.
    std::string digits = watch::Dollars(*m);
    std::erase(digits, '$');
    auto again = watch::Micros(digits);
    if (!again || *again != *m / 10'000 * 10'000) __builtin_trap();
  }

  if (auto d = base::ParseDuration(text)) {
    const std::string shown = watch::Span(*d);
    if (d->count() >= 0) {
      constexpr __int128 kMinute = 60'000'000'000;
      const int64_t minutes = SpanMinutes(shown);
      if (minutes < 0) __builtin_trap();
      // Nanoseconds between what was shown and the duration itself.
      const __int128 off = __int128(d->count()) - __int128(minutes) * kMinute;
      if (minutes < 1440 ? (off > kMinute / 2 || off < -kMinute / 2) : (off < -kMinute / 2 || off >= 60 * kMinute)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
