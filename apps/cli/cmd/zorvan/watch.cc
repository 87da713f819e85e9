// `watch`: polls the account at an interval and tells of what changed, as
// time-stamped lines and as desktop notifications, until interrupted.
#include "watch.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/duration.h"
#include "base/output.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "common.h"
#include "notify/notify.h"

namespace zorvan::cmd {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kMinInterval = 15s;

void writeLine(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// An event line: once it cannot reach standard output (the reader of a pipe
// went away, the disk is full) there is no one left to watch for, so the
// command ends with the write's error.
Status printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return base::FlushStdout();
}

// The local wall clock as "09:05", read anew for every line.
std::string clockNow() { return localClock(nowLocal().at); }

// Micro-dollars of an optional amount text; 0 when absent or unreadable.
std::int64_t microsOr0(const std::optional<std::string>& text) {
  if (!text) return 0;
  auto m = watch::Micros(*text);
  return m ? *m : 0;
}

std::optional<base::Time> timeOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = base::ParseRFC3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

// A utilisation as a decimal number ("0", "0.35", "+1e-3"); nothing for
// other text.
std::optional<double> utilOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars reads a leading "-" but not a "+"; one sign at the most.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The wait between polls. Test builds may shorten it so that a test sees two
// polls quickly; what a user may ask for is unchanged.
std::chrono::nanoseconds pollWait(std::chrono::nanoseconds interval) {
#ifdef ZORVAN_TEST_HOOKS
  if (const char* v = std::getenv("ZORVAN_TEST_WATCH_WAIT_MS"); v != nullptr && *v != '\0') {
    if (auto ms = wholeNumber(v); ms && *ms >= 0) return std::chrono::milliseconds(*ms);
  }
#endif
  return interval;
}

watch::Rental rentalOf(const api::Instance& inst, base::Time now,
                       const std::map<std::string, std::int64_t, std::less<>>& spent) {
  watch::Rental r;
  r.ID = inst.ID;
  r.State = inst.State;
  r.Name = inst.Name.value_or("");
  r.ErrorMessage = inst.ErrorMessage.value_or("");
  if (auto it = spent.find(inst.ID); it != spent.end()) r.SpentMicros = it->second;
  r.CapMicros = microsOr0(inst.SpendCap);
  if (auto stop = timeOf(inst.StopAt); stop && now < *stop) r.StopIn = stop->Sub(now);
  auto start = timeOf(inst.StartedAt), end = timeOf(inst.EndedAt);
  if (start && end && *start < *end) r.Ran = end->Sub(*start);
  return r;
}

}  // namespace

base::Result<WatchArgs> parseWatch(const Words& words) {
  WatchArgs args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--interval") {
      if (i + 1 >= words.size()) return base::Fail("--interval needs a duration, e.g. 30s");
      auto d = base::ParseDuration(words[++i]);
      if (!d || *d < kMinInterval) return base::Fail("--interval is a duration of at least 15s");
      args.interval = *d;
    } else if (w == "--no-notify") {
      args.notify = false;
    } else {
      return base::Fail("unknown flag " + base::Quote(w) + " for watch");
    }
  }
  return args;
}

std::vector<watch::Reading> readings(const std::vector<api::TelemetryPoint>& points) {
  std::vector<watch::Reading> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    auto at = base::ParseRFC3339(p.SampledAt);
    if (!at) continue;
    out.push_back({p.DeviceIndex, *at, utilOf(p.GPUUtil)});
  }
  return out;
}

base::Result<watch::Snapshot> look(const Context& ctx, const api::Client& c, base::Time now) {
  std::vector<api::Instance> list = TRY(c.Instances(ctx));
  watch::Snapshot s;

  std::map<std::string, std::int64_t, std::less<>> spent;
  if (auto spend = c.SpendByRental(ctx)) {
    for (const auto& x : *spend) {
      if (auto m = watch::Micros(x.Amount)) spent[x.InstanceID] = *m;
    }
  }

  __int128 rate = 0;
  for (const auto& inst : list) {
    watch::Rental r = rentalOf(inst, now, spent);
    if (inst.State == "running") {
      if (auto points = c.Telemetry(ctx, inst.ID, 1000)) {
        if (auto since = watch::IdleSince(readings(*points), now)) r.IdleFor = now.Sub(*since);
      }
      rate += microsOr0(inst.AgreedPricePerHour);
    }
    s.Rentals.push_back(std::move(r));
  }

  if (auto limit = c.SpendLimit(ctx)) {
    if (auto m = watch::Micros(limit->PeriodSpent)) s.SpentMicros = *m;
    if (limit->Limit) {
      if (auto m = watch::Micros(*limit->Limit)) s.LimitMicros = *m;
    }
  }

  // A sum past 64 bits is held at the end rather than wrapped.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  s.RateMicrosPerHour = rate > kMax ? kMax : rate < kMin ? kMin : static_cast<std::int64_t>(rate);

  // The credit runway matters only while something bills. The threshold is
  // asked for only with a balance to measure it against.
  if (s.RateMicrosPerHour > 0) {
    if (auto me = c.Me(ctx)) {
      if (auto balance = watch::Micros(me->Balance)) {
        s.BalanceMicros = *balance;
        s.WarnMinutes = 120;
        if (auto defaults = c.StopDefaults(ctx)) s.WarnMinutes = defaults->WarnMinutes();
      }
    }
  }

  if (auto alerts = c.PriceAlerts(ctx)) {
    for (const auto& a : *alerts) {
      watch::Alert x;
      x.ID = a.ID;
      x.Matching = a.Matching;
      auto price = watch::Micros(a.MaxPricePerHour);
      x.Title = a.DisplayName + " under " + (price ? watch::Dollars(*price) : "") + "/hr";
      if (a.RegionCode) x.Title += " in " + *a.RegionCode;
      x.MatchedSince = a.MatchedSince.value_or("");
      x.CheapestMicros = microsOr0(a.Cheapest);
      s.Alerts.push_back(std::move(x));
    }
  }

  if (auto hosts = c.Hosts(ctx)) {
    for (const auto& h : *hosts) {
      s.Hosts.push_back({h.HostID, h.Name, h.Status, h.RentedSince.value_or(""), microsOr0(h.RentedPricePerHour)});
    }
  }
  return s;
}

Status cmdWatch(const Context& ctx, const Words& words) {
  WatchArgs args = TRY(parseWatch(words));
  api::Client c = TRY(client());

  std::optional<watch::Snapshot> previous;
  bool notify = args.notify;
  for (;;) {
    auto snap = look(ctx, c, base::Time::Now());
    if (!snap) {
      writeLine(stderr, clockNow() + "  could not reach Zorvan: " + base::SafeCell(snap.error().message()));
    } else {
      if (!previous) {
        int running = 0;
        for (const auto& r : snap->Rentals) running += r.State == "running";
        TRY(printLine("Watching " + std::to_string(running) + " running rental(s). Ctrl-C to stop."));
      }
      for (const watch::Event& e : watch::Diff(previous, *snap)) {
        // The terminal gets control-plane text with its control characters
        // replaced; the notification gets it as it came.
        TRY(printLine(clockNow() + "  " + base::SafeCell(e.Title) + ". " + base::SafeCell(e.Body)));
        // Once the command is being stopped no notifier starts, and one that
        // is running is ended: a stuck notification service must not keep
        // watch from stopping, nor make each remaining event wait in turn.
        if (!notify || ctx.Done()) continue;
        if (auto sent = notify::Send(ctx, e.Title, e.Body); !sent) {
          notify = false;
          if (ctx.Done()) continue;
          // The notifier's own words come from outside: guarded like the
          // control plane's.
          writeLine(stderr, "note: no system notification (" + base::SafeCell(sent.error().message()) +
                                "); printing only.");
        }
      }
      previous = std::move(*snap);
    }
    if (!ctx.Sleep(pollWait(args.interval))) return {};
  }
}

}  // namespace zorvan::cmd
