// CUBIC congestion control: its window arithmetic on a clock the tests move.
#include "tunnel/netstack/cubic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>


namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;
using Clock = Cubic::Clock;

// A sender whose window is always full: each round trip its whole window is
// acknowledged, two segments at a time, spread over the round trip.
struct Sender {
  static constexpr uint32_t kMss = 1000;
  Cubic cc;
  Clock::time_point now{};
  uint32_t cwnd = 0;
  Clock::duration rtt = 100ms;

  double segments() const { return static_cast<double>(cwnd) / kMss; }
  void RoundTrip(bool limited = true) {
    const uint32_t acks = std::max<uint32_t>(1, cwnd / (2 * kMss));
    for (uint32_t i = 0; i < acks; i++) {
      now += rtt / acks;
      cwnd = cc.OnAck(now, cwnd, 2 * kMss, kMss, rtt, limited);
    }
  }
  // A loss with the window full: recovery leaves the window at the threshold.
  void Loss() { cwnd = cc.OnLoss(cwnd, cwnd, kMss); }
};

// After a loss at a large window the window follows W_cubic(t) =
// C(t-K)^3 + W_max: quickly back toward W_max, flat around it, regaining it
// at t = K, probing beyond after; never Reno's segment per round trip.
TEST(Cubic, WindowFollowsTheCurveAfterALoss) {
  Sender s;
  s.cwnd = 1000 * Sender::kMss;
  s.Loss();
  EXPECT_EQ(s.cwnd, 700 * Sender::kMss);
  const double k = std::cbrt(300 / Cubic::kC);
  const auto start = s.now;
  bool checked_k = false;
  while (s.now - start < std::chrono::duration<double>(1.5 * k)) {
    s.RoundTrip();
    const double t = std::chrono::duration<double>(s.now - start).count();
    const double rtt = std::chrono::duration<double>(s.rtt).count();
    EXPECT_NEAR(s.cc.k(), k, 1e-9);
    // Behind the curve a round trip ahead, by at most a few segments.
    EXPECT_GE(s.segments(), s.cc.WCubic(t) - 2) << "t=" << t;
    EXPECT_LE(s.segments(), s.cc.WCubic(t + rtt) + 1) << "t=" << t;
    if (!checked_k && t >= k) {
      checked_k = true;
      EXPECT_NEAR(s.segments(), 1000, 10) << "W_max is regained at t = K";
    }
  }
  EXPECT_TRUE(checked_k);
  // Half way to K the window is within 4 % of where the loss happened:
  // Reno, a segment per round trip, would have regained 45 of 500.
  Sender again;
  again.cwnd = 1000 * Sender::kMss;
  again.Loss();
  const auto t0 = again.now;
  while (again.now - t0 < std::chrono::duration<double>(k / 2)) again.RoundTrip();
  EXPECT_GT(again.segments(), 960);
}

// On a short round trip Reno's estimate outgrows the curve, and the window
// follows the estimate: at least as fast as Reno with the same decrease.
TEST(Cubic, RenoFriendlyRegionWinsOnShortRoundTrips) {
  Sender s;
  s.rtt = 1ms;
  s.cwnd = 100 * Sender::kMss;
  s.Loss();
  for (int i = 0; i < 200; i++) s.RoundTrip();
  const double t = std::chrono::duration<double>(s.now - Clock::time_point{}).count();
  EXPECT_LT(s.cc.WCubic(t), 80);
  EXPECT_NEAR(s.segments(), s.cc.w_est(), 1);
  // From 70: 0.53 segments per round trip until 100 (57 round trips), then
  // one per round trip.
  EXPECT_NEAR(s.segments(), 243, 12);
}

// The threshold is 0.7 of the flight and at least two segments; a loss
// below the previous maximum lowers W_max further (fast convergence).
TEST(Cubic, LossSetsThresholdAndFastConvergenceLowersWMax) {
  Cubic cc;
  const uint32_t mss = 1000;
  EXPECT_EQ(cc.OnLoss(100'000, 100'000, mss), 70'000u);
  EXPECT_DOUBLE_EQ(cc.w_max(), 100);
  EXPECT_EQ(cc.OnLoss(80'000, 50'000, mss), 35'000u);
  EXPECT_DOUBLE_EQ(cc.w_max(), 80 * 1.7 / 2);
  EXPECT_EQ(cc.OnLoss(120'000, 120'000, mss), 84'000u);
  EXPECT_DOUBLE_EQ(cc.w_max(), 120);
  EXPECT_EQ(cc.OnLoss(2'000, 1'000, mss), 2'000u);
}

// After a time-out the next congestion avoidance starts a curve of its own
// from where slow start left the window (K = 0, W_max = that window), so the
// window does not race back to where it was before the time-out.
TEST(Cubic, TimeoutRestartsTheCurve) {
  Sender s;
  s.cwnd = 1000 * Sender::kMss;
  s.Loss();
  for (int i = 0; i < 10; i++) s.RoundTrip();
  EXPECT_EQ(s.cc.OnTimeout(s.cwnd, s.cwnd, Sender::kMss), static_cast<uint32_t>(0.7 * s.cwnd));
  s.cwnd = 500 * Sender::kMss;  // where slow start ended
  s.RoundTrip();
  EXPECT_EQ(s.cc.k(), 0);
  EXPECT_DOUBLE_EQ(s.cc.w_max(), 500);
  for (int i = 0; i < 9; i++) s.RoundTrip();
  // A second of growth: a fraction of a segment from the curve, five from
  // Reno's estimate; a curve toward the old maximum would be near 700.
  EXPECT_GE(s.segments(), 500);
  EXPECT_LT(s.segments(), 510);

  // The same within a loss event whose threshold is set already.
  Cubic cc;
  cc.OnLoss(100'000, 100'000, 1000);
  cc.Restart();
  cc.OnAck(Clock::time_point{}, 40'000, 2000, 1000, 100ms, true);
  EXPECT_EQ(cc.k(), 0);
  EXPECT_DOUBLE_EQ(cc.w_max(), 40);
}

// A sender that does not fill its window neither grows it nor ages the
// curve: afterwards the window goes on from where it was.
TEST(Cubic, TimeNotFillingTheWindowDoesNotCount) {
  Sender s;
  s.cwnd = 1000 * Sender::kMss;
  s.Loss();
  s.RoundTrip();
  const uint32_t before = s.cwnd;
  for (int i = 0; i < 200; i++) s.RoundTrip(false);  // 20 s
  EXPECT_EQ(s.cwnd, before);
  s.RoundTrip();
  EXPECT_LT(s.segments(), 740) << "the 20 s counted: the curve is at " << s.cc.WCubic(20);
}

// Far along the curve the window grows at most by half per round trip, and
// near lwIP's 32-bit window it stops at the largest window, without
// wrapping.
TEST(Cubic, GrowthIsBoundedAndNeverOverflows) {
  Sender s;
  s.cwnd = 100 * Sender::kMss;
  s.Loss();
  s.RoundTrip();
  s.now += 1000s;  // an acknowledgement after a long pause, the window full
  const uint32_t before = s.cwnd;
  s.RoundTrip();
  EXPECT_LE(s.cwnd, before * 3 / 2 + Sender::kMss);
  EXPECT_GT(s.cwnd, before * 7 / 5);

  Cubic cc;
  EXPECT_LE(cc.OnLoss(0xffffffff, 0xffffffff, 1460), Cubic::kMaxWindow);
  uint32_t w = Cubic::kMaxWindow - 1000;
  Clock::time_point now{};
  for (int i = 0; i < 100; i++) {
    now += 1000000s;
    w = cc.OnAck(now, w, 0xffffffff, 1460, 1s, true);
    ASSERT_LE(w, Cubic::kMaxWindow);
    ASSERT_GE(w, Cubic::kMaxWindow - 1000);
  }
  // A clock that goes back, a window of nothing, a zero segment size.
  EXPECT_LE(cc.OnAck(Clock::time_point{}, 0, 1, 0, 0s, true), Cubic::kMaxWindow);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
