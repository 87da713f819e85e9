// `timeline`: one rental's story in local time, built from the rental, its
// audit entries, its saved disks, its utilisation readings and its spend.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "base/duration.h"
#include "base/rfc3339.h"

namespace zorvan::cmd {

// The rank of each kind of event among events of the same moment.
enum class EventOrder : int {
  kLaunched = 0,
  kRunning = 1,
  kChanged = 2,
  kIdle = 3,
  kDisk = 4,
  kStop = 5,  // asked for, or done by the control plane
  kEnd = 6,
};

struct timelineEvent {
  base::Time at;
  EventOrder order = EventOrder::kLaunched;
  std::string title;
  std::string detail;  // empty when the event has none

  bool operator==(const timelineEvent&) const = default;
};

// The phrase for each setting name that a change entry lists ("tags" gives
// "the tags"). Built on first use and never changed afterwards.
const std::map<std::string, std::string, std::less<>>& fieldLabels();

// An RFC 3339 date and time with its zone, fraction allowed; nothing for any
// other text.
std::optional<base::Time> parseTime(std::string_view text);

// Stretches of at least 10 minutes in which every card read 0 % or less, as
// (first idle sample time, last idle sample time), earliest first; a gap of
// more than 2 minutes between samples ends a stretch.
std::vector<std::pair<base::Time, base::Time>> idleStretches(
    const std::vector<api::TelemetryPoint>& readings);

// "the name and the tags" for a change entry's meta object.
std::string changedFields(const api::json::Object& meta);

// Who did an audit entry: "you", an e-mail address, "a teammate" or "Zorvan";
// auditWhoFirst starts "You" and "A teammate" with a capital.
std::string auditWho(const api::AuditEntry& e);
std::string auditWhoFirst(const api::AuditEntry& e);

// Micro-dollars rounded to a whole cent, halves away from zero.
std::int64_t nearestCent(std::int64_t micros);

// A duration as "45s", "12m" or "26h 05m"; a negative one is "0s".
std::string span(base::Duration d);

// The rental's events, sorted by moment and rank. `spent` is the rental's
// spend as decimal dollar text, if known.
std::vector<timelineEvent> buildTimeline(const api::Instance& rental,
                                         const std::vector<api::AuditEntry>& audit,
                                         const std::vector<api::Snapshot>& snapshots,
                                         const std::vector<api::TelemetryPoint>& readings,
                                         const std::optional<std::string>& spent, base::Time now);

}  // namespace zorvan::cmd
