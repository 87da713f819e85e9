/*
 * Turns the raw JSON text of one setting into a number of minutes.
 */
#include "api/records.h"

#include <charconv>

namespace zorvan::api {

std::int64_t StopDefaults::WarnMinutes() const {
  std::string_view s = LowCreditWarnMinutes.text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) return 120;
  std::int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The pointer test rejects a partial parse: 30.5 yields 30 but stops at the point.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return n;
}

}  // namespace zorvan::api
