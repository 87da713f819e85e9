// The standing-queue meter against a clock the test sets: the shortest wait
// of the last 10 ms, negative waits as none, waits of more than a second
// left out.
#include "tunnel/wg/standing_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvan::tunnel::wg {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct MeterTest : ::testing::Test {
  // Far from the clock's epoch, as the wall clock is.
  nanoseconds now = 1'765'000'000'000'000'000ns;
  StandingQueueMeter meter{[this] { return now; }};

  // Reads datagrams that waited these times (negative: stamped after now).
  void Read(std::vector<nanoseconds> waits) {
    std::vector<nanoseconds> arrivals;
    for (auto w : waits) arrivals.push_back(now - w);
    meter.Read(arrivals);
  }
};

TEST_F(MeterTest, ShortestWaitOfABatch) {
  EXPECT_EQ(meter.Current(), 0ns) << "nothing read yet";
  Read({3ms, 700us, 2ms});
  EXPECT_EQ(meter.Current(), 700us);
  Read({});
  EXPECT_EQ(meter.Current(), 700us);
}

TEST_F(MeterTest, ClampsNegativeWaitsAndLeavesOutWaitsOverASecond) {
  struct Case {
    std::vector<nanoseconds> waits;
    nanoseconds want;
  } cases[] = {
      {{-5ms}, 0ns},            // stamped "after" the read: no wait
      {{-5ms, 3ms}, 0ns},       // and it counts as the shortest
      {{2s}, 0ns},              // a clock that jumped: nothing counted
      {{2s, 3ms}, 3ms},
      {{1s}, 1s},               // a second is still a wait
      {{1s + 1ns, 250us}, 250us},
  };
  for (const auto& c : cases) {
    now += 1s;  // a fresh window for each case
    Read(c.waits);
    EXPECT_EQ(meter.Current(), c.want) << "case with " << c.waits.size() << " waits, first " << c.waits[0].count();
  }
}

TEST_F(MeterTest, ReadsCountForTenMilliseconds) {
  now = std::chrono::floor<std::chrono::milliseconds>(now);  // at the start of a millisecond
  const nanoseconds start = now;
  Read({1ms});
  now = start + 5ms;
  Read({4ms, 6ms});
  now = start + 10ms + 999us;
  EXPECT_EQ(meter.Current(), 1ms);
  now = start + 11ms;
  EXPECT_EQ(meter.Current(), 4ms) << "the first read left the window";
  Read({9ms});
  now = start + 15ms + 999us;
  EXPECT_EQ(meter.Current(), 4ms);
  now = start + 16ms;
  EXPECT_EQ(meter.Current(), 9ms);
  now = start + 22ms;
  EXPECT_EQ(meter.Current(), 0ns) << "nothing read in the last 10 ms";
  // A queue that drains shows at once.
  Read({12ms, 20us});
  EXPECT_EQ(meter.Current(), 20us);
}

TEST_F(MeterTest, AClockSetBackForgetsReadsFromItsFuture) {
  Read({2ms});
  now -= 1h;
  EXPECT_EQ(meter.Current(), 0ns);
  Read({5ms});
  EXPECT_EQ(meter.Current(), 5ms);
}

}  // namespace
}  // namespace zorvan::tunnel::wg
