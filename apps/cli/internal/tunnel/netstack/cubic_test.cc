// CUBIC congestion control: its window arithmetic on a clock the tests move,
// and the stack's window after a loss on a long path against the kernel.
#include "tunnel/netstack/cubic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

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

// ---- Slow start's exit by delay

// Slow start as HyStart sees it: each acknowledgement covers two segments
// and the window grows by as much; a round ends when what was sent at its
// start is acknowledged. rtt_us(round, i) is the sample of the i-th
// acknowledgement of a round.
struct SlowStart {
  HyStart hs;
  uint32_t ack = 0;
  uint32_t window = 16 * 1000;
  uint32_t round_end = 0;
  int round = -1;
  int index = 0;

  HyStart::Phase Rounds(int n, const std::function<int64_t(int, int)>& rtt_us) {
    HyStart::Phase p = hs.phase();
    const int last = round + n;
    for (;;) {
      ack += 2000;
      window += 2000;
      if (round < 0 || static_cast<int32_t>(ack - round_end) >= 0) {
        if (round == last) return p;
        round++;
        index = 0;
        round_end = ack + window;
      }
      p = hs.OnAck(ack, ack + window, rtt_us(round, index++));
    }
  }
};

// A round trip of `base` microseconds that rises by `rise` from round
// `from` on, with a few hundred microseconds of jitter.
std::function<int64_t(int, int)> Rising(int64_t base, int64_t rise, int from) {
  return [=](int round, int i) { return base + (i * 7919 % 500) + (round >= from ? rise : 0); };
}

// The round trip rising by more than an eighth (at least 4 ms, at most
// 16 ms) for a whole round ends the doubling; jitter below that, or a rise
// of a few samples late in a round while the round's shortest stays, does
// not.
TEST(HyStart, ExitsOnARiseOfTheRoundsShortestRoundTripOnly) {
  struct Case {
    const char* name;
    std::function<int64_t(int, int)> rtt_us;
    bool exits;
  } cases[] = {
      {"flat 60 ms", Rising(60'000, 0, 0), false},
      {"60 ms, 7 ms more", Rising(60'000, 7'000, 4), false},
      {"60 ms, 9 ms more", Rising(60'000, 9'000, 4), true},
      {"20 ms, 3 ms more (below the 4 ms floor)", Rising(20'000, 3'000, 4), false},
      {"20 ms, 5 ms more", Rising(20'000, 5'000, 4), true},
      {"200 ms, 20 ms more (above the 16 ms cap)", Rising(200'000, 20'000, 4), true},
      {"60 ms, spikes of 30 ms late in each round",
       [](int, int i) -> int64_t { return i > 20 && i % 3 == 0 ? 90'000 : 60'000; }, false},
      {"no samples", [](int, int) -> int64_t { return 0; }, false},
  };
  for (const auto& c : cases) {
    SlowStart s;
    s.Rounds(4, c.rtt_us);
    EXPECT_EQ(s.hs.phase(), HyStart::Phase::kSlowStart) << c.name << ": before the rise";
    s.Rounds(2, c.rtt_us);
    EXPECT_EQ(s.hs.phase() != HyStart::Phase::kSlowStart, c.exits) << c.name;
  }
}

// After the rise, slow start goes on at a quarter of its pace for five
// rounds and then ends; a round trip back below the one that ended the
// doubling resumes it.
TEST(HyStart, SlowerRoundsThenDoneOrResumedWhenTheRiseWasPassing) {
  SlowStart s;
  const auto rise = Rising(60'000, 10'000, 3);
  s.Rounds(4, rise);
  ASSERT_EQ(s.hs.phase(), HyStart::Phase::kConservative);
  s.Rounds(HyStart::kSlowRounds - 1, rise);
  EXPECT_EQ(s.hs.phase(), HyStart::Phase::kConservative);
  s.Rounds(1, rise);
  EXPECT_EQ(s.hs.phase(), HyStart::Phase::kDone);
  s.Rounds(3, Rising(60'000, 0, 0));
  EXPECT_EQ(s.hs.phase(), HyStart::Phase::kDone) << "done is final until a restart";
  s.hs.Restart();
  EXPECT_EQ(s.hs.phase(), HyStart::Phase::kSlowStart);

  SlowStart passing;
  passing.Rounds(4, rise);
  ASSERT_EQ(passing.hs.phase(), HyStart::Phase::kConservative);
  passing.Rounds(1, Rising(60'000, 0, 0));
  EXPECT_EQ(passing.hs.phase(), HyStart::Phase::kSlowStart);
}

// Samples come from the first transmissions of a few segments per window:
// an acknowledgement gives the round trip of the latest timed segment it
// covers, and none when it covers none or after Clear.
TEST(HyStart, SendTimesSampleTheLatestCoveredSegment) {
  using namespace std::chrono;
  SendTimes t;
  const SendTimes::Clock::time_point t0{};
  // A window of 64 segments of 1000: one in 64 of the window is every one.
  for (uint32_t i = 0; i < 10; i++) t.Sent(i * 1000, (i + 1) * 1000, 64'000, 1000, t0 + milliseconds(i));
  EXPECT_EQ(t.count(), 10u);
  EXPECT_EQ(t.Acked(500, t0 + milliseconds(50)), 0) << "no timed segment wholly acknowledged";
  EXPECT_EQ(t.Acked(3000, t0 + milliseconds(60)), 58'000);  // the third, sent at 2 ms
  EXPECT_EQ(t.count(), 7u);
  EXPECT_EQ(t.Acked(3000, t0 + milliseconds(70)), 0) << "a duplicate acknowledgement";
  t.Clear();
  EXPECT_EQ(t.Acked(10'000, t0 + milliseconds(80)), 0);
  // A larger window times fewer of its segments, and never more than the
  // slots hold.
  SendTimes wide;
  for (uint32_t i = 0; i < 300; i++) wide.Sent(i * 1000, (i + 1) * 1000, 640'000, 1000, t0);
  EXPECT_EQ(wide.count(), 30u);  // one in ten
  SendTimes full;
  for (uint32_t i = 0; i < 1000; i++) full.Sent(i * 1000, (i + 1) * 1000, 1000, 1000, t0);
  EXPECT_EQ(full.count(), SendTimes::kSlots);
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

  // Uploads as fast as the connection takes it until over(now, since the
  // start) says so, asked every 20 ms with mu held (the link's hooks take
  // it too); then lets go of the hooks and ends the connection.
  void Upload(std::mutex& mu, const std::function<bool(Clock::time_point, Clock::duration)>& over) {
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
    const auto t0 = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lk(mu);
      const auto now = Clock::now();
      if (over(now, now - t0)) break;
    }
    stop = true;
    link.DropOut(nullptr);
    link.DropIn(nullptr);
    conn->Close();
    shutdown(c, SHUT_RDWR);
    writer.join();
    reader.join();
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

  Upload(mu, [&](Time now, Clock::duration elapsed) {
    return regained_at || elapsed > 15s || (!lost_at && elapsed > 8s) || (resent_at && now - *resent_at > 5s);
  });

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

// An upload whose round trip rises by 40 ms once 54 segments of it were
// acknowledged, as when the first queue on the way fills: slow start ends
// soon after, without a loss to end it. (Doubling on, the flight would pass
// five thousand segments within the same time.)
//
// The rise is placed by what was acknowledged, not by the flight or the
// clock: slow start grows the window by what is acknowledged, at most two
// segments an acknowledgement, from lwIP's initial window of at most 4
// segments, so the window is then at most 60 segments however the machine's
// load spread the sending. The stack judges the round trip a round at a
// time (a round ends when what was sent at its start is acknowledged), and
// the round in progress at the rise holds samples from before it: the rise
// shows only in the whole round after, so depending on where in its round
// the rise fell, the window doubles once or twice more (peaks near 420 and
// 740 segments, both seen). Placed by a flight of 60 segments, the rise fell
// a few segments before a round began, and after it on a crowded machine.
TEST_F(LongPath, SlowStartEndsWhenTheRoundTripRises) {
  constexpr uint32_t kSeg = 1380;
  constexpr uint32_t kWindowAtRise = 60 * kSeg;
  using Time = Clock::time_point;
  std::mutex mu;
  bool started = false;
  uint32_t start = 0, acked = 0, peak = 0;
  std::optional<Time> rose_at;
  link.DropIn([&](const TcpSummary& t) {
    std::lock_guard lk(mu);
    if (!started || static_cast<int32_t>(t.ack - acked) <= 0) return false;
    acked = t.ack;
    if (!rose_at && acked - start >= kWindowAtRise - 6 * kSeg) {
      rose_at = Clock::now();
      link.DelayIn(kRtt + 40ms);
    }
    return false;
  });
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    if (!started) {
      started = true;
      start = acked = t.seq;
    }
    const uint32_t flight = t.seq + static_cast<uint32_t>(t.payload) - acked;
    // A segment sent again whose acknowledgement was already on its way (a
    // time-out that fires early on a crowded machine) is not in flight;
    // unsigned, it would count as gigabytes.
    if (static_cast<int32_t>(flight) <= 0) return false;
    if (rose_at) peak = std::max(peak, flight);
    return false;
  });

  Upload(mu, [&](Time now, Clock::duration elapsed) {
    // Eleven round trips of 140 ms after the rise.
    return (rose_at && now - *rose_at > 1540ms) || elapsed > 10s;
  });

  std::lock_guard lk(mu);
  ASSERT_TRUE(rose_at) << "54 segments were never acknowledged";
  // At most two doublings from the window at the rise, an eighth more while
  // the eight samples of the round that shows the rise come in, and five
  // rounds at a quarter of the pace (1.25^5 = 3.05): 13.7 times that window;
  // congestion avoidance adds a few segments after.
  EXPECT_LT(peak, 14 * kWindowAtRise) << "the flight reached " << peak / kSeg << " segments";
}

// Five segments of a grown upload are lost, every other one, and the first
// of them is lost again when sent again. The resends of the others arriving
// tell that it was: it is sent a third time within the recovery, and the
// window stays where the loss left it, instead of waiting for the
// retransmission timer, which starts again from one segment.
//
// The timer's wait is the round trip and four times its variation, here
// about 40 ms more than the round trip. A crowded machine that does not run
// this program for longer than that while the resends' acknowledgements are
// due leaves them unread, and the timer, on a thread of its own, runs out
// first, as it must: nothing tells the stack they came. A try that fails
// while the link handed acknowledgements over that late says nothing of the
// stack, and is run again on a fresh connection, up to five times in all.
TEST_F(LongPath, ResendLostAgainIsSentAgainWithoutATimeout) {
  constexpr uint32_t kSeg = 1380;
  constexpr int64_t kStalledUs = 20'000;
  using Time = Clock::time_point;
  struct Try {
    bool lost = false, repaired = false;
    int first_sent = 0;
    uint32_t before = 0, after = 0;
    int64_t late_us = 0;
    bool passed() const { return lost && repaired && first_sent == 3 && after > before / 2; }
  };
  const auto run = [&] {
    // Only this connection's segments count: one closed for a try before
    // may still send, with numbers from another sequence space.
    const uint16_t local_port = PeerPort(c);
    std::mutex mu;
    bool started = false;
    uint32_t acked = 0, high = 0, before = 0, after = 0;
    int fresh_after_loss = 0, first_sent = 0;
    std::optional<uint32_t> first_lost;
    std::optional<Time> repaired_at;
    link.DropIn([&](const TcpSummary& t) {
      if (t.dst_port != local_port || !(t.flags & TH_ACK)) return false;
      std::lock_guard lk(mu);
      // Nothing can acknowledge more than was sent.
      if (!started || static_cast<int32_t>(t.ack - acked) <= 0 || static_cast<int32_t>(t.ack - high) > 0) return false;
      acked = t.ack;
      if (first_lost && !repaired_at && static_cast<int32_t>(acked - *first_lost) > 0) repaired_at = Clock::now();
      return false;
    });
    link.DropOut([&](const TcpSummary& t) {
      if (t.payload == 0 || t.src_port != local_port) return false;
      std::lock_guard lk(mu);
      if (!started) {
        started = true;
        acked = t.seq;
      }
      const uint32_t end = t.seq + static_cast<uint32_t>(t.payload);
      if (first_lost && t.seq == *first_lost) return ++first_sent <= 2;  // the first copy and its first resend
      if (started && static_cast<int32_t>(end - high) <= 0) return false;  // another resend
      high = end;
      const uint32_t flight = end - acked;
      if (!first_lost) {
        before = std::max(before, flight);
        if (flight < 100 * kSeg) return false;
        first_lost = t.seq;
        first_sent = 1;
        return true;
      }
      if (repaired_at) {
        if (Clock::now() - *repaired_at < 3 * kRtt) after = std::max(after, flight);
        return false;
      }
      // Every other one of the eight segments after the first is lost.
      return ++fresh_after_loss <= 8 && fresh_after_loss % 2 == 0;
    });
    link.longest_late_us = 0;
    Upload(mu, [&](Time now, Clock::duration elapsed) {
      return (repaired_at && now - *repaired_at > 3 * kRtt) || elapsed > 15s;
    });
    std::lock_guard lk(mu);
    return Try{first_lost.has_value(), repaired_at.has_value(), first_sent, before, after, link.longest_late_us};
  };

  Try t = run();
  for (int tries = 1; tries < 5 && !t.passed() && t.late_us > kStalledUs; tries++) {
    Dial();
    ASSERT_FALSE(HasFatalFailure());
    t = run();
  }
  const std::string late = " (acknowledgements reached the stack up to " + std::to_string(t.late_us / 1000) + " ms late)";
  ASSERT_TRUE(t.lost) << "the flight never reached 100 segments" << late;
  ASSERT_TRUE(t.repaired) << "the segment lost twice was never acknowledged" << late;
  EXPECT_EQ(t.first_sent, 3) << "sent once, lost; sent again, lost; sent a third time" << late;
  // CUBIC's decrease leaves 70 % of the window; a restart from one segment
  // would still be below 16 segments three round trips later.
  EXPECT_GT(t.after, t.before / 2) << "the flight was " << t.before / kSeg << " segments before the loss and at most "
                                   << t.after / kSeg << " after" << late;
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
