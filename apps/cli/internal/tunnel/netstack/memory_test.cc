// The memory charge of what connections hold (memory.h): the limits on
// their own, and floods of small segments forged from the far end's side
// into a live connection with the kernel.
#include "tunnel/netstack/memory.h"

#include <gtest/gtest.h>

#include "tunnel/netstack/bytes.h"
#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

// How many held segments a connection keeps after one more arrived, with
// its charge and the tunnel's.
TEST(MemoryLimits, HeldSegmentsKeptFollowTheWindowAndThePressure) {
  constexpr size_t k4M = size_t{4} << 20, k8M = size_t{8} << 20, kMss = 1400;
  struct Case {
    const char* what;
    size_t window;
    size_t tunnel_charged;  // besides the connection's own
    size_t held, held_buffers, unread;
    size_t want;
  } cases[] = {
      {"nothing held", k4M, 0, 0, 0, 0, 2 * k4M / kMss},
      {"well within", k4M, 0, 1 << 20, 1000, 0, 2 * k4M / kMss},
      // 4800 segments of 1000 bytes and 1 MiB unread: past its own limit
      // (5.25 MiB + 256 KiB), pruned to 7/8 of it.
      {"past its own limit", k4M, 0, 4'800'000, 4800, 1 << 20,
       (PruneTarget(ConnMemoryLimit(k4M)) - (1 << 20)) / 1000},
      {"unread alone past it", k4M, 0, 600, 1, ConnMemoryLimit(k4M) + 1, 0},
      // The tunnel 1 MiB past its 40 MiB, within the connection's own
      // limit: the tunnel comes down to 35 MiB.
      {"tunnel past its limit", k8M, kTunnelMemory + (1 << 20) - 8'000'000, 8'000'000, 8000, 0,
       (8'000'000 - (kTunnelMemory / 8 + (1 << 20))) / 1000},
  };
  for (const auto& c : cases) {
    auto tunnel = std::make_shared<WindowBudget>();
    tunnel->charged = c.tunnel_charged;
    ConnMemory mem(tunnel);
    mem.Charge(c.held, c.held_buffers);
    if (c.unread > 0) {
      mem.Charge(c.unread);
      mem.unread = c.unread;
      mem.unread_buffers = 1;
    }
    EXPECT_EQ(HeldSegmentsLimit(&mem, c.window, kMss), c.want) << c.what;
  }
  // However small the window, a few segments are held; a closed connection
  // holds none.
  ConnMemory mem(std::make_shared<WindowBudget>());
  EXPECT_EQ(HeldSegmentsLimit(&mem, 8 << 10, kMss), kHeldSegmentsFloor);
  EXPECT_EQ(HeldSegmentsLimit(nullptr, k4M, kMss), 0u);
}

// A connection with the kernel, and segments forged as its far end would
// send them, straight into the stack (the kernel's socket sends nothing
// meanwhile).
class MemoryPair : public LinkedPair {
 protected:
  void SetUp() override {
    LinkedPair::SetUp();
    if (HasFatalFailure()) return;
    local_port = PeerPort(c);
    // The stack's last word to the far end: what it acknowledged and what
    // it sent; its acknowledgements go no further from here.
    link.DropOut([this](const TcpSummary& t) {
      if (t.src_port != local_port) return false;
      std::lock_guard lk(mu);
      rcv_nxt = t.ack;
      snd_nxt = t.seq + static_cast<uint32_t>(t.payload) + ((t.flags & 0x03) ? 1 : 0);
      return quiet && t.payload == 0 && !(t.flags & 0x03);
    });
    Warm();
    ASSERT_TRUE(conn->Write(std::vector<uint8_t>(1, 1)).has_value());
    ASSERT_TRUE(ReadFull(c, 1));
    {
      std::lock_guard lk(mu);
      quiet = true;
    }
    // Everything written is acknowledged: nothing is charged.
    ASSERT_TRUE(Settles(0));
  }

  void TearDown() override {
    LinkedPair::TearDown();
    // The stack still sends on its way down, past this fixture.
    link.DropOut(nullptr);
  }

  // Whether the stack's charge comes down to at most `to` within a few
  // seconds (what lwIP frees on an acknowledgement or a reset).
  bool Settles(size_t to) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (link.stack->Memory().charged > to) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Byte i of the stream the far end forges, from the stack's rcv_nxt now.
  static uint8_t At(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

  // One byte at offset i of the forged stream.
  void Send(size_t i) {
    uint32_t seq, ack;
    {
      std::lock_guard lk(mu);
      seq = base + static_cast<uint32_t>(i);
      ack = snd_nxt;
    }
    std::vector<uint8_t> p(41);
    p[0] = 0x45;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    inet_pton(AF_INET, "10.99.0.1", &p[12]);
    inet_pton(AF_INET, "10.99.0.2", &p[16]);
    uint8_t* t = &p[20];
    Store16(t, static_cast<uint32_t>(port));
    Store16(t + 2, local_port);
    Store32(t + 4, seq);
    Store32(t + 8, ack);
    t[12] = 5 << 4;
    t[13] = 0x10;  // ACK
    Store16(t + 14, 0xffff);
    t[20] = At(i);
    EXPECT_TRUE(AppendTcpOptions(p, 20, {}));  // sets the lengths and checksums
    link.stack->Input(p);
  }
  // Starts the forged stream at what the stack acknowledged last.
  void Begin() {
    std::lock_guard lk(mu);
    base = rcv_nxt;
  }
  // Reads what is queued, at once.
  std::vector<uint8_t> ReadQueued() {
    std::vector<uint8_t> buf(1 << 20);
    auto n = conn->Read(buf);
    EXPECT_TRUE(n.has_value());
    buf.resize(n.value_or(0));
    return buf;
  }

  uint16_t local_port = 0;
  std::mutex mu;
  uint32_t rcv_nxt = 0, snd_nxt = 0, base = 0;
  bool quiet = false;
};

// One-byte segments beyond a hole: the connection keeps the nearest, as
// many as its window allows, and frees the furthest; filling the hole
// delivers what was kept, every byte in place, and frees its charge.
TEST_F(MemoryPair, HeldSegmentsBeyondAHoleAreBoundedAndTheNearestKept) {
  Begin();
  constexpr size_t kFlood = 20000;
  for (size_t i = 1; i <= kFlood; i++) Send(i);
  const auto held = link.stack->Memory();
  // Each would cost some 200 bytes held: 4 MB for the flood.
  EXPECT_LE(held.charged, ConnMemoryLimit(kStartReceive));
  Send(0);
  const auto got = ReadQueued();
  ASSERT_GT(got.size(), kHeldSegmentsFloor);
  EXPECT_LT(got.size(), kFlood / 10);
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], At(i)) << "byte " << i;
  EXPECT_EQ(link.stack->Memory().charged, 0u);
}

// One-byte segments in order that the reader has not taken cost about their
// bytes, copied together; the reader gets every byte.
TEST_F(MemoryPair, UnreadOneByteSegmentsCostAboutTheirBytes) {
  Begin();
  constexpr size_t kFlood = 20000;
  for (size_t i = 0; i < kFlood; i++) Send(i);
  // Held as they came, 200 bytes each: 4 MB.
  EXPECT_LE(link.stack->Memory().charged, 2 * kFlood);
  std::vector<uint8_t> got;
  while (got.size() < kFlood) {
    const auto more = ReadQueued();
    ASSERT_FALSE(more.empty());
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), kFlood);
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], At(i)) << "byte " << i;
  EXPECT_EQ(link.stack->Memory().charged, 0u);
}

// What waits in the send queue is charged until it is acknowledged.
TEST_F(MemoryPair, SendQueueIsChargedUntilAcknowledged) {
  std::atomic<bool> lose = true;
  link.DropOut([&](const TcpSummary& t) { return lose && t.payload > 0; });
  const auto data = RandomBytes(64 << 10);
  ASSERT_TRUE(conn->Write(data).has_value());
  const size_t queued = link.stack->Memory().charged;
  EXPECT_GT(queued, data.size() + data.size() / 1400 * 64);
  EXPECT_LT(queued, 2 * data.size());
  lose = false;
  EXPECT_TRUE(Sha(ReadBytes(c, data.size())) == Sha(data));
  EXPECT_TRUE(Settles(0));
  link.DropOut(nullptr);
}

// A closed connection frees what it held beyond a hole and takes nothing
// beyond what it acknowledged any more; its pcb stays charged, windows given
// back, until lwIP frees it (here on the far end's reset).
TEST_F(MemoryPair, ClosedConnectionHoldsNothingAndItsPcbStaysChargedUntilFreed) {
  Begin();
  for (size_t i = 1; i <= 200; i++) Send(i);
  EXPECT_GT(link.stack->Memory().charged, 200 * 41u);
  conn->Close();
  const auto closed = link.stack->Memory();
  EXPECT_GT(closed.charged, 0u);
  EXPECT_LT(closed.charged, 1024u);
  for (size_t i = 201; i <= 400; i++) Send(i);
  EXPECT_EQ(link.stack->Memory().charged, closed.charged);
  // The window is given back at once, the send buffer once all that was
  // written is acknowledged (it was, or is about to be).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (link.stack->Memory().reserved > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(link.stack->Memory().reserved, 0u);
  // The far end resets: lwIP frees the pcb.
  linger l{1, 0};
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  close(c);
  c = -1;
  EXPECT_TRUE(Settles(0));
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
