// The anti-replay window: order, repeats, and counters far behind or ahead.
#include "tunnel/wg/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvan::tunnel::wg {
namespace {

constexpr uint64_t kW = ReplayFilter::kWindowSize;
constexpr uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);

// Steps run in order on one filter, so each expected result depends on the steps before it.
struct Step {
  uint64_t counter;
  bool accepted;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayFilterTest, Table) {
  // kW is 1984. In "window edge", after 1994 the counter 10 is exactly 1984 behind and passes,
  // while 9 is 1985 behind and fails. In "old blocks reused", 64 and 2112 share a bit of ring word
  // 1, so 2112 passes only if the jump cleared that word.
  const std::vector<Case> cases = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}, {0, false}}},
      {"out of order inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}}},
      {"a jump forward", {{0, true}, {1000, true}, {999, true}, {1000, false}, {1, true}}},
      {"window edge", {{kW + 10, true}, {10, true}, {9, false}, {11, true}, {10, false}}},
      {"far jump clears the ring",
       {{1, true}, {100000, true}, {1, false}, {100000 - kW, true}, {100000 - kW - 1, false}}},
      {"old blocks reused after a jump",
       {{64, true}, {64 + 64 * 32, true}, {64, false}, {64 + 64 * 32 - 1, true}}},
      {"limit", {{kLimit - 1, true}, {kLimit, false}, {~uint64_t{0}, false}, {kLimit - 2, true}}},
      {"zero after others", {{1, true}, {2, true}, {0, true}, {0, false}}},
  };
  for (const auto& c : cases) {
    ReplayFilter f;
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(f.Accept(c.steps[i].counter, kLimit), c.steps[i].accepted)
          << c.name << ", step " << i << " (counter " << c.steps[i].counter << ")";
    }
  }
}

TEST(ReplayFilterTest, EveryCounterOnceInAShuffledStream) {
  // Packets arrive up to 100 places out of order: each is accepted once,
  // every repeat is refused.
  ReplayFilter f;
  std::vector<uint64_t> order;
  for (uint64_t base = 0; base < 5000; base += 100) {
    // 37 and 100 have no common factor, so each hundred is visited completely, without repeats: 0,
    // 37, 74, 11 and so on.
    for (uint64_t i = 0; i < 100; i++) order.push_back(base + (i * 37) % 100);
  }
  for (uint64_t c : order) EXPECT_TRUE(f.Accept(c, kLimit)) << c;
  // The newest counter is 4999 and the oldest tried here is 3016, 1983 behind, so the refusals
  // come from the recorded bits, not from age.
  for (uint64_t c = 5000 - kW; c < 5000; c++) EXPECT_FALSE(f.Accept(c, kLimit)) << c;
  // Without the reset, 0 would be too old.
  f.Reset();
  EXPECT_TRUE(f.Accept(0, kLimit));
}

}  // namespace
}  // namespace zorvan::tunnel::wg
