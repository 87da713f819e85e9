// The finer retransmission timer: a lost tail is resent soon, a steady upload
// is not resent at every tick, and resends back off when nothing answers.
#include <gtest/gtest.h>

#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// A lost tail (nothing follows it, so no duplicate acknowledgement tells of
// the loss) is sent again within a few round trips, not at the stack's next
// 500 ms tick.
TEST_F(LinkedPair, LostTailIsResentSoon) {
  Warm();
  for (int round = 0; round < 5; round++) {
    std::atomic<int> dropped{0};
    link.DropOut([&](const TcpSummary& t) { return t.payload > 0 && dropped++ < 3; });
    auto tail = RandomBytes(3 * 1380);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn->Write(tail).has_value());
    ASSERT_TRUE(ReadFull(c, tail.size()));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(dropped.load(), 6) << "round " << round;  // three lost, three sent again
    EXPECT_LT(took, 150ms) << "round " << round;
    link.DropOut(nullptr);
  }
}

// A lone small segment that is lost (an interactive request, with nothing
// after it) is sent again within a few round trips: the wait for a far end
// that holds its acknowledgement back is no reason to stall a keystroke for
// more than 200 ms.
TEST_F(LinkedPair, LostLoneSegmentIsResentSoon) {
  Warm();
  for (int round = 0; round < 3; round++) {
    std::atomic<int> copies{0};
    link.DropOut([&](const TcpSummary& t) { return t.payload == 1 && copies++ == 0; });
    const uint8_t byte = static_cast<uint8_t>('a' + round);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn->Write(std::span(&byte, 1)).has_value());
    uint8_t got = 0;
    ASSERT_EQ(read(c, &got, 1), 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, byte);
    EXPECT_GE(copies.load(), 2) << "round " << round;
    EXPECT_LT(took, 150ms) << "round " << round;
    link.DropOut(nullptr);
  }
}

// A steady upload that loses nothing is not sent again at every tick of the
// stack's own retransmission timer (500 ms) while acknowledgements keep
// coming. A machine too busy to handle acknowledgements for a while may still
// make the finer timer resend: such resends follow a pause in the
// acknowledgements reaching the stack, and are not counted.
TEST_F(LinkedPair, SteadyUploadIsNotResentAtEveryTick) {
  Warm();
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  int sent = 0, resent = 0, unprovoked = 0;
  ResendSpotter spot;
  Clock::time_point last_resend;
  // When acknowledgements reached the stack, lately: those of the last
  // 20 ms and the one before them, so that a pause that ended a moment ago
  // (the machine did not run the link) shows as the gap it was.
  std::deque<Clock::time_point> acks;
  link.DropIn([&](const TcpSummary&) {
    std::lock_guard lk(mu);
    acks.push_back(Clock::now());
    while (acks.size() > 2 && acks.back() - acks[1] > 20ms) acks.pop_front();
    return false;
  });
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    sent++;
    if (!spot.SentAgain(t)) return false;
    const auto now = Clock::now();
    if (resent++ == 0 || now - last_resend > 50ms) {
      // A new burst of resends: did acknowledgements keep coming before it?
      auto longest = acks.empty() ? 1s : now - acks.back();
      for (size_t k = 1; k < acks.size(); k++) {
        if (now - acks[k] < 15ms) longest = std::max(longest, acks[k] - acks[k - 1]);
      }
      if (longest < 5ms) unprovoked++;
    }
    last_resend = now;
    return false;
  });
  // Long enough to span two ticks, with data outstanding at each.
  const auto block = RandomBytes(1 << 20);
  std::atomic<size_t> written{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 1200ms) {
      if (!conn->Write(block).has_value()) break;
      written += block.size();
    }
    done = true;
  });
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  pollfd pfd{c, POLLIN, 0};
  const auto give_up = Clock::now() + 15s;
  while (!(done && got == written) && Clock::now() < give_up) {
    if (poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = read(c, buf.data(), buf.size());
    if (n <= 0) break;
    got += n;
  }
  writer.join();
  link.DropOut(nullptr);
  link.DropIn(nullptr);
  EXPECT_EQ(got, written.load());
  std::lock_guard lk(mu);
  EXPECT_EQ(unprovoked, 0) << resent << " of " << sent << " segments sent again";
}

// Acknowledgements held up for a while on their way to the stack (a machine
// too busy to hand them over) make the finer timer's wait run out with
// nothing lost: when they arrive, all at once, they show that the flight got
// through, and it is not sent again.
TEST_F(LinkedPair, StalledAcknowledgementsDoNotResendTheFlight) {
  Warm();
  std::mutex mu;
  ResendSpotter spot;
  std::optional<uint32_t> held_up;  // just past what was in flight when the stall began
  int resent = 0;                   // of that flight
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    if (spot.SentAgain(t) && held_up && static_cast<int32_t>(t.seq - *held_up) < 0) resent++;
    return false;
  });
  const auto data = RandomBytes(4 << 20);
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    while (got < data.size()) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += n;
    }
  });
  std::thread writer([&] { EXPECT_TRUE(conn->Write(data).has_value()); });
  while (got < (1u << 20)) std::this_thread::sleep_for(1ms);
  // For 30 ms, whatever the kernel sends reaches the stack 100 ms late, and
  // what follows queues behind it.
  {
    std::lock_guard lk(mu);
    held_up = spot.high;
  }
  link.DelayIn(100ms);
  std::this_thread::sleep_for(30ms);
  link.DelayIn(0us);
  writer.join();
  reader.join();
  link.DropOut(nullptr);
  EXPECT_EQ(got.load(), data.size());
  std::lock_guard lk(mu);
  // The first segment again at each of the timer's few tries, not the
  // hundred or so segments in flight.
  EXPECT_LE(resent, 6);
}

// When nothing comes back at all, the resends back off and stop after a few;
// the stack's own timer carries on from there.
TEST_F(LinkedPair, ResendsBackOffWhenNothingAnswers) {
  Warm();
  std::mutex mu;
  std::optional<uint32_t> first;
  int copies = 0;  // how often the first lost segment left
  link.DropOut([&](const TcpSummary& t) {
    if (t.payload == 0) return false;
    std::lock_guard lk(mu);
    if (!first) first = t.seq;
    if (t.seq == *first) copies++;
    return true;
  });
  auto data = RandomBytes(8 * 1380);
  ASSERT_TRUE(conn->Write(data).has_value());
  std::this_thread::sleep_for(1200ms);
  int seen;
  {
    std::lock_guard lk(mu);
    seen = copies;
  }
  // The first send, at most three resends of ours and two ticks of the
  // stack's own timer; a resend every few milliseconds would be hundreds.
  EXPECT_GE(seen, 2) << seen;
  EXPECT_LE(seen, 7) << seen;
  link.DropOut(nullptr);
  ASSERT_TRUE(ReadFull(c, data.size()));
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
