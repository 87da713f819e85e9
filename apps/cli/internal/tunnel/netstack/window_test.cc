// The window control on its own (window.h): a simulated path of a given rate
// and round trip, whose sender sends what the window allows each round and
// whose reader takes everything.
#include "tunnel/netstack/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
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

// A download that started fast and then slowed (a busier machine, a slower
// far end) does not keep the window of its start: one far above what it
// carries lets the sender keep several round trips in flight, queued ahead
// of every other connection's replies. The window follows it down, still
// ahead of what the path carries, and the budget gets the rest back.
TEST(WindowControl, FollowsAPaceThatFellDown) {
  struct Case {
    std::chrono::microseconds rtt;
    size_t rate;  // bytes per second the path carries at first; an eighth of it later
  } cases[] = {{20ms, 125'000'000}, {60ms, 50'000'000}, {150ms, 20'000'000}};
  for (const auto& c : cases) {
    WindowBudget budget;
    auto now = WindowClock::now();
    const size_t bdp = static_cast<size_t>(static_cast<double>(c.rate) * c.rtt.count() / 1e6);
    SimConn conn(bdp, c.rtt, now, budget);
    for (int round = 0; round < 40; round++, now += c.rtt) conn.Round(now, c.rtt, budget);
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt.count() << " us, bdp " << bdp);
    ASSERT_GT(conn.rcv.buf, bdp);
    conn.path_bytes = bdp / 8;
    const int rounds = static_cast<int>(std::max<int64_t>(40, 6s / c.rtt));
    for (int round = 0; round < rounds; round++, now += c.rtt) {
      // Never below what the path carries: the window does not hold it back.
      ASSERT_EQ(conn.Round(now, c.rtt, budget), conn.path_bytes) << "round " << round;
    }
    EXPECT_LE(conn.rcv.buf, std::max(kStartReceive, 4 * conn.path_bytes));
    EXPECT_EQ(budget.used, conn.rcv.buf);
  }
}

// The receiving end of a simulated path that loses segments: one in order
// is delivered with whatever waited behind it, one beyond a hole waits (and
// the control hears of it).
struct Reassembly {
  uint32_t rcv_nxt;
  std::map<uint32_t, uint32_t> held;  // segments beyond a hole: seq -> end

  explicit Reassembly(uint32_t start) : rcv_nxt(start) {}

  // The bytes delivered in order by the segment [seq, seq + len), 0 if it
  // waits beyond a hole.
  size_t Arrive(ReceiveControl& r, uint32_t seq, uint32_t len, WindowClock::time_point at) {
    if (seq != rcv_nxt) {
      held[seq] = seq + len;
      r.OnHeld(seq + len, rcv_nxt, at);
      return 0;
    }
    size_t n = len;
    rcv_nxt += len;
    for (auto it = held.begin(); it != held.end() && it->first == rcv_nxt; it = held.erase(it)) {
      n += it->second - it->first;
      rcv_nxt = it->second;
    }
    return n;
  }
};

// A path that loses one segment in 200 (0.5 %): each loss leaves a hole that
// its resend fills a round trip later, when the acknowledgements of what came
// after it have told the sender. Until then the reader gets nothing past the
// hole and the window's edge stays where the hole held it; the sender goes
// on sending up to the edge it last heard of. The window grows until the
// path, not the window, holds the sender back. (A window of only twice what
// the reader took per round trip holds the sender to about half of it, and
// the reader's take with it, so it never grows.)
TEST(WindowControl, CarriesTheSenderAcrossHolesThatKeepComing) {
  struct Case {
    std::chrono::microseconds rtt;
    size_t rate;  // bytes per second the path carries
  } cases[] = {{20ms, 50'000'000}, {60ms, 25'000'000}, {150ms, 10'000'000}};
  constexpr uint32_t kSeg = 1380;
  constexpr uint64_t kLossEvery = 200;
  constexpr int kSteps = 20;  // per round trip
  constexpr int kRounds = 60;
  for (const auto& c : cases) {
    WindowBudget budget;
    const auto start = WindowClock::now();
    const auto dt = c.rtt / kSteps;
    const size_t bdp = static_cast<size_t>(static_cast<double>(c.rate) * c.rtt.count() / 1e6);
    ReceiveControl r;
    r.floor_us = c.rtt.count();
    r.Start(kStartReceive, start);
    budget.Force(r.buf);
    uint32_t nxt = 1000;
    Reassembly in{nxt};
    uint32_t edge = nxt + static_cast<uint32_t>(r.buf);
    std::vector<uint32_t> edges;  // the edge offered at each step
    std::vector<std::vector<uint32_t>> arrivals(kRounds * kSteps + 2 * kSteps);
    uint64_t sent_segs = 0;
    size_t credit = 0, moved = 0;
    for (int i = 0; i < kRounds * kSteps; i++) {
      const auto now = start + dt * i;
      for (uint32_t seq : arrivals[i]) {
        const size_t n = in.Arrive(r, seq, kSeg, now);
        if (n == 0) continue;
        r.OnArrival(n, in.rcv_nxt, edge, now);
        r.OnRead(n, now);
        r.Grow(budget, size_t{0xffff} << 9);
        edge = std::max(edge, in.rcv_nxt + static_cast<uint32_t>(r.buf));
      }
      edges.push_back(edge);
      // The sender hears of the edge half a round trip later and sends what
      // it allows, at the path's rate; a lost segment arrives as its resend,
      // a round trip after it would have.
      const uint32_t heard = edges[std::max(0, i - kSteps / 2)];
      credit = std::min(credit + bdp / kSteps, bdp);
      while (credit >= kSeg && nxt + kSeg <= heard) {
        const bool lost = ++sent_segs % kLossEvery == 0;
        arrivals[i + kSteps / 2 + (lost ? kSteps : 0)].push_back(nxt);
        nxt += kSeg;
        credit -= kSeg;
        if (i >= (kRounds - 10) * kSteps) moved += kSeg;
      }
    }
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt.count() << " us, bdp " << bdp);
    EXPECT_GE(moved, 9 * bdp);
    EXPECT_LE(r.buf, 4 * bdp);
    EXPECT_EQ(budget.used, r.buf);
  }
}

// The receiving end of a simulated path, for a sender that sends each
// segment as soon as it hears (half a round trip later) of a window edge
// past it: the control, its budget, and the edges offered, with when.
struct SimReceiver {
  ReceiveControl rcv;
  WindowBudget budget;
  std::chrono::microseconds half;
  uint32_t edge;
  std::deque<std::pair<WindowClock::time_point, uint32_t>> offered;

  SimReceiver(std::chrono::microseconds rtt, uint32_t start, WindowClock::time_point now) : half(rtt / 2) {
    rcv.floor_us = rtt.count();
    rcv.Start(kStartReceive, now);
    budget.Force(rcv.buf);
    edge = start + static_cast<uint32_t>(rcv.buf);
    offered.emplace_back(now - half, edge);
  }

  // The first edge offered that reaches end, with when it was offered (the
  // last one offered if none does yet).
  const std::pair<WindowClock::time_point, uint32_t>& EdgeFor(uint32_t end) {
    while (offered.size() > 1 && static_cast<int32_t>(offered.front().second - end) < 0) offered.pop_front();
    return offered.front();
  }

  // n bytes arrived in order up to rcv_nxt at `at`, and the reader took them
  // at once: the control grows the window and the edge it reaches is offered.
  void Deliver(size_t n, uint32_t rcv_nxt, WindowClock::time_point at, bool filled_hole) {
    rcv.OnArrival(n, rcv_nxt, edge, at, filled_hole);
    rcv.OnRead(n, at);
    rcv.Grow(budget, size_t{0xffff} << 9);
    const uint32_t reach = rcv_nxt + static_cast<uint32_t>(rcv.buf);
    if (static_cast<int32_t>(reach - edge) > 0) edge = reach;
    offered.emplace_back(at, edge);
  }
};

// A path with a bottleneck slower than what the window lets the sender
// send: the bottleneck carries rate bytes per second and what exceeds it
// waits in a queue in front of it; the reader takes each segment as it
// arrives.
struct BottleneckPath : SimReceiver {
  static constexpr size_t kSeg = 1380;
  double ns_per_byte;
  WindowClock::time_point sent, arrived;
  uint32_t nxt = 1000;

  BottleneckPath(std::chrono::microseconds rtt, double rate, WindowClock::time_point now)
      : SimReceiver(rtt, 1000, now), ns_per_byte(1e9 / rate), sent(now), arrived(now) {}

  struct Stats {
    size_t bytes = 0;
    std::chrono::microseconds worst_wait{0};
    size_t most_buf = 0;
  };

  // Runs the path until `until`.
  Stats Run(WindowClock::time_point until) {
    Stats st;
    while (arrived < until) {
      const uint32_t end = nxt + kSeg;
      sent = std::max(sent, EdgeFor(end).first + half);
      const auto wire = sent + half;
      arrived = std::max(wire, arrived + std::chrono::nanoseconds(static_cast<int64_t>(kSeg * ns_per_byte)));
      nxt = end;
      Deliver(kSeg, nxt, arrived, false);
      st.bytes += kSeg;
      st.worst_wait = std::max(st.worst_wait, std::chrono::duration_cast<std::chrono::microseconds>(arrived - wire));
      st.most_buf = std::max(st.most_buf, rcv.buf);
    }
    return st;
  }
};

// Where the sender's pace is held by a bottleneck, not by the window (a far
// end's tunnel that seals slower than its TCP sends), a window much above
// rate × round trip only keeps a queue standing in front of the bottleneck:
// a round trip's worth at twice the take. Once the receiver's own round-trip
// samples show a queue standing, the window stops growing and comes down to
// a little above rate × round trip, with the bottleneck kept busy.
TEST(WindowControl, KeepsTheQueueShortInFrontOfABottleneck) {
  struct Case {
    std::chrono::microseconds rtt;
    double rate;  // bytes per second the bottleneck carries
  } cases[] = {{20ms, 50e6}, {20ms, 100e6}, {60ms, 50e6}, {150ms, 20e6}};
  for (const auto& c : cases) {
    const auto start = WindowClock::now();
    const size_t bdp = static_cast<size_t>(c.rate * c.rtt.count() / 1e6);
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt.count() << " us, bdp " << bdp);
    BottleneckPath path(c.rtt, c.rate, start);
    const auto settle = start + std::max<std::chrono::microseconds>(2s, 40 * c.rtt);
    const auto first = path.Run(settle);
    // It grew as fast as before: the bottleneck was busy nearly all along.
    EXPECT_GE(first.bytes, static_cast<size_t>(0.8 * c.rate * std::chrono::duration<double>(settle - start).count()));
    const auto later = settle + std::max<std::chrono::microseconds>(2s, 20 * c.rtt);
    const auto st = path.Run(later);
    // Still busy ...
    EXPECT_GE(st.bytes, static_cast<size_t>(0.99 * c.rate * std::chrono::duration<double>(later - settle).count()));
    // ... with a short queue and a window not far above rate × round trip.
    EXPECT_LE(st.worst_wait, c.rtt / 2);
    EXPECT_LE(st.most_buf, bdp * 3 / 2);
    EXPECT_EQ(path.budget.used, path.rcv.buf);
  }
}

// A bottleneck whose queue holds no more than limit of waiting: what would
// wait longer is dropped, and its resend arrives a round trip later, while
// what the sender sent after it waits beyond the hole. A window that lets
// the sender keep more in flight than rate × round trip and that queue makes
// it overflow again every round trip, and each overflow drops whatever comes
// (an interactive reply among the rest).
//
// The sender paces its segments at a quarter above the bottleneck's rate,
// as one that keeps a path this fast full at a distance does while it
// probes for more (and never faster). One that sent a whole window at once
// whenever a repair let the window's edge jump would overflow any queue
// shorter than that window, whatever the receiver did: after each repair
// the window stands all at once in front of the bottleneck.
struct OverflowingPath : SimReceiver {
  static constexpr uint32_t kSeg = 1380;
  std::chrono::microseconds rtt, limit;
  std::chrono::nanoseconds per_seg;
  WindowClock::time_point sent, free_at;
  uint32_t nxt = 1000;
  Reassembly in{nxt};
  std::multimap<WindowClock::time_point, uint32_t> resends;  // when it reaches the bottleneck -> seq

  OverflowingPath(std::chrono::microseconds r, double rate, std::chrono::microseconds lim, WindowClock::time_point now)
      : SimReceiver(r, 1000, now),
        rtt(r),
        limit(lim),
        per_seg(static_cast<int64_t>(kSeg * 1e9 / rate)),
        sent(now),
        free_at(now) {}

  void Arrive(uint32_t seq, WindowClock::time_point at) {
    const size_t n = in.Arrive(rcv, seq, kSeg, at);
    if (n > 0) Deliver(n, in.rcv_nxt, at, n > kSeg);
  }

  struct Stats {
    size_t drops = 0;
    uint32_t from = 0;  // where in-order data stood at the start
    size_t most_buf = 0;
  };

  // One segment reaches the bottleneck at wire: it waits its turn, or is
  // dropped and sent again a round trip later.
  void Bottleneck(uint32_t seq, WindowClock::time_point wire, Stats& st) {
    if (free_at - wire > limit) {
      st.drops++;
      resends.emplace(wire + rtt, seq);
      return;
    }
    free_at = std::max(wire, free_at) + per_seg;
    Arrive(seq, free_at);
    st.most_buf = std::max(st.most_buf, rcv.buf);
  }

  Stats Run(WindowClock::time_point until) {
    Stats st;
    st.from = in.rcv_nxt;
    while (sent < until) {
      // The next new segment goes as soon as the sender heard of an edge
      // past it; a resend due before it goes first.
      const uint32_t end = nxt + kSeg;
      const auto [offered_at, reach] = EdgeFor(end);
      const bool open = static_cast<int32_t>(reach - end) >= 0;
      const auto wire = std::max(sent, offered_at + half) + half;
      if (!resends.empty() && (!open || resends.begin()->first <= wire)) {
        const auto [at, seq] = *resends.begin();
        resends.erase(resends.begin());
        Bottleneck(seq, at, st);
        continue;
      }
      if (!open) break;
      sent = wire - half + per_seg * 4 / 5;  // paced a quarter above the rate
      nxt = end;
      Bottleneck(end - kSeg, wire, st);
    }
    return st;
  }
};

// Runs the path for `settle`, then for `measure` more, in which it must drop
// nothing, carry 95 % of the rate and keep the window at most `most_buf`.
// What the first stretch saw.
OverflowingPath::Stats SettlesWithoutOverflow(OverflowingPath& path, WindowClock::time_point start,
                                              std::chrono::microseconds settle, std::chrono::microseconds measure,
                                              double rate, size_t most_buf) {
  const auto first = path.Run(start + settle);
  const auto st = path.Run(start + settle + measure);
  const double secs = std::chrono::duration<double>(measure).count();
  EXPECT_EQ(st.drops, 0u);
  EXPECT_GE(path.in.rcv_nxt - st.from, static_cast<uint32_t>(0.95 * rate * secs));
  EXPECT_LE(st.most_buf, most_buf);
  return first;
}

// Where the queue in front of the bottleneck overflows, holes come every
// round trip and the data that reaches the window's edge arrives only with
// their repairs; the round trips are still seen (from what arrives beyond
// the holes), the window comes down to a little above rate × round trip,
// and the overflows stop, with the bottleneck kept busy.
TEST(WindowControl, StopsAQueueOnThePathFromOverflowing) {
  struct Case {
    std::chrono::microseconds rtt;
    double rate;
  } cases[] = {{20ms, 70e6}, {60ms, 35e6}};
  for (const auto& c : cases) {
    const auto start = WindowClock::now();
    const size_t bdp = static_cast<size_t>(c.rate * c.rtt.count() / 1e6);
    SCOPED_TRACE(testing::Message() << "rtt " << c.rtt.count() << " us, bdp " << bdp);
    OverflowingPath path(c.rtt, c.rate, c.rtt / 2, start);
    // The sender's start overflowed the queue (as it does on every path),
    // and once the window settled, nothing more was dropped.
    const auto first = SettlesWithoutOverflow(path, start, 100 * c.rtt, 50 * c.rtt, c.rate, bdp * 3 / 2);
    EXPECT_GT(first.drops, 0u);
  }
}

// Paths drawn from a seed, which a failure names: ZORVAN_WINDOW_SEED=N draws
// another set (or the failing one again), ZORVAN_WINDOW_SEED=random a new one
// each run. Round trips from `from` to `to` (evenly on a log scale), rates
// of 20 to 120 MB/s, and a queue of 500 to 1000 segments in front of the
// bottleneck, as a device's queue holds a set number of packets: its longest
// wait follows from its length and the rate, not from the round trip (or
// `least` of the round trip, if that is longer). On each, the window must
// settle without overflowing the queue (see SettlesWithoutOverflow).
void SettlesOnDrawnPaths(std::chrono::milliseconds from, std::chrono::milliseconds to,
                         std::chrono::microseconds (*least)(std::chrono::microseconds rtt)) {
  const char* given = std::getenv("ZORVAN_WINDOW_SEED");
  const std::string seed_text = given != nullptr ? given : "";
  const uint64_t seed = seed_text.empty()       ? 36
                        : seed_text == "random" ? std::random_device{}()
                                                : std::strtoull(given, nullptr, 10);
  SCOPED_TRACE(testing::Message() << "seed " << seed << " (ZORVAN_WINDOW_SEED=" << seed << " runs it again)");
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> log_rtt(std::log(from.count()), std::log(to.count()));
  std::uniform_real_distribution<double> rates(20e6, 120e6);
  std::uniform_int_distribution<int> queues(500, 1000);
  for (int i = 0; i < 16; i++) {
    const auto rtt = std::chrono::microseconds(static_cast<int64_t>(std::exp(log_rtt(rng)) * 1000));
    const double rate = rates(rng);
    const int queue = queues(rng);
    const auto limit =
        std::max(least(rtt), std::chrono::microseconds(static_cast<int64_t>(queue * 1380 / rate * 1e6)));
    const size_t bdp = static_cast<size_t>(rate * rtt.count() / 1e6);
    SCOPED_TRACE(testing::Message() << "rtt " << rtt.count() << " us, " << rate / 1e6 << " MB/s, queue of " << queue
                                    << " segments (" << limit.count() << " us), bdp " << bdp);
    const auto start = WindowClock::now();
    OverflowingPath path(rtt, rate, limit, start);
    // Never below the starting window: on the shortest, slowest paths that
    // is more than rate x round trip, and the queue holds the rest.
    SettlesWithoutOverflow(path, start, std::max<std::chrono::microseconds>(2s, 100 * rtt),
                           std::max<std::chrono::microseconds>(2s, 50 * rtt), rate,
                           std::max(kStartReceive + kStartReceive / 4, bdp * 3 / 2));
  }
}

// The same at distances and rates drawn across what a renter meets, from a
// few milliseconds to 200, with a queue that holds at least half the round
// trip.
TEST(WindowControl, StopsAQueueOnThePathFromOverflowingAtEveryDistance) {
  SettlesOnDrawnPaths(5ms, 200ms, [](std::chrono::microseconds rtt) { return rtt / 2; });
}

// A device's queue far shorter than that (a tunnel's of 500 packets waits
// about 10 ms at 65 MB/s) overflows whenever the window lets more than it
// holds stand beyond rate x round trip; and once it overflows every round
// trip, no round trip is clean of a repair. Drawn where such a queue still
// holds more than the marks the window keeps a queue within (at least 6 ms).
TEST(WindowControl, StopsADevicesShortQueueFromOverflowing) {
  SettlesOnDrawnPaths(10ms, 60ms, [](std::chrono::microseconds) -> std::chrono::microseconds { return 6ms; });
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

// The same account charges what the buffers take of memory: once only an
// eighth of its limit is left, windows stop growing, however much of the
// byte budget is free; the starting windows are still given.
TEST(WindowControl, StopsGrowingNearTheMemoryLimit) {
  const size_t stop = kTunnelMemory - kTunnelMemory / 8;
  struct Case {
    size_t charged;
    size_t granted;  // of 1 MiB asked for
  } cases[] = {
      {0, 1 << 20},
      {stop - (1 << 20), 1 << 20},
      {stop - (100 << 10), 100 << 10},
      {stop, 0},
      {kTunnelMemory + (1 << 20), 0},
  };
  for (const auto& c : cases) {
    WindowBudget budget;
    budget.charged = c.charged;
    EXPECT_EQ(budget.Take(1 << 20), c.granted) << "charged " << c.charged;
    EXPECT_EQ(budget.used, c.granted);
  }

  // A connection whose reader asks for far more stays where it was.
  WindowBudget budget;
  budget.charged = stop;
  auto now = WindowClock::now();
  SimConn conn(size_t{150'000'000}, 10ms, now, budget);
  for (int round = 0; round < 20; round++, now += 10ms) conn.Round(now, 10ms, budget);
  EXPECT_EQ(conn.rcv.buf, kStartReceive);
  EXPECT_EQ(budget.used, kStartReceive);
  budget.charged = 0;
  for (int round = 0; round < 20; round++, now += 10ms) conn.Round(now, 10ms, budget);
  EXPECT_GT(conn.rcv.buf, 4 * kStartReceive);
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
  // The bulk sender has more to send than any window lets it: it is held by
  // the window alone, with no queue on the way.
  SimConn bulk{size_t{64} << 20, rtt, now, budget};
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

TEST(WindowControl, SendBufferFollowsTheFlightAsFarAsThePathAllows) {
  struct Case {
    size_t cwnd, snd_wnd, limit, want;
  } cases[] = {
      {10'000, 1 << 20, SIZE_MAX, kStartSend},               // a young connection keeps its start
      {4 << 20, 8 << 20, SIZE_MAX, size_t{8} << 20},         // twice the congestion window
      {16 << 20, 3 << 20, SIZE_MAX, size_t{6} << 20},        // or twice the far end's window
      {64 << 20, 64 << 20, 5 << 20, size_t{5} << 20},        // but no more than the path needs
      {64 << 20, 64 << 20, 100 << 10, kStartSend},           // and never below the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendTarget(c.cwnd, c.snd_wnd, c.limit), c.want) << c.cwnd << " " << c.snd_wnd << " " << c.limit;
  }
}

TEST(WindowControl, SendLimitIsFourTimesTheDeliveryInTheLeastRoundTrip) {
  auto now = WindowClock::time_point{} + 1h;
  SendControl snd;
  snd.Start(now);
  EXPECT_EQ(snd.Limit(), SIZE_MAX);  // nothing known yet
  // 100 KB per ms on a 10 ms path: 1 MB per round trip.
  for (int i = 1; i <= 50; i++) snd.OnAcked(100'000, 10'000, now + std::chrono::milliseconds(i));
  EXPECT_GE(snd.Limit(), size_t{3'600'000});
  EXPECT_LE(snd.Limit(), size_t{4'400'000});
  // The same pace through a queue that doubled the round trip: the path did
  // not need more.
  for (int i = 51; i <= 150; i++) snd.OnAcked(100'000, 20'000, now + std::chrono::milliseconds(i));
  EXPECT_LE(snd.Limit(), size_t{4'400'000});
}

// A bulk sender whose congestion window doubles each round trip and never
// stops (no loss), on a path of a given rate and round trip with a drop-free
// queue in front of the bottleneck: each round the flight is what both the
// window and the send buffer allow, the round lasts the round trip or, once
// the flight exceeds rate × round trip, as long as the bottleneck takes to
// pass it, and its acknowledgements come one segment at a time. Returns the
// send buffer after each round.
std::vector<size_t> SendRounds(double bytes_per_us, int64_t rtt_us, int rounds) {
  SendControl snd;
  auto now = WindowClock::time_point{} + 1h;
  snd.Start(now);
  const size_t seg = 1380;
  size_t buf = kStartSend;
  size_t cwnd = 10 * seg;
  // The first segment timed left with nothing queued ahead of it.
  int64_t srtt = rtt_us;
  std::vector<size_t> out;
  for (int i = 0; i < rounds; i++) {
    const size_t flight = std::min(buf, cwnd);
    const int64_t round_us =
        std::max<int64_t>(rtt_us, static_cast<int64_t>(static_cast<double>(flight) / bytes_per_us));
    for (size_t off = 0; off < flight; off += seg) {
      const size_t n = std::min(seg, flight - off);
      snd.OnAcked(n, srtt, now + std::chrono::microseconds(round_us * static_cast<int64_t>(off + n) /
                                                          static_cast<int64_t>(flight)));
    }
    now += std::chrono::microseconds(round_us);
    srtt = (7 * srtt + round_us) / 8;
    cwnd = std::min(2 * cwnd, size_t{1} << 40);
    buf = std::max(buf, SendTarget(cwnd, size_t{1} << 40, snd.Limit()));
    out.push_back(buf);
  }
  return out;
}

TEST(WindowControl, SendBufferStopsNearRateTimesRoundTripWhateverTheCongestionWindow) {
  // 1 Gbit/s; what the buffer never exceeds, a few times rate × round trip.
  struct Case {
    int64_t rtt_us;
    size_t most;
  } cases[] = {
      {400, size_t{1} << 20},       // short path: 50 KB in flight suffice
      {20'000, size_t{12} << 20},   // 20 ms: 2.5 MB
  };
  for (const auto& c : cases) {
    const auto bufs = SendRounds(125.0, c.rtt_us, 200);
    EXPECT_LE(bufs.back(), c.most) << c.rtt_us;
    EXPECT_GE(bufs.back(), static_cast<size_t>(125.0 * c.rtt_us)) << c.rtt_us;
  }
}

TEST(WindowControl, SendBufferReachesRateTimesRoundTripOnALongPathAsTheSenderStarts) {
  // 150 ms at 1 Gbit/s: 18.75 MB in flight. The buffer stays ahead of a
  // congestion window that doubles each round trip from 10 segments.
  const auto bufs = SendRounds(125.0, 150'000, 30);
  for (int i = 0; i < 11; i++) EXPECT_GE(bufs[i], std::min(size_t{2} * 10 * 1380 << (i + 1), size_t{37'500'000})) << i;
  EXPECT_GE(bufs[10], size_t{18'750'000});
  EXPECT_LE(bufs.back(), size_t{4} * 18'750'000 + 4 * 1380);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
