// Fuzzes the readers of times and durations that control-plane answers and
// typed words reach: RFC 3339 time stamps and Go-style durations. Each text
// is read by both; what reads must write and read back to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/rfc3339.h"

namespace base = zorvan::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto t = base::ParseRFC3339(text)) {
    auto again = base::ParseRFC3339(base::FormatRFC3339Nano(*t));
    if (!again || !(*again == *t) || again->offset != t->offset) __builtin_trap();
    (void)base::FormatRFC3339(t->UTC());
    (void)base::CivilOf(*t);
  }

  if (auto d = base::ParseDuration(text)) {
    auto again = base::ParseDuration(base::FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  return 0;
}
