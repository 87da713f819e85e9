// Money and duration text: amounts are whole micro-dollars (one dollar is
// 1,000,000), read from the control plane's decimal dollar text with Micros
// and shown with Dollars; lengths of time a person reads are shown with Span.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::watch {

inline constexpr std::int64_t kMicrosPerDollar = 1'000'000;

// Decimal dollars ("12.50", " -3.5 ") as micro-dollars. Places after the
// sixth are dropped, not rounded. Text that is no amount, or an amount that
// does not fit in 64-bit micro-dollars, is the error "not an amount: %q".
base::Result<std::int64_t> Micros(std::string_view text);

// Micro-dollars as "$12.34" or "-$0.50": whole cents, cut, never rounded.
std::string Dollars(std::int64_t micros);

// A duration rounded to the nearest minute as "2h5m", "45m" or "1d2h"; a day
// or more never shows its minutes.
std::string Span(std::chrono::nanoseconds d);

}  // namespace zorvan::watch
