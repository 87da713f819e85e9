// CUBIC congestion control: its window arithmetic on a clock the tests move,
// and the stack's window after a loss on a long path against the kernel.
#include "tunnel/netstack/cubic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tunnel/netstack/testing.h"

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

// ---- Against the kernel

// A link whose round trip is 100 ms.
class LongPath : public LinkedPair {
 protected:
  static constexpr auto kRtt = 100ms;
  void BeforeDial() override {
    link.DelayIn(kRtt);
    // A receive buffer the window never meets.
    const int size = 16 << 20;
    ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0) << strerror(errno);
  }
};

// An upload loses one segment once its flight has grown past 120 segments.
// After recovery the flight is back to most of what it was within a few
// round trips. Reno, halving the window and then growing it by a segment per
// round trip, needs 50 round trips or more; lwIP's own slow start would not
// even reach 120 segments in time.
TEST_F(LongPath, WindowRegainsItsSizeSoonAfterALoss) {
  constexpr uint32_t kSeg = 1380;
  using Time = Clock::time_point;
  std::mutex mu;
  bool started = false;
  uint32_t high = 0, acked = 0, before = 0;
  uint32_t recovered = 0;  // recovery ends when this is acknowledged
  std::optional<Time> lost_at, resent_at, regained_at;
  ResendSpotter spot;
  link.DropIn([&](const TcpSummary& t) {
    std::lock_guard lk(mu);
    if (started && static_cast<int32_t>(t.ack - acked) > 0) acked = t.ack;
    return false;
  });
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    const Time now = Clock::now();
    if (!started) {
      started = true;
      acked = t.seq;
    }
    if (spot.SentAgain(t)) {
      if (lost_at && !resent_at) {
        resent_at = now;
        recovered = high;
      }
      return false;
    }
    high = t.seq + static_cast<uint32_t>(t.payload);
    const uint32_t flight = high - acked;
    if (!resent_at) {
      before = std::max(before, flight);
      if (!lost_at && flight >= 120 * kSeg) {
        lost_at = now;
        return true;
      }
    } else if (!regained_at && static_cast<int32_t>(acked - recovered) >= 0) {
      if (flight >= before * 4 / 5) regained_at = now;
    }
    return false;
  });

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto block = RandomBytes(1 << 20);
    while (!stop && conn->Write(block).has_value()) {
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    while (read(c, buf.data(), buf.size()) > 0) {
    }
  });
  const Time t0 = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    const Time now = Clock::now();
    if (regained_at || now - t0 > 15s || (!lost_at && now - t0 > 8s)) break;
    if (resent_at && now - *resent_at > 5s) break;
  }
  stop = true;
  link.DropOut(nullptr);
  link.DropIn(nullptr);
  conn->Close();
  shutdown(c, SHUT_RDWR);
  writer.join();
  reader.join();

  std::lock_guard lk(mu);
  ASSERT_TRUE(lost_at) << "the flight never reached 120 segments: " << before / kSeg;
  ASSERT_TRUE(resent_at) << "the lost segment was never sent again";
  ASSERT_TRUE(regained_at) << "the flight never regained 4/5 of " << before / kSeg << " segments";
  const auto took = *regained_at - *resent_at;
  // Generous: about 10 round trips here; Reno's segment per round trip
  // from half the window takes 50 or more.
  EXPECT_LT(took, 30 * kRtt) << "regaining " << before * 4 / 5 / kSeg << " segments took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
