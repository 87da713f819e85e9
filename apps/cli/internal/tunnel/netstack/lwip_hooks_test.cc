// The functions behind the stack's hooks into lwIP (lwip/hooks.h,
// lwip/lwip_hooks.cc): first sequence numbers, and lwIP's failed assertions.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/netstack/lwip/hooks.h"
#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {
namespace {

ip_addr_t Addr(const char* text) {
  ip_addr_t a;
  EXPECT_TRUE(ParseIP(text, &a)) << text;
  return a;
}

struct Tuple {
  const char* local;
  uint16_t local_port;
  const char* remote;
  uint16_t remote_port;
};

uint32_t Isn(const IsnKey& key, const Tuple& t, uint64_t ticks) {
  const ip_addr_t local = Addr(t.local), remote = Addr(t.remote);
  return InitialSequence(key, &local, t.local_port, &remote, t.remote_port, ticks);
}

IsnKey KeyOf(uint8_t fill) {
  IsnKey k;
  k.fill(fill);
  return k;
}

constexpr Tuple kBase{"10.7.0.2", 40000, "10.7.0.1", 22};

// Each connection's numbers come from a sequence of their own: two tuples
// that differ anywhere (and the same tuple under another process's key)
// start far apart, so one connection's numbers tell nothing of another's.
TEST(InitialSequence, DiffersWithEveryPartOfTheTupleAndWithTheKey) {
  const Tuple others[] = {
      {"10.7.0.3", 40000, "10.7.0.1", 22}, {"10.7.0.2", 40001, "10.7.0.1", 22},
      {"10.7.0.2", 40000, "10.7.0.9", 22}, {"10.7.0.2", 40000, "10.7.0.1", 23},
      {"10.7.0.1", 22, "10.7.0.2", 40000},  // the far end's view
      {"fd00::2", 40000, "fd00::1", 22},    {"::ffff:10.7.0.2", 40000, "::ffff:10.7.0.1", 22},
  };
  const IsnKey key = KeyOf(1);
  constexpr uint64_t kTicks = 123456789;
  std::set<uint32_t> seen{Isn(key, kBase, kTicks)};
  for (const Tuple& t : others) {
    SCOPED_TRACE(std::string(t.local) + " " + std::to_string(t.local_port) + " " + t.remote + " " +
                 std::to_string(t.remote_port));
    EXPECT_TRUE(seen.insert(Isn(key, t, kTicks)).second);
  }
  EXPECT_NE(Isn(KeyOf(2), kBase, kTicks), Isn(key, kBase, kTicks));
}

// Within a key, one tuple's numbers move with the clock alone: a connection
// opened again later starts beyond the old one's numbers (RFC 6528).
TEST(InitialSequence, AdvancesWithTheClockForOneTuple) {
  const IsnKey key = KeyOf(3);
  const uint32_t at = Isn(key, kBase, 1000);
  EXPECT_EQ(Isn(key, kBase, 1000), at);
  EXPECT_EQ(Isn(key, kBase, 1001) - at, 1u);
  EXPECT_EQ(Isn(key, kBase, 1000 + 250000) - at, 250000u);  // one second of 4 µs ticks
  EXPECT_EQ(Isn(key, kBase, 1000 + (uint64_t{1} << 32)), at);  // the clock wraps with the sequence space
}

// What lwIP calls: the process's own key and a clock of 4 µs ticks.
TEST(InitialSequence, HookTicksEveryFourMicroseconds) {
  const ip_addr_t local = Addr(kBase.local), remote = Addr(kBase.remote);
  const uint32_t before = zorvan_lwip_tcp_isn(&local, kBase.local_port, &remote, kBase.remote_port);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t after = zorvan_lwip_tcp_isn(&local, kBase.local_port, &remote, kBase.remote_port);
  EXPECT_GE(after - before, 20000u / 4);
  EXPECT_LT(after - before, 60'000'000u / 4);  // under a minute, however busy the machine
}

// A failed assertion inside lwIP is reported and ends the program even while
// another thread holds stdio's locks, which a report through printf and
// fflush would wait for forever (the alarm ends a wait that long).
TEST(LwipAssertion, ReportsAndAbortsWithoutStdio) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        std::atomic<bool> held{false};
        std::thread([&held] {
          flockfile(stdout);
          flockfile(stderr);
          held = true;
          pause();
        }).detach();
        while (!held) std::this_thread::yield();
        LWIP_ASSERT("a check of this test", false);
      },
      ::testing::KilledBySignal(SIGABRT), "lwIP: assertion \"a check of this test\" failed at .*lwip_hooks_test\\.cc:[0-9]+");
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
