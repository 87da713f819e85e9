// `timeline <rental>`: when the rental was launched and by whom, when it ran,
// who changed what, when its cards sat idle, its saved disks, who or what
// stopped it, and how it ended and what it cost.
#include "timeline.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "common.h"
#include "launch.h"
#include "watch.h"
#include "watch/money.h"

namespace zorvan::cmd {

using namespace std::chrono_literals;

namespace {

// How far outside the rental's life an audit entry or a saved disk may lie
// and still belong to its story.
constexpr base::Duration kStoryMargin = 1min;
// Idle stretches: the least length that counts, and the longest gap between
// samples that does not break one.
constexpr base::Duration kIdleAtLeast = 10min;
constexpr base::Duration kIdleGap = 2min;

constexpr std::string_view kStoppedPrefix = "stopped: ";
constexpr char kDot[] = " \u00b7 ";

std::string_view withoutStopped(std::string_view s) {
  if (s.starts_with(kStoppedPrefix)) s.remove_prefix(kStoppedPrefix.size());
  return s;
}

// A JSON value as plain text: a text as it is, a number in its shortest
// form ("5", not "5.0"), anything else as compact JSON.
std::string plainText(const api::json::Object& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    std::string out;
    if (api::json::AppendDouble(out, v.get<double>())) return out;
  }
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string phraseFor(const std::string& name) {
  const auto& labels = fieldLabels();
  if (auto it = labels.find(name); it != labels.end()) return it->second;
  std::string plain = name;
  std::replace(plain.begin(), plain.end(), '_', ' ');
  return plain;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& fieldLabels() {
  // A function-local static: built on first use whatever the order in which
  // the program's files start up.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"name", "the name"},
      {"tags", "the tags"},
      {"note", "the note"},
      {"idle_stop_minutes", "the idle stop"},
      {"stop_at", "the stop time"},
      {"spend_cap", "the spend cap"},
      {"auto_stop_snapshot", "save-the-disk"},
  };
  return labels;
}

void initFieldLabels() { fieldLabels(); }

std::optional<base::Time> parseTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::vector<std::pair<base::Time, base::Time>> idleStretches(
    const std::vector<api::TelemetryPoint>& points) {
  // Sample time -> idle: every counted reading at that time is at or below 0.
  std::map<base::Time, bool> idleAt;
  // The card's index does not matter: all readings of one time count together.
  for (const watch::Reading& r : cmd::readings(points)) {
    if (!r.Util) continue;
    auto [it, added] = idleAt.try_emplace(r.At, true);
    it->second = it->second && *r.Util <= 0;
  }

  std::vector<std::pair<base::Time, base::Time>> out;
  std::optional<base::Time> first, prev;
  auto close = [&] {
    if (first && prev && prev->Sub(*first) >= kIdleAtLeast) out.emplace_back(*first, *prev);
    first.reset();
  };
  for (const auto& [at, idle] : idleAt) {
    if (prev && at.Sub(*prev) > kIdleGap) close();
    if (!idle) {
      close();
    } else if (!first) {
      first = at;
    }
    prev = at;
  }
  close();
  return out;
}

std::string changedFields(const api::json::Object& meta) {
  std::vector<std::string> phrases;
  if (meta.is_object()) {
    if (auto f = meta.find("fields"); f != meta.end() && f->is_array()) {
      for (const auto& name : *f) phrases.push_back(phraseFor(plainText(name)));
    }
  }
  if (phrases.empty()) return "the settings";
  std::string out = phrases[0];
  for (size_t i = 1; i < phrases.size(); ++i) {
    out += i + 1 == phrases.size() ? " and " : ", ";
    out += phrases[i];
  }
  return out;
}

std::string auditWho(const api::AuditEntry& e) {
  if (e.IsYou) return "you";
  if (e.ActorEmail && !e.ActorEmail->empty()) return *e.ActorEmail;
  if (e.ActorID) return "a teammate";
  return "Zorvan";
}

std::string auditWhoFirst(const api::AuditEntry& e) {
  std::string who = auditWho(e);
  if (who == "you" || who == "a teammate") who[0] = static_cast<char>(who[0] - 'a' + 'A');
  return who;
}

std::int64_t nearestCent(std::int64_t micros) {
  constexpr std::int64_t kCent = 10'000;
  // In 128 bits; a result beyond 64 bits stays at the last whole cent.
  const __int128 abs = micros < 0 ? -static_cast<__int128>(micros) : micros;
  const __int128 rounded = (abs + kCent / 2) / kCent * kCent;
  const __int128 limit = std::numeric_limits<std::int64_t>::max() / kCent * kCent;
  const __int128 r = std::min(rounded, limit);
  return static_cast<std::int64_t>(micros < 0 ? -r : r);
}

std::string span(base::Duration d) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t ns = d.count();
  const std::int64_t secs = ns <= 0 ? 0 : ns / kSecond + (ns % kSecond >= kSecond / 2);
  char buf[64];
  if (secs < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(secs));
  } else if (secs < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(secs / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60));
  }
  return buf;
}

std::vector<timelineEvent> buildTimeline(const api::Instance& rental,
                                         const std::vector<api::AuditEntry>& audit,
                                         const std::vector<api::Snapshot>& snapshots,
                                         const std::vector<api::TelemetryPoint>& readings,
                                         const std::optional<std::string>& spent, base::Time now) {
  std::vector<timelineEvent> events;
  const auto created = parseTime(rental.CreatedAt);
  if (!created) return events;
  const auto ended = rental.EndedAt ? parseTime(*rental.EndedAt) : std::nullopt;
  const base::Time storyEnd = ended.value_or(now);
  // The moment of an entry that belongs to the story, or nothing.
  auto inStory = [&](std::string_view text) -> std::optional<base::Time> {
    auto t = parseTime(text);
    if (!t || *t < created->Add(-kStoryMargin) || *t > storyEnd.Add(kStoryMargin)) return std::nullopt;
    return t;
  };
  auto add = [&](base::Time at, EventOrder order, std::string title, std::string detail) {
    events.push_back({at, order, std::move(title), std::move(detail)});
  };

  std::string launchedBy;
  for (const auto& e : audit) {
    if (e.Action == "rental.launched") {
      launchedBy = "by " + auditWho(e);
      break;
    }
  }
  add(*created, EventOrder::kLaunched, "Launched", launchedBy);

  if (auto started = rental.StartedAt ? parseTime(*rental.StartedAt) : std::nullopt) {
    add(*started, EventOrder::kRunning, "Running", "after " + span(started->Sub(*created)) + " of setup");
  }

  for (const auto& e : audit) {
    auto at = inStory(e.CreatedAt);
    if (!at) continue;
    if (e.Action == "rental.changed") {
      add(*at, EventOrder::kChanged, "Changed", auditWhoFirst(e) + " changed " + changedFields(e.Meta));
    } else if (e.Action == "rental.stopped") {
      add(*at, EventOrder::kStop, "Stop asked for", "by " + auditWho(e));
    } else if (e.Action == "rental.auto_stopped") {
      std::string reason;
      if (e.Meta.is_object()) {
        if (auto r = e.Meta.find("reason"); r != e.Meta.end() && r->is_string())
          reason = withoutStopped(r->get<std::string>());
      }
      add(*at, EventOrder::kStop, "Stopped by Zorvan", reason);
    }
  }

  for (const auto& [first, last] : idleStretches(readings)) {
    add(first, EventOrder::kIdle, "Idle " + span(last.Sub(first)), "every card at 0%");
  }

  for (const auto& s : snapshots) {
    if (auto at = inStory(s.CreatedAt)) {
      add(*at, EventOrder::kDisk, s.State == "ready" ? "Disk saved" : "Disk saving", "");
    }
  }

  if (ended) {
    std::vector<std::string> parts;
    if (rental.ErrorMessage && !rental.ErrorMessage->empty()) {
      std::string_view why = withoutStopped(*rental.ErrorMessage);
      if (!why.empty()) parts.emplace_back(why);
    }
    if (spent) {
      if (auto micros = watch::Micros(*spent)) {
        parts.push_back(watch::Dollars(nearestCent(*micros)) + " charged in all");
      }
    }
    std::string detail;
    for (const auto& p : parts) detail += (detail.empty() ? "" : kDot) + p;
    add(*ended, EventOrder::kEnd, rental.State == "failed" ? "Failed" : "Ended", detail);
  }

  std::stable_sort(events.begin(), events.end(), [](const timelineEvent& a, const timelineEvent& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.order < b.order;
  });
  return events;
}

Status cmdTimeline(const Context& ctx, const Words& words) {
  if (words.size() != 1) return base::Fail("usage: zorvan timeline <rental>");
  const std::string& ref = words[0];
  auto c = TRY(client());
  const std::string id = TRY(resolve(ctx, c, ref));
  auto rentals = TRY(c.Instances(ctx));
  auto it = std::find_if(rentals.begin(), rentals.end(), [&](const api::Instance& i) { return i.ID == id; });
  if (it == rentals.end()) return base::Fail("no rental " + base::Quote(ref) + ": see zorvan ls");
  const api::Instance& rental = *it;
  const base::Time now = base::Time::Now();

  // The rest only adds to the story: a request that fails leaves its lines out.
  auto audit = c.AuditFor(ctx, id).value_or(std::vector<api::AuditEntry>{});
  std::vector<api::Snapshot> disks;
  for (auto& s : c.Snapshots(ctx).value_or(std::vector<api::Snapshot>{})) {
    if (s.InstanceID && *s.InstanceID == id) disks.push_back(std::move(s));
  }
  auto readings = c.Telemetry(ctx, id, 1000).value_or(std::vector<api::TelemetryPoint>{});
  std::optional<std::string> spent;
  for (const auto& s : c.SpendByRental(ctx).value_or(std::vector<api::RentalSpend>{})) {
    if (s.InstanceID == id) spent = s.Amount;
  }
  // An interrupt is not a failed request: the story would be told short.
  if (auto err = ctx.Err()) return std::unexpected(*err);

  const std::string title = rental.Name && !rental.Name->empty() ? *rental.Name : shortID(rental.ID);
  std::printf("%s, times in your local time (%s)\n", base::SafeCell(title).c_str(),
              base::SafeCell(base::LocalCivil(now).zone).c_str());
  base::TabWriter w;
  for (const auto& e : buildTimeline(rental, audit, disks, readings, spent, now)) {
    w.Row(std::vector<std::string>{localTime(e.at), e.title, e.detail});
  }
  return w.Flush(stdout);
}

}  // namespace zorvan::cmd
