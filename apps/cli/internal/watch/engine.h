// The watch engine: what one poll of the account knows (a Snapshot), and the
// events worth telling a person when one poll is compared with the one before
// (Diff). Pure functions over plain records: no input or output, no clock (the
// caller passes the moment of its poll), nothing kept between calls.
//
// Only changes raise events: a condition that already held at the previous
// poll raises nothing again, and the first poll raises nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "watch/money.h"

namespace zorvan::watch {

using Duration = std::chrono::nanoseconds;
using Moment = base::Time;

// The rental states that count as live. Any other state, also one this
// program has no name for, is not live. Exact, case-sensitive text.
extern const std::set<std::string, std::less<>> liveStates;

// One GPU utilisation sample of a rental.
struct Reading {
  std::int64_t Card = 0;       // the card's index within the rental
  Moment At;                   // when the sample was taken
  std::optional<double> Util;  // a fraction of 1; absent when unusable
};

// What one poll knows of one rental.
struct Rental {
  std::string ID;
  std::string State;
  std::string ErrorMessage;  // empty when there is none
  std::string Name;          // empty when it has none
  Duration IdleFor{0};       // how long every card has been idle; 0 when not idle
  Duration StopIn{0};        // until its automatic stop; 0 when none or passed
  std::int64_t SpentMicros = 0;
  std::int64_t CapMicros = 0;  // 0: no cap
  Duration Ran{0};             // from its start to its end; 0 unless both known

  // The name, or the id's first 8 characters when it has none.
  std::string label() const;
};

// What one poll knows of one price alert.
struct Alert {
  std::string ID;
  std::string Title;         // "H100 under $2.00/hr in eu-west"
  std::string MatchedSince;  // compared as text; empty while it does not match
  std::int64_t Matching = 0;
  std::int64_t CheapestMicros = 0;
};

// What one poll knows of one machine that the user lends.
struct Host {
  std::string ID;
  std::string Name;
  std::string Status;       // "online" and "offline" matter here
  std::string RentedSince;  // compared as text; empty while not rented
  std::int64_t PriceMicros = 0;
};

// One poll's view of the account.
struct Snapshot {
  std::vector<Rental> Rentals;  // each list in the control plane's order
  std::vector<Alert> Alerts;
  std::vector<Host> Hosts;
  std::int64_t LimitMicros = -1;  // -1: no limit, or the answer is missing
  std::int64_t SpentMicros = 0;   // in the spend limit's current period
  std::int64_t BalanceMicros = 0;
  std::int64_t RateMicrosPerHour = 0;  // summed over the running rentals
  std::int64_t WarnMinutes = 0;        // 0 switches the credit warning off
};

// One monitoring event: a title (one line, no final period) and a body.
struct Event {
  std::string Title;
  std::string Body;

  bool operator==(const Event&) const = default;
};

// The first 8 characters of an id, or the whole id when it is shorter.
std::string Short(std::string_view id);

// part × 100 / whole, cut toward zero (89.99 % is 89); -1 when whole is 0 or
// less. Never overflows: a result beyond 64 bits is held at its end.
std::int64_t percent(std::int64_t part, std::int64_t whole);

// How long the balance lasts at the running rentals' rate, and whether that
// is shorter than the warning threshold. No rate or no threshold: 0 and not
// low. A runway longer than a Duration can hold is the longest Duration.
struct Runway {
  Duration Left{0};
  bool Low = false;
};
Runway creditLeft(const Snapshot& s);

// Since when every card of a rental has been idle (at or under 5 %), or
// nothing when some card is not idle now, has stopped reporting, or there are
// no readings. Of two readings of one card taken at the same moment, a busy
// (or valueless) one counts as the newer, so a tie never makes a card idle.
std::optional<Moment> IdleSince(const std::vector<Reading>& readings, Moment now);

// The events between two polls, in order: per rental (ended, stops soon,
// near its cap, idle), per price alert, per lent machine (rented, offline),
// then credit, then the spend limit. Without a previous poll: none.
std::vector<Event> Diff(const std::optional<Snapshot>& previous, const Snapshot& current);

}  // namespace zorvan::watch
