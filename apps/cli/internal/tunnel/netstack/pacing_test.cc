// The pace of a connection's segments, with a clock the tests move.
#include <gtest/gtest.h>

#include "tunnel/netstack/pacer.h"
#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;
using Time = Pacer::Clock::time_point;

constexpr uint32_t kMss = 1380;

TEST(PacingRate, FollowsTheWindowAndRoundTrip) {
  // Short paths are not paced.
  EXPECT_EQ(PacingRate(1 << 20, 1 << 30, kMss, 400), 0);
  EXPECT_EQ(PacingRate(1 << 20, 1 << 30, kMss, 0), 0);
  // Twice the window per round trip while it starts, a fifth more after.
  EXPECT_DOUBLE_EQ(PacingRate(600'000, 1 << 30, kMss, 60'000), 2 * 600'000 / 0.06);
  EXPECT_DOUBLE_EQ(PacingRate(600'000, 500'000, kMss, 60'000), 1.2 * 600'000 / 0.06);
  // Never from less than two segments.
  EXPECT_DOUBLE_EQ(PacingRate(kMss, kMss, kMss, 20'000), 1.2 * 2 * kMss / 0.02);
}

// Offers n segments of kMss bytes at once, at rate; returns how many left now.
int Offer(Pacer& p, Time now, int n, double rate, int64_t srtt_us, uint8_t first = 0) {
  int left = 0;
  for (int i = 0; i < n; i++) {
    std::vector<uint8_t> seg(kMss, static_cast<uint8_t>(first + i));
    if (!p.Hold(now, seg, rate, srtt_us)) left++;
  }
  return left;
}

// A window's worth offered at once (as lwIP sends on a stretch of
// acknowledgements) leaves at the rate, a tick's worth at a time, in order.
TEST(Pacer, AWindowOfferedAtOnceLeavesAtTheRate) {
  Pacer p;
  const double rate = 10e6;  // 10 MB/s: 10 kB per millisecond
  Time t{1h};
  const int now = Offer(p, t, 200, rate, 50'000);
  // An idle flow may send about a tick's worth at once.
  EXPECT_GE(now, 7);
  EXPECT_LE(now, 9);
  std::vector<uint8_t> order;
  size_t bytes = now * kMss;
  for (int ms = 1; ms <= 25; ms++) {  // 200 segments take 27.6 ms
    size_t tick = 0;
    p.Release(t + std::chrono::milliseconds(ms), [&](std::span<const uint8_t> s) {
      order.push_back(s[0]);
      tick += s.size();
    });
    bytes += tick;
    EXPECT_LE(tick, 2 * kMss + rate / 1000) << "at " << ms << " ms";
    // What left by then: the rate since the first, within a segment or two.
    EXPECT_NEAR(static_cast<double>(bytes), rate * (ms + 1) / 1000, 2.0 * kMss) << "at " << ms << " ms";
  }
  for (size_t i = 1; i < order.size(); i++) ASSERT_EQ(static_cast<uint8_t>(order[i] - order[i - 1]), 1);
  EXPECT_EQ(order.front(), now);
}

// After a time-out the window (and the rate) fall to a segment: what already
// waits still drains within a round trip, not at two segments per round trip.
TEST(Pacer, WhatWaitsDrainsWithinARoundTripWhenTheRateFalls) {
  Pacer p;
  Time t{1h};
  const int sent_now = Offer(p, t, 300, 20e6, 60'000);
  const double collapsed = PacingRate(kMss, 2 * kMss, kMss, 60'000);
  Offer(p, t + 1ms, 1, collapsed, 60'000, 77);
  int released = 0;
  p.Release(t + 62ms, [&](std::span<const uint8_t>) { released++; });
  EXPECT_EQ(sent_now + released, 301);
  EXPECT_FALSE(p.Waiting());
}

// Segments that are not paced themselves (a FIN, a path that became short)
// never overtake those waiting; with nothing waiting they leave at once.
TEST(Pacer, UnpacedSegmentsKeepTheirPlace) {
  Pacer p;
  Time t{1h};
  std::vector<uint8_t> fin(40, 0xff);
  EXPECT_FALSE(p.Hold(t, fin, 0, 0));
  Offer(p, t, 50, 5e6, 30'000);
  ASSERT_TRUE(p.Waiting());
  EXPECT_TRUE(p.Hold(t, fin, 0, 0));
  std::vector<uint8_t> last;
  p.Release(t + 1s, [&](std::span<const uint8_t> s) { last.assign(s.begin(), s.end()); });
  EXPECT_EQ(last, fin);
  EXPECT_TRUE(p.Idle(t + 1s));
}

// A flow that was idle for long gets no more than a tick's credit.
TEST(Pacer, IdleTimeBuildsNoBurst) {
  Pacer p;
  Time t{1h};
  Offer(p, t, 1, 1e6, 20'000);
  EXPECT_LE(Offer(p, t + 10s, 100, 1e6, 20'000), 2);
}

// ---- Against the kernel

// A link whose round trip is 50 ms: the stack paces what it sends.
class PacedPath : public LinkedPair {
 protected:
  void BeforeDial() override { link.DelayIn(50ms); }
};

// Closing the interface while paced segments wait: they leave before the
// reset, whose sequence number follows them, so the far end takes the reset
// (one beyond what it received it would ignore, and wait for ever).
TEST_F(PacedPath, ResetReachesTheFarEndWhileSegmentsWait) {
  Warm();
  if (HasFatalFailure()) return;
  std::atomic<int> ended{0};  // errno of the far end's last read, -1 at its end
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    pollfd pfd{c, POLLIN, 0};
    for (;;) {
      if (poll(&pfd, 1, 5000) <= 0) return;  // nothing for 5 s: no reset came
      const ssize_t n = read(c, buf.data(), buf.size());
      if (n < 0) ended = errno;
      if (n == 0) ended = -1;
      if (n <= 0) return;
    }
  });
  std::thread writer([&] {
    const auto big = RandomBytes(64 << 20);
    (void)conn->Write(big);
  });
  std::this_thread::sleep_for(400ms);  // the window is wide by now, and segments wait for their time
  link.stack->Close();
  writer.join();
  reader.join();
  EXPECT_EQ(ended.load(), ECONNRESET) << "the far end never saw the reset";
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
