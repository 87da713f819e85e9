// Durations as Go's time package reads and writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorvan::base {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Reads "300ms", "-1.5h", "2h45m", "1.", ".5s" or a lone "0": an optional
// sign, then terms of a decimal number (at least one digit, an optional
// fraction) and a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h. Errors
// are Go's: time: invalid duration "x", time: missing unit in duration "x",
// time: unknown unit "d" in duration "1d". A total beyond the range of the
// type is invalid.
Result<Duration> ParseDuration(std::string_view s);

// The Go form: "1h0m0s", "1m30s", "1.5s", "300ms", "2µs", "5ns", "0s".
std::string FormatDuration(Duration d);

}  // namespace zorvan::base
