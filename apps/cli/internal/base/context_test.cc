// Waits on a context: a duration too large for the clock waits for ever (until
// the context ends) instead of wrapping into the past and returning at once.
#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace zorvan::base {
namespace {

using namespace std::chrono_literals;

// Cancels `ctx` after `after` on a thread of its own.
std::jthread CancelLater(const Context& ctx, Clock::duration after) {
  return std::jthread([ctx, after] {
    std::this_thread::sleep_for(after);
    ctx.Cancel();
  });
}

TEST(ContextSleep, DurationsBeyondTheClockWaitUntilTheEnd) {
  struct Case {
    const char* name;
    std::function<bool(const Context&)> wait;
  } cases[] = {
      {"Sleep(max)", [](const Context& c) { return c.Sleep(Clock::duration::max()); }},
      // Go's largest whole-minute duration, which `watch --interval` accepts.
      {"Sleep(2562047h47m)", [](const Context& c) { return c.Sleep(2562047h + 47min); }},
      {"SleepUntil(max)", [](const Context& c) { return c.SleepUntil(Clock::time_point::max()); }},
  };
  for (const auto& c : cases) {
    Context ctx = Context::Background().WithCancel();
    auto start = Clock::now();
    auto canceller = CancelLater(ctx, 300ms);
    EXPECT_FALSE(c.wait(ctx)) << c.name << ": the wait ended before the context did";
    EXPECT_GE(Clock::now() - start, 250ms) << c.name;
  }
}

TEST(ContextSleep, ShortAndNegativeDurationsStillEnd) {
  Context ctx = Context::Background();
  auto start = Clock::now();
  EXPECT_TRUE(ctx.Sleep(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  // Far in the past: no wrap into the future.
  EXPECT_TRUE(ctx.Sleep(Clock::duration::min()));
  EXPECT_TRUE(ctx.Sleep(-1s));
}

TEST(ContextTimeout, HugeTimeoutNeverExpires) {
  Context ctx = Context::Background().WithTimeout(Clock::duration::max());
  EXPECT_EQ(ctx.Deadline(), Clock::time_point::max());
  EXPECT_TRUE(ctx.SleepUntil(Clock::now() + 200ms)) << "the context ended early";
  EXPECT_FALSE(ctx.Done());
  // A short timeout still expires.
  Context soon = Context::Background().WithTimeout(20ms);
  soon.Wait();
  EXPECT_EQ(soon.Err()->message(), kDeadlineText);
}

}  // namespace
}  // namespace zorvan::base
