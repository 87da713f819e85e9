// What the command files share: the signed-in client, rental references,
// the parsers of rental settings (names, tags, stop times, idle minutes,
// caps) and the time zones that stop times are read in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"

namespace zorvan::cmd {

// ---------------------------------------------------------------------------
// Signed-in client and rental references
// ---------------------------------------------------------------------------

inline constexpr char kNotSignedIn[] = "not signed in \u2014 run `zorvan login`";

// The control-plane client of every command that needs a key: the settings
// file is read (its errors come back unchanged, also with ZORVAN_API_KEY
// set), the key is ZORVAN_API_KEY or the saved one, and without a key the
// error is kNotSignedIn.
base::Result<api::Client> client();

// The id of the rental that `ref` names: a full id as it is (no request),
// else the one rental with that exact name, else the one whose id begins
// with `ref`.
base::Result<std::string> resolve(const base::Context& ctx, const api::Client& c, std::string_view ref);

// An id as lists and messages show it: its first 8 characters.
std::string shortID(std::string_view id);

// ---------------------------------------------------------------------------
// Times
// ---------------------------------------------------------------------------

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A time zone: the process's local zone (the TZ rules of the C library) or a
// fixed offset east of UTC.
class Zone {
 public:
  static Zone Local() { return Zone(true, 0); }
  static Zone UTC() { return Zone(false, 0); }
  static Zone Fixed(int offset_seconds) { return Zone(false, offset_seconds); }

  bool isLocal() const { return local_; }
  // Seconds east of UTC at the instant `unix_seconds`.
  std::int64_t offsetAt(std::int64_t unix_seconds) const;
  // The instant of a wall-clock date and time in this zone. Fields out of
  // their range carry over (day 32 is the first of the next month).
  std::int64_t fromCivil(std::int64_t year, int month, int day, int hour, int minute, int second) const;

  bool operator==(const Zone&) const = default;

 private:
  Zone(bool local, int offset) : local_(local), offset_(offset) {}
  bool local_;
  int offset_;
};

// An instant together with the zone it is read in.
struct ZonedInstant {
  Instant at;
  Zone zone = Zone::Local();
};

// The present moment in the local zone.
ZonedInstant nowLocal();

// Reads RFC 3339 ("2026-10-01T18:00:00Z", "2026-10-01T20:00:00.5+02:00"; the
// hour may have one digit). The zone is UTC for "Z"; for an offset it is the
// local zone when that has the same offset at that instant, else a fixed one.
base::Result<ZonedInstant> parseRFC3339(std::string_view text);
// The instant in UTC as RFC 3339 with whole seconds: "2026-10-01T16:00:00Z".
std::string formatUTC(Instant t);
// The instant's wall-clock hour and minute in the local zone: "18:05".
std::string localClock(Instant t);

// ---------------------------------------------------------------------------
// Money cells
// ---------------------------------------------------------------------------

// A control-plane amount (decimal dollar text) as a money cell: "$1.50" for
// "1.5", "-$0.25" for "-0.25", "$12.99" for "12.999"; text that is no amount
// comes back unchanged (the empty text stays empty).
std::string dollars(std::string_view text);

// ---------------------------------------------------------------------------
// Setting parsers. Their error texts carry no prefix; callers pass them on.
// ---------------------------------------------------------------------------

// An optional sign and one or more ASCII digits, within the range of 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view s);


// A rental's name: trimmed; "off" or "none" (and the empty text) mean no name
// and give "".
base::Result<std::string> parseName(std::string_view text);

// A tag list from text split at commas, blanks and tabs: lower-cased,
// checked, repeats dropped, at most 8. "off" or "none" give the empty list.
base::Result<std::vector<std::string>> parseTags(std::string_view text);

// A stop time after `base`: a duration from it, a clock time (its next
// occurrence in the base's zone) or an RFC 3339 time; between two minutes and
// 31 days after the base. "off" or "none" give nothing.
base::Result<std::optional<Instant>> parseStopAt(std::string_view text, const ZonedInstant& base);

// Idle-stop minutes, 5 to 1440, with an optional trailing "m". "off" or
// "none" give nothing.
base::Result<std::optional<std::int64_t>> parseIdleMinutes(std::string_view text);

// A dollar amount above zero and at most 100000, with an optional leading "$"
// and at most two decimals, returned as typed (trimmed, without the "$").
// "off" or "none" give nothing.
base::Result<std::optional<std::string>> parseCap(std::string_view text);

}  // namespace zorvan::cmd
