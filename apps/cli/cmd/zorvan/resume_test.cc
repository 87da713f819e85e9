/*
 * Checks which saved disk is chosen for a rental and whether its newest snapshot is still pending.
 * Each row gives a snapshot list in answer order, which is often not time order, so the sorting is
 * tested along with the filter on rental and state. The function under test is pure, so no client
 * is needed.
 */
#include <gtest/gtest.h>

#include "launch.h"

namespace zorvan::cmd {
namespace {

// Passing nullopt as `instance` makes a snapshot that belongs to no rental.
api::Snapshot snap(std::string id, std::optional<std::string> instance, std::string state, std::string created) {
  api::Snapshot s;
  s.ID = std::move(id);
  s.InstanceID = std::move(instance);
  s.State = std::move(state);
  s.CreatedAt = std::move(created);
  return s;
}

// The first row expects both answers at once: the older ready disk is chosen while the newer one
// is pending. With offsets, 09:00 at -05:00 is 14:00 UTC and beats 12:00 UTC, although its text
// sorts lower. "zzz" would come first if times were compared as text, so those rows show that
// parsed times go ahead.
TEST(Resumable, Table) {
  const std::string me = "11111111-2222-3333-4444-555555555555";
  struct Case {
    std::string label;
    std::vector<api::Snapshot> list;
    std::string want;  // chosen id, empty for none
    bool pending;
  };
  const Case cases[] = {
      {"ready older, pending newer",
       {snap("old", me, "ready", "2026-10-01T10:00:00Z"), snap("new", me, "pending", "2026-10-02T10:00:00Z")},
       "old", true},
      {"only pending", {snap("p", me, "pending", "2026-10-01T10:00:00Z")}, "", true},
      {"newest failed, older pending",
       {snap("p", me, "pending", "2026-10-01T10:00:00Z"), snap("f", me, "failed", "2026-10-02T10:00:00Z")},
       "", false},
      {"none at all", {}, "", false},
      {"other states only", {snap("x", me, "deleted", "2026-10-01T10:00:00Z")}, "", false},
      {"state case ignored",
       {snap("a", me, "Ready", "2026-10-01T10:00:00Z"), snap("b", me, "READY", "2026-10-03T10:00:00Z")},
       "b", false},
      {"PENDING counts as pending", {snap("p", me, "PENDING", "2026-10-01T10:00:00Z")}, "", true},
      {"other rentals and no rental",
       {snap("theirs", "99999999-2222-3333-4444-555555555555", "ready", "2026-10-09T10:00:00Z"),
        snap("orphan", std::nullopt, "ready", "2026-10-09T10:00:00Z"), snap("mine", me, "ready", "2026-10-01T10:00:00Z")},
       "mine", false},
      // Ordered by the instant, not the text: the offset makes "a" the newer.
      {"offsets compared as instants",
       {snap("a", me, "ready", "2026-10-01T09:00:00-05:00"), snap("b", me, "ready", "2026-10-01T12:00:00Z")},
       "a", false},
      {"fractions compared as instants",
       {snap("a", me, "ready", "2026-10-01T12:00:00.5Z"), snap("b", me, "ready", "2026-10-01T12:00:00Z")},
       "a", false},
      {"a time that does not parse sorts last",
       {snap("junk", me, "ready", "zzz"), snap("real", me, "ready", "2026-10-01T12:00:00Z")},
       "real", false},
      {"unparsable pending after a parsable ready",
       {snap("junk", me, "pending", "zzz"), snap("real", me, "ready", "2026-10-01T12:00:00Z")},
       "real", false},
      {"ties keep the answer's order",
       {snap("first", me, "ready", "2026-10-01T12:00:00Z"), snap("second", me, "ready", "2026-10-01T12:00:00Z")},
       "first", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Resumable r = resumable(c.list, me);
    // An empty text stands for no choice, so a row's snapshots need non-empty ids.
    EXPECT_EQ(r.snapshot ? r.snapshot->ID : "", c.want);
    EXPECT_EQ(r.pending, c.pending);
  }
}

}  // namespace
}  // namespace zorvan::cmd
