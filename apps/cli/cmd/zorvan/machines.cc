// `machines` and `pause`: the machines the account lends to the marketplace.
#include "machines.h"

#include <cstdio>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "zorvan/endpoints.h"

namespace zorvan::cmd {

namespace {

// Instants count nanoseconds since 1970, so this factor turns that count into whole seconds and
// back.
constexpr std::int64_t kNanos = 1'000'000'000;

// cmdPause returns this text whenever it does not get exactly two words.
constexpr char kPauseUsage[] = "usage: zorvan pause <machine> <1h | 18:00 | tomorrow | monday | off>";
constexpr char kPauseWords[] = " (or tomorrow, monday)";
// The stop-time bounds, as parseStopAt words them and as `pause` does.
constexpr char kStopTooSoon[] = "a stop has to be at least two minutes from now";
// parsePauseUntil compares these texts with whole messages from parseStopAt, so they must match
// its wording exactly. Both must also begin with the six characters "a stop", which are swapped
// out by position.
constexpr char kStopTooFar[] = "a stop can be at most 31 days ahead";

// Rounds down instead of toward zero, which matters before 1970: -1 divided by 1'000'000'000 gives
// -1 here, where plain division gives 0. `b` must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

std::int64_t unixSeconds(Instant t) { return floorDiv(t.time_since_epoch().count(), kNanos); }

Instant fromUnix(std::int64_t seconds) { return Instant(std::chrono::seconds(seconds)); }

// The calendar fields of `t` in its own zone.
base::Civil civilIn(const ZonedInstant& t) {
  const std::int64_t sec = unixSeconds(t.at);
  // The offset is looked up at this very second, so a zone with clock changes gives the fields its
  // clock showed then.
  return base::CivilOf(base::Time{sec, 0, static_cast<std::int32_t>(t.zone.offsetAt(sec))});
}

// `t` moved `days` calendar days ahead in its zone, the wall clock kept.
ZonedInstant daysAhead(const ZonedInstant& t, int days) {
  const base::Civil c = civilIn(t);
  // The day may run past the month's end: 31 March plus 1 is passed as day 32, and fromCivil
  // carries it to 1 April.
  const std::int64_t sec = t.zone.fromCivil(c.year, c.month, c.day + days, c.hour, c.minute, c.second);
  // Because unixSeconds rounds down, this remainder is never negative, even before 1970.
  const auto fraction = t.at.time_since_epoch().count() - unixSeconds(t.at) * kNanos;
  return {fromUnix(sec) + std::chrono::nanoseconds(fraction), t.zone};
}

// "Tue-09:00": an instant's weekday and wall clock in the local zone.
std::string localShort(const base::Time& t) { return base::FormatCivil(base::LocalCivil(t), "%a-%H:%M"); }

base::Time toTime(Instant t) {
  const std::int64_t sec = unixSeconds(t);
  return base::Time::FromUnix(sec, t.time_since_epoch().count() - sec * kNanos);
}

}  // namespace

ZonedInstant at9(const ZonedInstant& t) {
  // The date is read in `t`'s own zone: 22:30 UTC in a zone five hours east is already the next
  // day.
  const base::Civil c = civilIn(t);
  return {fromUnix(t.zone.fromCivil(c.year, c.month, c.day, 9, 0, 0)), t.zone};
}

base::Result<std::optional<Instant>> parsePauseUntil(std::string_view text, const ZonedInstant& now) {
  // The lowered copy serves just the two day words. parseStopAt gets the text as typed, so "OFF"
  // is refused while "MONDAY" works.
  const std::string word = base::ToLower(base::TrimSpace(text));
  if (word == "tomorrow") return std::optional<Instant>(at9(daysAhead(now, 1)).at);
  if (word == "monday") {
    // Monday is weekday 1, so Saturday (6) gives 2 days. Monday itself gives 0, raised to 7 below,
    // so "monday" means next week even before 09:00.
    int ahead = (8 - civilIn(now).weekday) % 7;
    if (ahead == 0) ahead = 7;
    return std::optional<Instant>(at9(daysAhead(now, ahead)).at);
  }
  auto until = parseStopAt(text, now);
  if (until) return until;
  // Only the two bounds are reworded: a text the user typed stays as typed.
  std::string message = until.error().message();
  // Six characters, "a stop", become "a pause".
  if (message == kStopTooSoon || message == kStopTooFar) message.replace(0, 6, "a pause");
  return base::Fail(message + kPauseWords);
}

std::string machineState(const api::Host& h) {
  // A live rental wins over the reported status, so an offline machine with rentals still reads
  // "rented".
  if (h.LiveInstances > 0) return "rented";
  return base::ToLower(h.Status);
}

std::string machinePrice(const api::Host& h) {
  if (!h.Listing.FloorPricePerHour) return "-";
  return dollars(*h.Listing.FloorPricePerHour) + "/hr";
}

std::string lendingState(const base::Time& now, const api::Host& h) {
  // The order counts: a machine with no Active value, or one set to false, shows that state even
  // when a pause time is set.
  if (!h.Listing.Active) return "unpriced";
  if (!*h.Listing.Active) return "unlisted";
  if (h.Listing.PausedUntil) {
    auto until = base::ParseRFC3339(*h.Listing.PausedUntil);
    // A pause ending exactly now is over, and a time that does not parse is ignored; both fall
    // through to "listed".
    if (until && *until > now) return "paused-until-" + localShort(*until);
  }
  return "listed";
}

base::Result<api::Host> resolveHost(const Context& ctx, const api::Client& c, std::string_view ref) {
  auto hosts = TRY(c.Hosts(ctx));
  // These pointers refer into `hosts`, which must stay unchanged until the match is copied out by
  // the return.
  std::vector<const api::Host*> byName, byID;
  for (const auto& h : hosts) {
    if (h.Name == ref) byName.push_back(&h);
    // An empty `ref` is a prefix of every id, so it is kept out of the id matches.
    if (!ref.empty() && std::string_view(h.HostID).starts_with(ref)) byID.push_back(&h);
  }
  // A unique name wins even if `ref` also starts other ids. When several machines share the name,
  // a unique id match can still decide.
  if (byName.size() == 1) return *byName[0];
  if (byID.size() == 1) return *byID[0];
  if (!byName.empty() || !byID.empty()) {
    return base::Fail(base::Quote(ref) + " matches more than one machine; use more of its id");
  }
  return base::Fail("no machine called " + base::Quote(ref) + ": zorvan machines lists yours");
}

Status cmdMachines(const Context& ctx, const Words& words) {
  if (!words.empty()) return base::Fail("usage: zorvan machines");
  auto c = TRY(client());
  auto hosts = TRY(c.Hosts(ctx));
  if (hosts.empty()) {
    std::printf("No machines yet. Register one at %s/app/machines.\n", endpoints::kSiteHost);
    return {};
  }
  // One reading of the clock serves the whole table, so rows cannot disagree on whether a pause is
  // over.
  const base::Time now = base::Time::Now();
  base::TabWriter w;
  w.Row({"MACHINE", "STATUS", "PRICE", "LENDING", "EARNED"});
  for (const auto& h : hosts) {
    w.Row(std::vector<std::string>{h.Name, machineState(h), machinePrice(h), lendingState(now, h),
                                   dollars(h.Earned)});
  }
  return w.Flush(stdout);
}

Status cmdPause(const Context& ctx, const Words& words) {
  if (words.size() != 2) return base::Fail(kPauseUsage);
  const ZonedInstant now = nowLocal();
  // The time is parsed before the client is made, so a mistyped time fails without any request.
  auto until = TRY(parsePauseUntil(words[1], now));
  auto c = TRY(client());
  auto host = TRY(resolveHost(ctx, c, words[0]));
  // An empty `until`, from "off", is passed on as well: it ends the pause, as the message below
  // reports.
  TRY(c.PauseHost(ctx, host.HostID, until));
  const std::string name = base::SafeCell(host.Name);
  if (until) {
    std::printf("%s takes no new rentals until %s. Running rentals carry on.\n", name.c_str(),
                localShort(toTime(*until)).c_str());
  } else {
    std::printf("%s is lending again.\n", name.c_str());
  }
  return {};
}

}  // namespace zorvan::cmd
