/*
 * Turns two successive polls of the account into the texts of monitoring events. Diff indexes the
 * lists of the earlier poll by id, pairs each current entry with its earlier self, or with null
 * when it is new, and passes both to a helper that appends to one shared vector, so the order of
 * calls is the order of events. The helpers test a condition on both sides and report the
 * crossing, keeping no memory of what was already told. IdleSince stands apart: it works on raw
 * readings, while Diff takes idle time ready-made from IdleFor.
 */
#include "watch/engine.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/utf8.h"
#include "zorvan/endpoints.h"

namespace zorvan::watch {

using namespace std::chrono_literals;

const std::set<std::string, std::less<>> liveStates = {"requested", "matched", "starting", "running",
                                                       "stopping"};

namespace {

constexpr char kStoppedPrefix[] = "stopped: ";
constexpr Duration kSoon = 10min;
constexpr Duration kIdleAfter = 20min;
// Serves two tests in IdleSince: how old a card's newest reading may be, and how far apart two
// neighbouring readings may lie within one idle stretch.
constexpr Duration kReportGap = 120s;
constexpr double kIdleUtil = 0.05;

bool isLive(std::string_view state) { return liveStates.contains(state); }

// Callers multiply in 128 bits and narrow here, so an extreme amount ends at the 64-bit limit
// instead of wrapping to the other sign.
std::int64_t clamp64(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The entries of a list by id; of two with one id the later counts.
template <class T>
std::map<std::string_view, const T*> byID(const std::vector<T>& list) {
  // Keys and values point into the list, so the index is valid only while that vector lives
  // unchanged.
  std::map<std::string_view, const T*> out;
  for (const T& x : list) out[x.ID] = &x;
  return out;
}

template <class T>
const T* find(const std::map<std::string_view, const T*>& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, or the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

Event ended(const Rental& r) {
  Event e;
  // The prefix outranks the state: a rental in state "failed" with this prefix is still titled
  // "stopped".
  bool stoppedByService = r.ErrorMessage.starts_with(kStoppedPrefix);
  e.Title = "Rental " + r.label() + " " + (stoppedByService ? std::string("stopped") : r.State);
  if (stoppedByService) {
    // sizeof counts the terminating zero, hence the minus 1: 10 - 1 = 9 characters are cut.
    // "stopped: a; b" becomes "a, b".
    std::string why = r.ErrorMessage.substr(sizeof kStoppedPrefix - 1);
    e.Body = "Zorvan stopped it: " + replaceAll(std::move(why), "; ", ", ") + ". Billing has stopped.";
  } else if (r.State == "failed" && !r.ErrorMessage.empty()) {
    e.Body = r.ErrorMessage;
  } else {
    e.Body = "Billing has stopped.";
  }
  if (r.Ran > 0ns) e.Body += " It ran " + Span(r.Ran) + " and cost " + Dollars(r.SpentMicros) + ".";
  return e;
}

void rentalEvents(const Rental& r, const Rental* prev, std::vector<Event>& out) {
  // "stopping" is still live, so the end is told when the rental leaves that state. A rental first
  // seen already ended raises nothing.
  if (prev != nullptr && isLive(prev->State) && !isLive(r.State)) out.push_back(ended(r));
  if (r.State != "running") return;

  // A previous StopIn of 0 means no stop was pending, so a stop newly set 5 minutes ahead is told
  // at once. Going from 12 to 9 minutes raises the event, from 9 to 8 does not.
  if (r.StopIn > 0ns && r.StopIn <= kSoon && (prev == nullptr || prev->StopIn == 0ns || prev->StopIn > kSoon)) {
    out.push_back({"Rental " + r.label() + " stops in " + Span(r.StopIn),
                   "Need longer? zorvan stop-at " + Short(r.ID) + " +1h"});
  }

  // A changed cap counts as a new crossing: at 92% of the old cap and 91% of the new one, the
  // event is raised again. An earlier poll without a cap gives -1, which is below 90. A jump from
  // 85% straight to 100% raises nothing here.
  if (r.CapMicros > 0 && prev != nullptr) {
    std::int64_t now = percent(r.SpentMicros, r.CapMicros);
    std::int64_t before = percent(prev->SpentMicros, prev->CapMicros);
    if (now >= 90 && now <= 99 && (before < 90 || prev->CapMicros != r.CapMicros)) {
      out.push_back({"Rental " + r.label() + " at " + std::to_string(now) + "% of its cap",
                     Dollars(r.SpentMicros) + " of " + Dollars(r.CapMicros) + ". It stops at the cap."});
    }
  }

  if (r.IdleFor >= kIdleAfter && (prev == nullptr || prev->IdleFor < kIdleAfter)) {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(r.IdleFor).count();
    out.push_back({"Rental " + r.label() + " idle " + std::to_string(minutes) + " min",
                   "Every card has been at or under 5% while it bills. Stop it, or let Zorvan stop it: "
                   "zorvan idle-stop."});
  }
}

// The text of MatchedSince identifies one spell of matching: while it stays the same, a changed
// count or price raises nothing. An alert missing from the previous poll is told if it already
// matches.
void alertEvent(const Alert& a, const Alert* prev, std::vector<Event>& out) {
  if (a.MatchedSince.empty() || a.Matching <= 0) return;
  if (prev != nullptr && prev->MatchedSince == a.MatchedSince) return;
  out.push_back({"Price alert met", a.Title + ": " + std::to_string(a.Matching) + " " +
                                        (a.Matching == 1 ? "machine" : "machines") + " from " +
                                        Dollars(a.CheapestMicros) + "/hr."});
}

void hostEvents(const Host& h, const Host* prev, std::vector<Event>& out) {
  if (prev == nullptr) return;
  // Comparing the two texts, not just testing for empty, also catches a machine that was given
  // back and rented again between two polls.
  if (!h.RentedSince.empty() && h.RentedSince != prev->RentedSince) {
    std::string body = "It is rented now.";
    if (h.PriceMicros > 0) {
      // The lender keeps 85 %, cut toward zero.
      std::int64_t share = clamp64(static_cast<__int128>(h.PriceMicros) * 85 / 100);
      body = "At " + Dollars(h.PriceMicros) + "/hr. About " + Dollars(share) + "/hr of that is yours.";
    }
    out.push_back({"Your machine " + h.Name + " was rented", std::move(body)});
  }
  if (prev->Status == "online" && h.Status == "offline") {
    out.push_back({"Your machine " + h.Name + " is offline",
                   "It stopped reporting. Nothing is placed on it until it does."});
  }
}

void accountEvents(const Snapshot& prev, const Snapshot& cur, std::vector<Event>& out) {
  Runway runway = creditLeft(cur);
  // Without a rate the earlier poll is not low, so starting a first rental on little credit warns
  // at once.
  if (runway.Low && !creditLeft(prev).Low) {
    out.push_back({"Credit runs out in about " + Span(runway.Left),
                   std::string("Top up at ") + endpoints::kSiteHost +
                       "/app/billing. At zero balance your running rentals stop."});
  }

  if (cur.LimitMicros <= 0) return;
  // Without a limit in the earlier poll this is -1, so a newly set limit that is already 80% spent
  // is reported. A jump from 70% to 100% raises only the "reached" event.
  std::int64_t before = percent(prev.SpentMicros, prev.LimitMicros);
  std::int64_t now = percent(cur.SpentMicros, cur.LimitMicros);
  std::string spent = Dollars(cur.SpentMicros) + " of " + Dollars(cur.LimitMicros) + " this month.";
  if (before < 100 && now >= 100) {
    out.push_back({"Spend limit reached", spent + " New rentals are refused; running ones carry on."});
  } else if (before < 80 && now >= 80 && now < 100) {
    out.push_back({"Spend limit at " + std::to_string(now) + "%", spent});
  }
}

}  // namespace

std::string Short(std::string_view id) { return std::string(base::ShortID(id)); }

std::string Rental::label() const { return Name.empty() ? Short(ID) : Name; }

std::int64_t percent(std::int64_t part, std::int64_t whole) {
  // The -1 lies below every threshold the callers test, so a missing cap or limit reads as not
  // reached.
  if (whole <= 0) return -1;
  return clamp64(static_cast<__int128>(part) * 100 / whole);
}

Runway creditLeft(const Snapshot& s) {
  if (s.RateMicrosPerHour < 1 || s.WarnMinutes < 1) return {};
  // A negative balance counts as zero, which gives a runway of 0 and therefore low.
  double balance = static_cast<double>(std::max<std::int64_t>(s.BalanceMicros, 0));
  // Nanoseconds per hour: a balance of 3,000,000 at a rate of 2,000,000 lasts 1.5 hours, which is
  // low when WarnMinutes is 120 but not when it is 90, as the comparison below is strict.
  double ns = balance / static_cast<double>(s.RateMicrosPerHour) * 3'600'000'000'000.0;
  Runway r;
  // 2^63 is the first value a Duration cannot hold; the conversion of a
  // larger one would be undefined.
  r.Left = ns >= 9223372036854775808.0 ? Duration::max() : Duration(static_cast<std::int64_t>(ns));
  __int128 warn = static_cast<__int128>(s.WarnMinutes) * 60'000'000'000;
  r.Low = r.Left.count() < warn;
  return r;
}

std::optional<Moment> IdleSince(const std::vector<Reading>& readings, Moment now) {
  if (readings.empty()) return std::nullopt;
  std::map<std::int64_t, std::vector<const Reading*>> cards;
  for (const Reading& r : readings) cards[r.Card].push_back(&r);

  // A reading without a value is not idle, so it breaks an idle stretch just as a busy one does.
  auto idle = [](const Reading* r) { return r->Util && *r->Util <= kIdleUtil; };
  std::optional<Moment> since;
  for (auto& [card, list] : cards) {
    // Oldest first; at one moment the idle readings come before the others,
    // so a busy reading beside an idle one is the newer.
    std::stable_sort(list.begin(), list.end(), [&](const Reading* a, const Reading* b) {
      if (a->At != b->At) return a->At < b->At;
      return idle(a) && !idle(b);
    });
    const Reading* newest = list.back();
    if (now.Sub(newest->At) > kReportGap) return std::nullopt;  // stopped reporting
    if (!idle(newest)) return std::nullopt;
    const Reading* oldest = newest;
    // Walks back from the newest reading to the start of the unbroken idle stretch. With idle
    // readings at 0, 60, 200 and 260 s, the gap of 140 s ends the walk and the stretch starts at
    // 200 s.
    for (auto it = list.rbegin() + 1; it != list.rend(); ++it) {
      if (!idle(*it) || oldest->At.Sub((*it)->At) > kReportGap) break;
      oldest = *it;
    }
    // The latest start wins, since all cards are idle together only from then on: starts at 10:00
    // and 10:07 give 10:07.
    if (!since || *since < oldest->At) since = oldest->At;
  }
  return since;
}

std::vector<Event> Diff(const std::optional<Snapshot>& previous, const Snapshot& current) {
  std::vector<Event> out;
  if (!previous) return out;
  auto rentals = byID(previous->Rentals);
  auto alerts = byID(previous->Alerts);
  auto hosts = byID(previous->Hosts);
  // The loops run over the current lists, so an entry that has vanished since the previous poll
  // raises no event.
  for (const Rental& r : current.Rentals) rentalEvents(r, find(rentals, r.ID), out);
  for (const Alert& a : current.Alerts) alertEvent(a, find(alerts, a.ID), out);
  for (const Host& h : current.Hosts) hostEvents(h, find(hosts, h.ID), out);
  accountEvents(*previous, current, out);
  return out;
}

}  // namespace zorvan::watch
