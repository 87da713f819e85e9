#include "link.h"

#include <gtest/gtest.h>

namespace zorvan::wan {
namespace {

constexpr int64_t kMs = 1000000;

TEST(WanLink, DelaysEachDirectionByHalfTheRoundTrip) {
  Link link({.rtt_ms = 60}, 1);
  for (int64_t t : {int64_t{0}, 5 * kMs, 5 * kMs, 100 * kMs}) {
    auto v = link.Admit(t, 1500);
    ASSERT_EQ(v.fate, Link::Fate::kForward);
    EXPECT_EQ(v.due_ns, t + 30 * kMs);
  }
}

TEST(WanLink, JitterVariesTheDelayButNeverReorders) {
  // Datagrams far apart: each delay is drawn from 10 ms +- 5 ms.
  Link sparse({.rtt_ms = 20, .jitter_ms = 5}, 7);
  int64_t shortest = INT64_MAX, longest = 0;
  for (int i = 0; i < 2000; i++) {
    int64_t t = i * 20 * kMs;
    int64_t d = sparse.Admit(t, 100).due_ns - t;
    shortest = std::min(shortest, d);
    longest = std::max(longest, d);
  }
  EXPECT_GE(shortest, 5 * kMs);
  EXPECT_LT(shortest, 6 * kMs);
  EXPECT_GT(longest, 14 * kMs);
  EXPECT_LE(longest, 15 * kMs);
  // Datagrams 0.1 ms apart, well inside the jitter: none leaves before the one ahead.
  Link dense({.rtt_ms = 20, .jitter_ms = 5}, 7);
  int64_t last = 0;
  for (int i = 0; i < 10000; i++) {
    auto v = dense.Admit(i * 100000, 100);
    ASSERT_EQ(v.fate, Link::Fate::kForward);
    ASSERT_GE(v.due_ns, last);
    ASSERT_GE(v.due_ns, i * 100000 + 5 * kMs);
    last = v.due_ns;
  }
}

TEST(WanLink, LosesAboutTheShareAskedFor) {
  struct Case {
    double pct;
    int lo, hi;  // losses out of 100000
  };
  for (Case c : {Case{0, 0, 0}, Case{0.5, 400, 600}, Case{10, 9500, 10500}, Case{100, 100000, 100000}}) {
    Link link({.loss_pct = c.pct}, 42);
    int lost = 0;
    for (int i = 0; i < 100000; i++) lost += link.Admit(i, 1500).fate == Link::Fate::kLost;
    EXPECT_GE(lost, c.lo) << c.pct;
    EXPECT_LE(lost, c.hi) << c.pct;
  }
}

TEST(WanLink, TheSameSeedGivesTheSameLosses) {
  Link a({.loss_pct = 5}, 3), b({.loss_pct = 5}, 3), c({.loss_pct = 5}, 4);
  int same = 0, differ = 0;
  for (int i = 0; i < 10000; i++) {
    auto fa = a.Admit(i, 100).fate, fb = b.Admit(i, 100).fate, fc = c.Admit(i, 100).fate;
    same += fa == fb;
    differ += fa != fc;
  }
  EXPECT_EQ(same, 10000);
  EXPECT_GT(differ, 0);
}

TEST(WanLink, TheBottleneckSpacesDatagramsAtItsRate) {
  // 100 Mbit/s: a 1250-byte datagram takes 100 us on the wire.
  Link link({.rtt_ms = 10, .rate_mbit = 100}, 1);
  EXPECT_EQ(link.queue_bytes(), 125000);  // one rate x round trip
  int64_t prev = 0;
  for (int i = 0; i < 50; i++) {
    auto v = link.Admit(0, 1250);
    ASSERT_EQ(v.fate, Link::Fate::kForward);
    EXPECT_EQ(v.due_ns, (i + 1) * 100000 + 5 * kMs);
    if (i > 0) {
      EXPECT_EQ(v.due_ns - prev, 100000);
    }
    prev = v.due_ns;
  }
}

TEST(WanLink, AFullQueueDropsTheTailUntilItDrains) {
  Link link({.rtt_ms = 10, .rate_mbit = 100}, 1);  // 125000-byte queue
  int kept = 0, dropped = 0;
  for (int i = 0; i < 200; i++) {
    auto f = link.Admit(0, 1250).fate;
    if (f == Link::Fate::kForward) {
      EXPECT_EQ(dropped, 0) << "a datagram was kept after the queue filled";
      kept++;
    } else {
      EXPECT_EQ(f, Link::Fate::kQueueFull);
      dropped++;
    }
  }
  EXPECT_EQ(kept, 100);
  EXPECT_EQ(link.Backlog(0), 125000);
  // Half the queue has left 5 ms later: half as many fit again.
  kept = 0;
  for (int i = 0; i < 100; i++) kept += link.Admit(5 * kMs, 1250).fate == Link::Fate::kForward;
  EXPECT_EQ(kept, 50);
  // A paced sender at the rate never loses a datagram.
  Link paced({.rtt_ms = 10, .rate_mbit = 100}, 1);
  for (int i = 0; i < 10000; i++) ASSERT_EQ(paced.Admit(i * 100000, 1250).fate, Link::Fate::kForward);
}

TEST(WanLink, NewSettingsApplyToLaterDatagramsWithoutReordering) {
  Link link({.rtt_ms = 100}, 1);
  EXPECT_EQ(link.Admit(0, 100).due_ns, 50 * kMs);
  link.Configure({.rtt_ms = 20});
  // Not before the one already on its way.
  EXPECT_EQ(link.Admit(1 * kMs, 100).due_ns, 50 * kMs);
  EXPECT_EQ(link.Admit(60 * kMs, 100).due_ns, 70 * kMs);
}

}  // namespace
}  // namespace zorvan::wan
