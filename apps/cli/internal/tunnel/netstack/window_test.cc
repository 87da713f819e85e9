// The window control on its own (window.h): a simulated path of a given rate
// and round trip, whose sender sends what the window allows each round and
// whose reader takes everything.
#include "tunnel/netstack/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// One connection on a path: each round trip the sender sends what the window
// offers, up to what the path carries, in segments; the reader takes each as
// it comes; then the control grows the window within the budget.
struct SimConn {
  ReceiveControl rcv;
  uint32_t nxt = 1000;
  size_t path_bytes;  // what the path carries per round trip
  bool bulk = true;   // false: a few bytes per round, never the window

  SimConn(size_t path, std::chrono::microseconds rtt, WindowClock::time_point now, WindowBudget& budget)
      : path_bytes(path) {
    rcv.floor_us = rtt.count();
    rcv.Start(kStartReceive, now);
    budget.Force(rcv.buf);
  }

  // One round trip starting at now; returns the bytes that moved.
  size_t Round(WindowClock::time_point now, std::chrono::microseconds rtt, WindowBudget& budget) {
    const size_t send = bulk ? std::min(rcv.buf, path_bytes) : 100;
    const size_t seg = 1380;
    size_t done = 0;
    for (size_t off = 0; off < send; off += seg) {
      const size_t n = std::min(seg, send - off);
      const auto at = now + rtt * static_cast<int64_t>(off + n) / static_cast<int64_t>(std::max<size_t>(send, 1));
      nxt += static_cast<uint32_t>(n);
      // The edge reaches as far as the window covers: the sender filled it
      // when send == buf.
      const uint32_t edge = nxt + static_cast<uint32_t>(rcv.buf - rcv.unread - n);
      rcv.OnArrival(n, nxt, edge, at);
      rcv.OnRead(n, at);
      rcv.Grow(budget, size_t{0xffff} << 9);
      done += n;
    }
    return done;
  }
};

TEST(WindowControl, GrowsTowardRateTimesRoundTrip) {
  struct Case {
    std::chrono::microseconds rtt;
    size_t rate;  // bytes per second the path carries
  } cases[] = {{400us, 100'000'000}, {20ms, 125'000'000}, {60ms, 50'000'000}, {150ms, 20'000'000}};
  for (const auto& c : cases) {
    WindowBudget budget;
    auto now = WindowClock::now();
    const size_t bdp = static_cast<size_t>(static_cast<double>(c.rate) * c.rtt.count() / 1e6);
    SimConn conn(bdp, c.rtt, now, budget);
    size_t moved = 0;
    for (int round = 0; round < 40; round++, now += c.rtt) moved = conn.Round(now, c.rtt, budget);
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt.count() << " us, bdp " << bdp);
    // The path is full, and the window is ahead of it, but not far ahead.
    EXPECT_EQ(moved, bdp);
    EXPECT_GE(conn.rcv.buf, bdp);
    EXPECT_LE(conn.rcv.buf, std::max(kStartReceive, 4 * bdp));
    EXPECT_EQ(budget.used, conn.rcv.buf);
  }
}

TEST(WindowControl, StopsAtTheBudget) {
  // Eight connections on a path of 1 GB/s at 150 ms want far more than the
  // budget holds between them.
  WindowBudget budget;
  auto now = WindowClock::now();
  const auto rtt = 150ms;
  std::vector<SimConn> conns;
  for (int i = 0; i < 8; i++) conns.emplace_back(size_t{150'000'000}, rtt, now, budget);
  for (int round = 0; round < 40; round++, now += rtt) {
    for (auto& c : conns) c.Round(now, rtt, budget);
  }
  size_t held = 0;
  for (const auto& c : conns) {
    held += c.rcv.buf;
    EXPECT_GT(c.rcv.buf, kStartReceive);
  }
  EXPECT_EQ(held, budget.used);
  EXPECT_EQ(budget.used, kWindowBudget);
  // A new connection still gets its starting window.
  SimConn late(size_t{150'000'000}, rtt, now, budget);
  EXPECT_EQ(late.rcv.buf, kStartReceive);
  late.Round(now, rtt, budget);
  EXPECT_EQ(late.rcv.buf, kStartReceive);
}

TEST(WindowControl, ReaderThatPausedCountsItsPacePerRoundTrip) {
  // 256 KiB taken at once after 100 round trips of 1 ms is not 256 KiB per
  // round trip.
  WindowBudget budget;
  auto now = WindowClock::now();
  ReceiveControl r;
  r.floor_us = 1000;
  r.Start(kStartReceive, now);
  r.OnRead(256 << 10, now + 100ms);
  r.Grow(budget, size_t{0xffff} << 9);
  EXPECT_EQ(r.buf, kStartReceive);
}

// The brake, looked at every 10 ms, with a bulk download and an interactive
// connection on a 20 ms path.
struct BrakeBench {
  WindowBudget budget;
  WindowClock::time_point now = WindowClock::now();
  std::chrono::microseconds rtt = 20ms;
  SimConn bulk{size_t{8} << 20, rtt, now, budget};
  SimConn chat{size_t{8} << 20, rtt, now, budget};
  WindowClock::time_point last = now;

  BrakeBench() { chat.bulk = false; }

  // rounds round trips with the given standing queue; the brake looks twice
  // per round trip.
  void Run(int rounds, std::chrono::nanoseconds queue) {
    for (int i = 0; i < rounds; i++) {
      bulk.Round(now, rtt, budget);
      chat.Round(now, rtt, budget);
      for (int look = 1; look <= 2; look++) {
        const auto at = now + rtt * look / 2;
        ReceiveControl* conns[] = {&bulk.rcv, &chat.rcv};
        budget.Give(Brake(conns, queue, at - last, at));
        last = at;
      }
      now += rtt;
    }
  }
};

TEST(WindowControl, StandingQueueSlowsBulkGrowthNotInteractive) {
  BrakeBench free_run, braked;
  free_run.Run(30, 0us);
  braked.Run(30, 2ms);
  // Unbraked, the bulk window reaches the path's 8 MiB per round trip.
  EXPECT_GE(free_run.bulk.rcv.buf, size_t{8} << 20);
  // Braked, it gave up its growth and more, but never below the floor.
  EXPECT_LT(braked.bulk.rcv.buf, kStartReceive);
  EXPECT_GE(braked.bulk.rcv.buf, kBrakeFloor);
  // The interactive connection keeps its window (at least 64 KiB).
  EXPECT_EQ(braked.chat.rcv.buf, kStartReceive);
  EXPECT_GE(braked.chat.rcv.buf, kBrakeFloor);
  size_t held = braked.bulk.rcv.buf + braked.chat.rcv.buf;
  EXPECT_EQ(braked.budget.used, held);
}

TEST(WindowControl, BrakeCutsAtMostAQuarterPerRoundTrip) {
  BrakeBench b;
  b.Run(20, 0us);
  const size_t before = b.bulk.rcv.buf;
  ASSERT_GE(before, size_t{4} << 20);
  // A huge queue: one round trip cuts a quarter, not more, although the
  // brake looks twice.
  b.Run(1, 50ms);
  EXPECT_EQ(b.bulk.rcv.buf, before - before / 4);
}

TEST(WindowControl, BetweenTheMarksNothingChangesBelowTheLowMarkGrowthReturns) {
  BrakeBench b;
  b.Run(10, 0us);
  b.Run(10, 1ms);
  const size_t braked = b.bulk.rcv.buf;
  // Between the marks: held where it is.
  b.Run(10, 200us);
  EXPECT_EQ(b.bulk.rcv.buf, braked);
  // Below the low mark: an eighth more per look while the reader reads,
  // until the path's pace is reached again.
  // (A round's reads grow the window to what the looks of the round before
  // allowed.)
  b.Run(2, 50us);
  EXPECT_GT(b.bulk.rcv.buf, braked);
  EXPECT_LE(b.bulk.rcv.buf, braked * 81 / 64 + 2);
  b.Run(60, 50us);
  EXPECT_GE(b.bulk.rcv.buf, size_t{8} << 20);
  EXPECT_EQ(b.bulk.rcv.cap, std::numeric_limits<size_t>::max());
}

TEST(WindowControl, SendBufferFollowsTheFlight) {
  struct Case {
    size_t cwnd, snd_wnd, want;
  } cases[] = {
      {10'000, 1 << 20, kStartSend},              // a young connection keeps its start
      {4 << 20, 8 << 20, size_t{8} << 20},        // twice the congestion window
      {16 << 20, 3 << 20, size_t{6} << 20},       // or twice the far end's window
  };
  for (const auto& c : cases) EXPECT_EQ(SendTarget(c.cwnd, c.snd_wnd), c.want) << c.cwnd << " " << c.snd_wnd;
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
