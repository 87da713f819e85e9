// `resume`: rent again from the newest disk that a stopped rental saved.
#include <algorithm>
#include <cstdio>

#include "base/rfc3339.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "common.h"
#include "launch.h"

namespace zorvan::cmd {

namespace {

// A snapshot's saved time, for ordering: parsed times first, newest first;
// text that is no time after them, greater text first.
struct SavedAt {
  // Empty when the text did not parse. `text` is compared only if both sides lack a time.
  std::optional<Time> when;
  std::string text;
};

bool newerFirst(const SavedAt& a, const SavedAt& b) {
  if (a.when && b.when) return *a.when > *b.when;
  // Reached only when at least one time is missing. Two missing times compare equal and go on to
  // the text; if just one is missing, the side that has a time goes first. This keeps the order
  // consistent, as the sort requires.
  if (a.when != b.when) return a.when.has_value();  // a time sorts before a non-time
  return a.text > b.text;
}

bool stateIs(const std::string& state, std::string_view want) { return base::ToLower(state) == want; }

}  // namespace

// Filters the snapshots to one rental, sorts them newest first and reads two separate answers from
// that order. The entries point into `snapshots`, while the chosen one is copied into the result.
Resumable resumable(const std::vector<api::Snapshot>& snapshots, const std::string& instanceID) {
  struct Entry {
    SavedAt at;
    const api::Snapshot* snap;
  };
  std::vector<Entry> mine;
  for (const auto& s : snapshots) {
    if (!s.InstanceID || *s.InstanceID != instanceID) continue;
    SavedAt at{std::nullopt, s.CreatedAt};
    if (auto t = base::ParseRFC3339(s.CreatedAt)) at.when = *t;
    mine.push_back({std::move(at), &s});
  }
  // Equal times keep the order of the answer.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const Entry& a, const Entry& b) { return newerFirst(a.at, b.at); });
  Resumable out;
  // Only the newest entry can set this: a pending snapshot older than a failed one does not count.
  // It may be set together with an older ready snapshot.
  if (!mine.empty() && stateIs(mine.front().snap->State, "pending")) out.pending = true;
  for (const auto& e : mine) {
    if (stateIs(e.snap->State, "ready")) {
      out.snapshot = *e.snap;
      break;
    }
  }
  return out;
}

Status cmdResume(const Context& ctx, const Words& words) {
  if (words.empty()) return base::Fail("usage: zorvan resume <instance> [launch flags]");
  auto c = TRY(client());
  const std::string id = TRY(resolve(ctx, c, words[0]));
  auto snapshots = TRY(c.Snapshots(ctx));
  Resumable r = resumable(snapshots, id);
  if (!r.snapshot) {
    // Being pending matters only when no ready disk exists; otherwise the older ready one is used
    // without waiting.
    if (r.pending) return base::Fail(shortID(id) + " is still saving its disk; try again in a minute");
    return base::Fail(shortID(id) +
                      " saved no disk, so there is nothing to start again from. Next time add "
                      "--save-disk to its stops, or stop it with a snapshot");
  }
  Words launchWords(words.begin() + 1, words.end());
  // An image given by the user wins. Otherwise the old rental's image is put in front of the
  // flags, unless it is empty or the default. If the rental is no longer listed, nothing is added.
  if (std::find(launchWords.begin(), launchWords.end(), "--image") == launchWords.end()) {
    auto instances = TRY(c.Instances(ctx));
    for (const auto& in : instances) {
      if (in.ID != id) continue;
      if (!in.Image.empty() && in.Image != kDefaultImage)
        launchWords.insert(launchWords.begin(), {"--image", in.Image});
      break;
    }
  }
  const api::Snapshot& snap = *r.snapshot;
  std::string savedAt = snap.CreatedAt;
  // Shown in local time to the minute; a time that does not parse is shown as it came.
  if (auto t = base::ParseRFC3339(snap.CreatedAt))
    savedAt = base::FormatCivil(base::LocalCivil(*t), "%Y-%m-%dT%H:%M");
  std::printf("Starting from the disk %s saved at %s (snapshot %s).\n", shortID(id).c_str(), base::SafeCell(savedAt).c_str(),
              shortID(snap.ID).c_str());
  return launchFrom(ctx, launchWords, snap.ID);
}

}  // namespace zorvan::cmd
