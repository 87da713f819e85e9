/*
 * Checks which notifications come from comparing two successive account snapshots, and how the
 * percent, credit, short-id and idle-start helpers behave at their limits. Small builders fill in
 * one part of a snapshot and leave the rest at its defaults, so a row of the Diff table shows
 * little beyond the change it is about. A row hands Diff the previous and the current poll and
 * compares the whole list of events, so an extra event fails it as a missing one does. Separate
 * tests cover the order of events within one poll and a rental id that occurs twice. The idle
 * table places its readings relative to a fixed moment and passes the current time in.
 */
#include "watch/engine.h"

#include <gtest/gtest.h>

#include <limits>

#include "zorvan/endpoints.h"

namespace zorvan::watch {

// Events print as their title and body, so a failed row names what differs.
void PrintTo(const Event& e, std::ostream* os) { *os << "{\"" << e.Title << "\", \"" << e.Body << "\"}"; }

namespace {

using namespace std::chrono_literals;

// Expected texts show just the first eight characters, 3f2a9c1e: in the stop-at hint, and as the
// title's name for a rental without one.
constexpr char kID[] = "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10";
// Amounts stay whole micro-dollars so that edges are exact: 8'999'000 of 10 * kDollar is 89.99%,
// one step short of the 90% rule.
constexpr std::int64_t kDollar = 1'000'000;

// The quiet baseline: stop time, cap and idle time keep their defaults, which must raise nothing.
// Calls share one id, so a rental in the previous snapshot pairs with the one in the current
// snapshot unless a test changes the id.
Rental running(std::string name = "train-1") {
  Rental r;
  r.ID = kID;
  r.State = "running";
  r.Name = std::move(name);
  return r;
}

// Works on its own copy, so calls can be nested: one row takes stopIn(5min) and then changes its
// state to stopping.
Rental with(Rental r, auto change) {
  change(r);
  return r;
}

// A snapshot that holds only `list`, in the member `Field`.
template <auto Field, class T>
Snapshot only(std::vector<T> list) {
  Snapshot s;
  s.*Field = std::move(list);
  return s;
}
// These wrappers name the element type, which lets rows pass braced lists; the template above
// could not deduce T from one.
Snapshot rentals(std::vector<Rental> list) { return only<&Snapshot::Rentals>(std::move(list)); }
Snapshot alerts(std::vector<Alert> list) { return only<&Snapshot::Alerts>(std::move(list)); }
Snapshot hosts(std::vector<Host> list) { return only<&Snapshot::Hosts>(std::move(list)); }

// Balance and rate keep their defaults, so the credit rule stays quiet in the spend limit rows.
// Those rows write a missing limit as -1.
Snapshot account(std::int64_t spent, std::int64_t limit) {
  Snapshot s;
  s.SpentMicros = spent;
  s.LimitMicros = limit;
  return s;
}

// Credit: $balance at $rate per hour, warning below `warn` minutes.
Snapshot credit(std::int64_t balance, std::int64_t rate, std::int64_t warn = 120) {
  // The runway is balance divided by rate: 1'500'000 at 1'000'000 an hour is 90 minutes, under the
  // default warning of 120, while 2'000'000 gives exactly 120 and is not low. A warning of 0 turns
  // the event off even at zero balance.
  Snapshot s;
  s.BalanceMicros = balance;
  s.RateMicrosPerHour = rate;
  s.WarnMinutes = warn;
  return s;
}

// The start time identifies an episode of matching. The same text in both polls is quiet even if
// the count grows, and a different one raises the event again, provided at least one machine
// matches. The fixed last value is the price behind "from $1.79/hr".
Alert alert(std::string since, std::int64_t matching) {
  return {"al-1", "H100 under $2.00/hr in eu-west", std::move(since), matching, 1'790'000};
}

// A changed rental start means a new rental, even when the machine was rented before. With price 0
// the expected body leaves out the money; at $2.00 an hour it gives $1.70 as the owner's part,
// which is 85%.
Host host(std::string status, std::string rentedSince = "", std::int64_t price = 0) {
  return {"h-1", "basement-4090", std::move(status), std::move(rentedSince), price};
}

// The host comes from the shared constant, so a changed site host does not break the credit rows;
// the path and wording are fixed here.
const std::string kTopUp = std::string("Top up at ") + endpoints::kSiteHost +
                           "/app/billing. At zero balance your running rentals stop.";
// The idle time appears in the title alone, so the idle rows can share one body.
const std::string kIdleBody =
    "Every card has been at or under 5% while it bills. Stop it, or let Zorvan stop it: zorvan idle-stop.";

// Most rules fire on a crossing: the condition holds now and did not hold in the previous poll.
// They differ for something not seen before: a new rental can raise the stop and idle events but
// not the cap event, and a new machine raises nothing.
TEST(Diff, Events) {
  // The time left until the stop. Ten minutes counts as soon and one nanosecond more does not,
  // hence the rows with 600s and 600s + 1ns.
  auto stopIn = [](Duration d) { return with(running(), [d](Rental& r) { r.StopIn = d; }); };
  // The percentage is cut, so 9'999'000 of 10'000'000 reads 99%, and a full 100% raises no cap
  // event. A changed cap starts the rule afresh: going from 95% to 9'660'000 of 10'500'000, which
  // is 92%, is reported although both are above 90%. A cap of 0 means none.
  auto atCap = [](std::int64_t spent, std::int64_t cap) {
    return with(running(), [=](Rental& r) {
      r.SpentMicros = spent;
      r.CapMicros = cap;
    });
  };
  // Twenty minutes exactly is already idle. The title cuts to whole minutes, so 59m59s reads as 59
  // min and not as an hour.
  auto idleFor = [](Duration d) { return with(running(), [d](Rental& r) { r.IdleFor = d; }); };
  // The spend is fixed at 3'200'000, the "$3.20" of the expected bodies. With a run time of zero,
  // the sentence about time and cost is left out. Capturing by reference works because the change
  // runs before this lambda returns.
  auto state = [](std::string s, std::string message = "", Duration ran = 0ns, std::string name = "train-1") {
    return with(running(std::move(name)), [&](Rental& r) {
      r.State = s;
      r.ErrorMessage = message;
      r.Ran = ran;
      r.SpentMicros = 3'200'000;
    });
  };
  // Shared by two rows that must give the same event: a known rental reaching ten minutes, and a
  // new one first seen there.
  const Event stopSoon10{"Rental train-1 stops in 10m", "Need longer? zorvan stop-at 3f2a9c1e +1h"};

  // A missing previous snapshot is the first poll and differs from an empty one. Against an empty
  // snapshot a rental close to its stop is new and does raise its event.
  struct Case {
    const char* name;
    std::optional<Snapshot> prev;
    Snapshot cur;
    std::vector<Event> want;
  } cases[] = {
      // The first poll raises nothing, however alarming.
      {"first poll", std::nullopt,
       [&] {
         // Several rules would have something to say here: a stop in one minute, an hour of
         // idling, spending at 200% of the limit, and a negative balance while money is being
         // used.
         Snapshot s = rentals({stopIn(1min), idleFor(1h)});
         s.SpentMicros = 2 * kDollar;
         s.LimitMicros = kDollar;
         s.BalanceMicros = -kDollar;
         s.RateMicrosPerHour = kDollar;
         s.WarnMinutes = 120;
         return s;
       }(),
       {}},

      // 1: rental ended.
      {"stopped by the service", rentals({running()}),
       rentals({state("ended", "stopped: spend cap reached; idle for 30 min", 2h + 5min)}),
       {{"Rental train-1 stopped",
         "Zorvan stopped it: spend cap reached, idle for 30 min. Billing has stopped. It ran 2h5m and cost $3.20."}}},
      {"failed with a message, kept as it came", rentals({running()}),
       rentals({state("failed", "image pull failed; no such tag")}),
       {{"Rental train-1 failed", "image pull failed; no such tag"}}},
      {"failed without a message, unnamed", rentals({running("")}), rentals({state("failed", "", 0ns, "")}),
       {{"Rental 3f2a9c1e failed", "Billing has stopped."}}},
      {"running to stopping: both live", rentals({running()}), rentals({state("stopping")}), {}},
      {"stopping to ended", rentals({state("stopping")}), rentals({state("ended", "", 90s)}),
       {{"Rental train-1 ended", "Billing has stopped. It ran 2m and cost $3.20."}}},
      {"a state with no name is not live", rentals({state("starting")}), rentals({state("hibernated")}),
       {{"Rental train-1 hibernated", "Billing has stopped."}}},
      {"ended before: nothing again", rentals({state("ended")}), rentals({state("ended")}), {}},
      {"a rental that disappears", rentals({running()}), rentals({}), {}},
      {"a new rental seen ended", rentals({}), rentals({state("ended")}), {}},

      // 2: stops soon.
      {"stop exactly 10 minutes away", rentals({running()}), rentals({stopIn(600s)}), {stopSoon10}},
      {"stop 10 minutes and 1ns away", rentals({running()}), rentals({stopIn(600s + 1ns)}), {}},
      {"still within 10 minutes", rentals({stopIn(9min)}), rentals({stopIn(4min)}), {}},
      {"stop moved from 2h to 5m", rentals({stopIn(2h)}), rentals({stopIn(5min)}),
       {{"Rental train-1 stops in 5m", "Need longer? zorvan stop-at 3f2a9c1e +1h"}}},
      {"new rental already close to its stop", rentals({}), rentals({stopIn(600s)}), {stopSoon10}},
      {"not running", rentals({running()}),
       rentals({with(stopIn(5min), [](Rental& r) { r.State = "stopping"; })}), {}},

      // 3: near its cap.
      {"cap 89.99%", rentals({atCap(0, 10 * kDollar)}), rentals({atCap(8'999'000, 10 * kDollar)}), {}},
      {"cap 90%", rentals({atCap(0, 10 * kDollar)}), rentals({atCap(9 * kDollar, 10 * kDollar)}),
       {{"Rental train-1 at 90% of its cap", "$9.00 of $10.00. It stops at the cap."}}},
      {"cap 99.99%", rentals({atCap(0, 10 * kDollar)}), rentals({atCap(9'999'000, 10 * kDollar)}),
       {{"Rental train-1 at 99% of its cap", "$9.99 of $10.00. It stops at the cap."}}},
      {"cap 100%", rentals({atCap(0, 10 * kDollar)}), rentals({atCap(10 * kDollar, 10 * kDollar)}), {}},
      {"already at 95%", rentals({atCap(9'500'000, 10 * kDollar)}), rentals({atCap(9'600'000, 10 * kDollar)}), {}},
      {"cap raised: 95% falls to 92%", rentals({atCap(9'500'000, 10 * kDollar)}),
       rentals({atCap(9'660'000, 10'500'000)}),
       {{"Rental train-1 at 92% of its cap", "$9.66 of $10.50. It stops at the cap."}}},
      {"had no cap before", rentals({atCap(9 * kDollar, 0)}), rentals({atCap(9 * kDollar, 10 * kDollar)}),
       {{"Rental train-1 at 90% of its cap", "$9.00 of $10.00. It stops at the cap."}}},
      {"a new rental never", rentals({}), rentals({atCap(9'500'000, 10 * kDollar)}), {}},

      // 4: idle.
      {"idle exactly 20 minutes", rentals({running()}), rentals({idleFor(20min)}),
       {{"Rental train-1 idle 20 min", kIdleBody}}},
      {"idle 59m59s", rentals({idleFor(19min)}), rentals({idleFor(59min + 59s)}),
       {{"Rental train-1 idle 59 min", kIdleBody}}},
      {"idle 19m59s", rentals({running()}), rentals({idleFor(20min - 1s)}), {}},
      {"idle already", rentals({idleFor(20min)}), rentals({idleFor(25min)}), {}},
      {"new rental already idle", rentals({}), rentals({idleFor(30min)}), {{"Rental train-1 idle 30 min", kIdleBody}}},

      // 5: price alert met.
      {"matching 0", alerts({alert("", 0)}), alerts({alert("2026-10-08T09:00:00Z", 0)}), {}},
      {"one machine", alerts({alert("", 0)}), alerts({alert("2026-10-08T09:00:00Z", 1)}),
       {{"Price alert met", "H100 under $2.00/hr in eu-west: 1 machine from $1.79/hr."}}},
      {"same episode", alerts({alert("2026-10-08T09:00:00Z", 1)}), alerts({alert("2026-10-08T09:00:00Z", 3)}), {}},
      {"new episode", alerts({alert("2026-10-08T09:00:00Z", 1)}), alerts({alert("2026-10-08T11:00:00Z", 3)}),
       {{"Price alert met", "H100 under $2.00/hr in eu-west: 3 machines from $1.79/hr."}}},
      {"new alert already matching", alerts({}), alerts({alert("2026-10-08T09:00:00Z", 2)}),
       {{"Price alert met", "H100 under $2.00/hr in eu-west: 2 machines from $1.79/hr."}}},

      // 6 and 7: lent machines.
      {"new machine, rented and offline", hosts({}), hosts({host("offline", "2026-10-08T09:00:00Z", kDollar)}), {}},
      {"rented at $2.00", hosts({host("online")}), hosts({host("online", "2026-10-08T09:00:00Z", 2 * kDollar)}),
       {{"Your machine basement-4090 was rented", "At $2.00/hr. About $1.70/hr of that is yours."}}},
      {"rented, no price", hosts({host("online", "2026-10-08T09:00:00Z")}),
       hosts({host("online", "2026-10-08T10:00:00Z")}),
       {{"Your machine basement-4090 was rented", "It is rented now."}}},
      {"still the same rental", hosts({host("online", "2026-10-08T09:00:00Z", kDollar)}),
       hosts({host("online", "2026-10-08T09:00:00Z", kDollar)}), {}},
      {"online to offline", hosts({host("online")}), hosts({host("offline")}),
       {{"Your machine basement-4090 is offline", "It stopped reporting. Nothing is placed on it until it does."}}},
      {"paused to offline", hosts({host("paused")}), hosts({host("offline")}), {}},

      // 8: credit low.
      {"negative balance: runway 0", credit(10 * kDollar, kDollar), credit(-kDollar, kDollar),
       {{"Credit runs out in about 0m", kTopUp}}},
      {"runway under the warning", credit(10 * kDollar, kDollar), credit(1'500'000, kDollar),
       {{"Credit runs out in about 1h30m", kTopUp}}},
      {"exactly the warning is not low", credit(10 * kDollar, kDollar), credit(2 * kDollar, kDollar), {}},
      {"low before too", credit(kDollar, kDollar), credit(500'000, kDollar), {}},
      {"no running rental", credit(10 * kDollar, kDollar), credit(0, 0), {}},
      {"warning 0", credit(10 * kDollar, kDollar), credit(0, kDollar, 0), {}},
      {"runway beyond the clock is never low", credit(0, 1, 0),
       credit(std::numeric_limits<std::int64_t>::max(), 1), {}},

      // 9 and 10: the spend limit.
      {"79% to 100%: only reached", account(79 * kDollar, 100 * kDollar), account(100 * kDollar, 100 * kDollar),
       {{"Spend limit reached", "$100.00 of $100.00 this month. New rentals are refused; running ones carry on."}}},
      {"85% to 120%", account(85 * kDollar, 100 * kDollar), account(120 * kDollar, 100 * kDollar),
       {{"Spend limit reached", "$120.00 of $100.00 this month. New rentals are refused; running ones carry on."}}},
      {"100% before", account(100 * kDollar, 100 * kDollar), account(150 * kDollar, 100 * kDollar), {}},
      {"limit missing before, 85% now", account(0, -1), account(85 * kDollar, 100 * kDollar),
       {{"Spend limit at 85%", "$85.00 of $100.00 this month."}}},
      {"79.99% to 80%", account(79'990'000, 100 * kDollar), account(80 * kDollar, 100 * kDollar),
       {{"Spend limit at 80%", "$80.00 of $100.00 this month."}}},
      {"80% before", account(80 * kDollar, 100 * kDollar), account(95 * kDollar, 100 * kDollar), {}},
      {"no limit", account(0, 100 * kDollar), account(500 * kDollar, -1), {}},
  };
  // A failed expectation does not end the loop, so one run reports the failing rows together, by
  // name. The lists are compared whole, including the order of events.
  for (const auto& c : cases) {
    EXPECT_EQ(Diff(c.prev, c.cur), c.want) << c.name;
  }
}

// The expected order is rental events first, grouped by rental, then alerts, machines, credit and
// the spend limit. Titles are enough here, as the table above covers the bodies.
TEST(Diff, OrderAcrossOnePoll) {
  Rental a = running("a");
  // The builder gives both rentals the same id, so they need different ones to be matched
  // separately.
  a.ID = "aaaaaaaa-1";
  Rental b = running("b");
  b.ID = "bbbbbbbb-1";
  Snapshot prev = rentals({a, b});
  // The starting point is quiet on purpose: nothing matches or is rented, spending is 0% of the
  // limit, and $100 at $1 an hour lasts 100 hours, far above the 120 minutes of warning.
  prev.Hosts = {host("online")};
  prev.Alerts = {alert("", 0)};
  prev.SpentMicros = 0;
  prev.LimitMicros = 100 * kDollar;
  prev.BalanceMicros = 100 * kDollar;
  prev.RateMicrosPerHour = kDollar;
  prev.WarnMinutes = 120;

  // Starting from a copy carries over the limit, rate and warning, so what follows is the complete
  // list of changes.
  Snapshot cur = prev;
  cur.Rentals[0].State = "ended";
  // Three rules fire for this one rental in the same poll: five minutes to its stop, 9 of 10
  // dollars spent, and 21 minutes idle. None of them suppresses another, and they come in that
  // order.
  cur.Rentals[1].StopIn = 5min;
  cur.Rentals[1].SpentMicros = 9 * kDollar;
  cur.Rentals[1].CapMicros = 10 * kDollar;
  cur.Rentals[1].IdleFor = 21min;
  cur.Alerts = {alert("2026-10-08T09:00:00Z", 2)};
  // One machine gives two events, with the rental reported before the machine going offline.
  cur.Hosts = {host("offline", "2026-10-08T09:00:00Z")};
  cur.SpentMicros = 90 * kDollar;
  // One dollar at one dollar an hour leaves 60 minutes, shown as "1h".
  cur.BalanceMicros = kDollar;

  std::vector<std::string> titles;
  for (const Event& e : Diff(prev, cur)) titles.push_back(e.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Rental a ended",
                        "Rental b stops in 5m",
                        "Rental b at 90% of its cap",
                        "Rental b idle 21 min",
                        "Price alert met",
                        "Your machine basement-4090 was rented",
                        "Your machine basement-4090 is offline",
                        "Credit runs out in about 1h",
                        "Spend limit at 90%",
                    }));
}

// If the first entry with the id were used, its stop five minutes away would make the current one
// old news and no event would come. One event shows that the later entry is what the current
// rental is compared with.
TEST(Diff, RepeatedIdTheLastCounts) {
  Rental early = running();
  early.StopIn = 5min;  // would keep the event from being raised
  Rental late = running();
  Snapshot prev = rentals({early, late});
  Snapshot cur = rentals({with(running(), [](Rental& r) { r.StopIn = 5min; })});
  ASSERT_EQ(Diff(prev, cur).size(), 1u);
}

TEST(Engine, PercentAndCredit) {
  // The result is cut: 89.99 gives 89. A whole of zero or less gives -1 instead of dividing, and a
  // result too large for 64 bits stays at the maximum.
  EXPECT_EQ(percent(8'999, 10'000), 89);
  EXPECT_EQ(percent(-5, 10), -50);
  EXPECT_EQ(percent(5, 0), -1);
  EXPECT_EQ(percent(5, -3), -1);
  EXPECT_EQ(percent(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::max());

  // 3 dollars at 2 an hour last an hour and a half.
  EXPECT_EQ(creditLeft(credit(3 * kDollar, 2 * kDollar)).Left, 90min);
  // The largest balance at one micro-dollar an hour lasts more hours than a Duration can hold, so
  // the time left stops at the maximum rather than wrapping.
  EXPECT_EQ(creditLeft(credit(std::numeric_limits<std::int64_t>::max(), 1)).Left, Duration::max());
  // A threshold too large for a Duration still compares.
  EXPECT_TRUE(creditLeft(credit(std::numeric_limits<std::int64_t>::max(), 1,
                                std::numeric_limits<std::int64_t>::max()))
                  .Low);
  // The limit is eight characters, not bytes, and shorter text passes unchanged. The last check
  // below starts with nine two-byte letters and keeps eight, which is sixteen bytes.
  EXPECT_EQ(Short("3f2a9c1e-7b4d"), "3f2a9c1e");
  EXPECT_EQ(Short("abc"), "abc");
  // Whole characters: a notification title never carries half of one.
  EXPECT_EQ(Short("\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8\xce\xb9"),
            "\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xce\xb5\xce\xb6\xce\xb7\xce\xb8");
}

TEST(IdleSince, Table) {
  const Moment t0 = Moment::FromUnix(1'791'450'000);  // 10:00
  auto at = [&](Duration d) { return t0.Add(d); };
  // A reading without a value is not the same as 0.0: it ends a run just as a busy one does. Rows
  // about a single card leave the card number at 0.
  auto r = [&](Duration d, std::optional<double> util, std::int64_t card = 0) {
    return Reading{card, at(d), util};
  };
  struct Case {
    const char* name;
    // The order of the list carries no meaning. In the row with shuffled cards, card 0 is idle
    // from minute 0 and card 1 is busy at minute 6, so its run starts at 7 and the answer is 7.
    std::vector<Reading> readings;
    // An offset from t0 like the readings, so a single reading at 0 with 121s here is 121 seconds
    // old and too stale to count.
    Duration now;
    std::optional<Duration> want;  // since t0 + want
  } cases[] = {
      {"no readings", {}, 10min, std::nullopt},
      {"newest 121 s old", {r(0min, 0.0)}, 121s, std::nullopt},
      {"newest 120 s old", {r(0min, 0.0)}, 120s, 0min},
      {"exactly 0.05 is idle", {r(0min, 0.05), r(1min, 0.05)}, 1min, 0min},
      {"newest busy", {r(0min, 0.0), r(1min, 0.06)}, 1min, std::nullopt},
      {"newest without a value", {r(0min, 0.0), r(1min, std::nullopt)}, 1min, std::nullopt},
      {"a sample without a value ends the run", {r(0min, 0.0), r(1min, std::nullopt), r(2min, 0.01)}, 2min, 2min},
      {"a busy sample ends the run", {r(0min, 0.0), r(1min, 0.5), r(2min, 0.01), r(3min, 0.0)}, 3min, 2min},
      {"a gap of 130 s ends the run", {r(0s, 0.0), r(130s, 0.0), r(180s, 0.0)}, 180s, 130s},
      {"gaps of exactly 120 s keep it", {r(0s, 0.0), r(120s, 0.0), r(240s, 0.0)}, 240s, 0s},
      {"any order in", {r(2min, 0.0), r(0min, 0.0), r(1min, 0.02)}, 2min, 0min},
      {"two cards: the later start", {r(0min, 0.0, 0), r(8min, 0.0, 1), r(7min, 0.0, 1), r(8min, 0.0, 0),
                                      r(6min, 0.9, 1), r(7min, 0.0, 0), r(1min, 0.0, 0), r(2min, 0.0, 0),
                                      r(3min, 0.0, 0), r(4min, 0.0, 0), r(5min, 0.0, 0), r(6min, 0.0, 0)},
       8min, 7min},
      {"two cards, one busy", {r(0min, 0.0, 0), r(1min, 0.0, 0), r(0min, 0.0, 3), r(1min, 0.2, 3)}, 1min,
       std::nullopt},
      {"two cards, one stopped reporting", {r(0min, 0.0, 0), r(5min, 0.0, 0), r(0min, 0.0, 1)}, 5min,
       std::nullopt},
      {"a tie: the busy one is newer", {r(0min, 0.0), r(1min, 0.0), r(1min, 0.3)}, 1min, std::nullopt},
      {"a tie, other order", {r(0min, 0.0), r(1min, 0.3), r(1min, 0.0)}, 1min, std::nullopt},
      {"a tie inside the run ends it", {r(0min, 0.0), r(1min, 0.3), r(1min, 0.0), r(2min, 0.0)}, 2min, 2min},
      {"a tie of two idle ones", {r(0min, 0.0), r(1min, 0.01), r(1min, 0.0)}, 1min, 0min},
  };
  for (const auto& c : cases) {
    auto got = IdleSince(c.readings, at(c.now));
    // Tests whether an answer is wanted, not whether it is zero: a wanted offset of 0min is a
    // value and goes on to the checks below.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // Stops the test here on failure, because the next line reads the value and an empty result
    // has none.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, at(*c.want)) << c.name;
  }
}

}  // namespace
}  // namespace zorvan::watch
