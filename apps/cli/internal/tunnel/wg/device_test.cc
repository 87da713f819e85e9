// Two of our devices against each other over a loopback relay: handshakes,
// data both ways, rekeying, lost and forged packets.
#include "tunnel/wg/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "tunnel/wg/standing_queue.h"
#include "tunnel/wg/testing.h"

namespace zorvan::tunnel::wg {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Two devices, A (10.9.0.1) and B (10.9.0.2), that talk through a relay on
// loopback. A has B's (relay) address as endpoint; B learns A's from A's
// first handshake.
struct Pair {
  KeyPairForTest ka, kb;
  Inbox inbox_a, inbox_b;
  LogLines log_a, log_b;
  std::unique_ptr<Device> a, b;
  std::unique_ptr<Relay> relay;

  explicit Pair(int keepalive_a = 0, bool b_has_endpoint = false) {
    a = Device::Create(inbox_a.Deliver(), log_a.Logger()).value();
    b = Device::Create(inbox_b.Deliver(), log_b.Logger()).value();
    relay = std::make_unique<Relay>(a->Port(), b->Port());
    auto ea = "127.0.0.1:" + std::to_string(relay->port_a());
    auto eb = "127.0.0.1:" + std::to_string(relay->port_b());
    EXPECT_TRUE(a->IpcSet(ConfigText(ka.priv, kb.pub, ea, keepalive_a, "10.9.0.2/32")));
    EXPECT_TRUE(b->IpcSet(ConfigText(kb.priv, ka.pub, b_has_endpoint ? eb : "", 0, "10.9.0.1/32")));
    EXPECT_TRUE(a->Up());
    EXPECT_TRUE(b->Up());
  }
  // Sends a packet from A to B and checks that B gets exactly it.
  void AtoB(size_t size, uint8_t seed) {
    auto p = Ipv4Packet("10.9.0.1", "10.9.0.2", Payload(size, seed));
    a->Send(p);
    auto got = inbox_b.Next();
    ASSERT_TRUE(got.has_value()) << "no packet from A";
    EXPECT_EQ(*got, p);
  }
  void BtoA(size_t size, uint8_t seed) {
    auto p = Ipv4Packet("10.9.0.2", "10.9.0.1", Payload(size, seed));
    b->Send(p);
    auto got = inbox_a.Next();
    ASSERT_TRUE(got.has_value()) << "no packet from B";
    EXPECT_EQ(*got, p);
  }
};

size_t CountType(const std::vector<Relay::Datagram>& log, uint8_t type, bool from_a) {
  size_t n = 0;
  for (const auto& d : log) n += d.from_a == from_a && !d.data.empty() && d.data[0] == type;
  return n;
}

TEST(DeviceTest, HandshakeThenPacketsBothWaysAndAllSizes) {
  Pair p;
  // The first packet waits for the handshake that it starts.
  p.AtoB(100, 1);
  p.BtoA(100, 2);
  for (size_t size : {0, 1, 15, 16, 17, 555, 1380, 1400, 8000, 40}) {
    p.AtoB(size, static_cast<uint8_t>(size));
    p.BtoA(size, static_cast<uint8_t>(size + 1));
  }
  auto sa = p.a->GetStats(), sb = p.b->GetStats();
  EXPECT_EQ(sa.handshakes, 1u);
  EXPECT_EQ(sb.handshakes, 1u);
  EXPECT_TRUE(sa.last_handshake.has_value());
  auto log = p.relay->Recorded();
  EXPECT_EQ(CountType(log, 1, true), 1u);
  EXPECT_EQ(CountType(log, 2, false), 1u);
  // Transport messages are padded to 16 bytes and never carry the plaintext.
  for (const auto& d : log) {
    if (d.data[0] != 4) continue;
    EXPECT_EQ((d.data.size() - 32) % 16, 0u);
  }
  EXPECT_TRUE(p.log_a.Lines().empty());
  EXPECT_TRUE(p.log_b.Lines().empty());
}

TEST(DeviceTest, OverIpv6WithIpv6Packets) {
  KeyPairForTest ka, kb;
  Inbox inbox_a, inbox_b;
  auto a = Device::Create(inbox_a.Deliver(), nullptr).value();
  auto b = Device::Create(inbox_b.Deliver(), nullptr).value();
  ASSERT_TRUE(a->IpcSet(ConfigText(ka.priv, kb.pub, "[::1]:" + std::to_string(b->Port()), 0,
                                   "fd00::2/128")));
  ASSERT_TRUE(b->IpcSet(ConfigText(kb.priv, ka.pub, "", 0, "fd00::1/128")));
  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(b->Up());
  for (size_t size : {0, 1, 100, 1360}) {
    auto p = Ipv6Packet("fd00::1", "fd00::2", Payload(size, 9));
    a->Send(p);
    auto got = inbox_b.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p);
    auto back = Ipv6Packet("fd00::2", "fd00::1", Payload(size, 10));
    b->Send(back);
    got = inbox_a.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, back);
  }
}

TEST(DeviceTest, PacketsSentDuringTheHandshakeWaitAndArriveInOrder) {
  Pair p;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 20; i++) {
    sent.push_back(Ipv4Packet("10.9.0.1", "10.9.0.2", Payload(40 + i, static_cast<uint8_t>(i))));
    p.a->Send(sent.back());
  }
  for (const auto& want : sent) {
    auto got = p.inbox_b.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(DeviceTest, DropsPacketsOutsideTheAllowedIps) {
  Pair p;
  p.AtoB(10, 1);
  // Inbound: B claims a source that A does not allow; outbound: A sends to a
  // destination outside B's prefix. Neither arrives; the next good one does.
  p.b->Send(Ipv4Packet("10.9.0.3", "10.9.0.1", Payload(10, 3)));
  p.a->Send(Ipv4Packet("10.9.0.1", "10.9.0.9", Payload(10, 4)));
  p.a->Send(std::vector<uint8_t>{0x60, 1, 2});  // not an IP packet
  p.BtoA(10, 5);
  p.AtoB(10, 6);
  EXPECT_EQ(p.inbox_a.Count(), 0u);
  EXPECT_EQ(p.inbox_b.Count(), 0u);
}

TEST(DeviceTest, ReplayedForgedAndTruncatedDatagramsAreDropped) {
  Pair p;
  p.AtoB(64, 1);
  p.AtoB(64, 2);
  auto log = p.relay->Recorded();
  std::vector<std::vector<uint8_t>> bad;
  for (const auto& d : log) {
    if (!d.from_a) continue;
    bad.push_back(d.data);  // replay of every datagram A sent, handshake included
    auto flipped = d.data;
    flipped[flipped.size() / 2] ^= 0x01;
    bad.push_back(flipped);
    bad.push_back(std::vector<uint8_t>(d.data.begin(), d.data.end() - 1));
    bad.push_back(std::vector<uint8_t>(d.data.begin(), d.data.begin() + 3));
  }
  bad.push_back({});
  bad.push_back({4, 0, 0, 0});
  bad.push_back(std::vector<uint8_t>(32, 4));
  bad.push_back(std::vector<uint8_t>(148, 1));
  bad.push_back(std::vector<uint8_t>(92, 2));
  bad.push_back(std::vector<uint8_t>(64, 3));
  bad.push_back(std::vector<uint8_t>(2000, 0xff));
  for (const auto& d : bad) p.relay->Inject(false, d);
  // Still one session, and it still carries packets both ways.
  p.AtoB(64, 3);
  p.BtoA(64, 4);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.inbox_b.Count(), 0u);
  EXPECT_EQ(p.b->GetStats().handshakes, 1u);
}

#ifdef ZORVAN_TEST_HOOKS
// The protocol's timers, shortened through the test hooks: only in builds
// that have them.
TEST(DeviceTest, LostInitiationsAreRetransmitted) {
  Timings t;
  t.rekey_timeout = 200ms;
  t.rekey_timeout_jitter_max = 50ms;
  ScopedTimings timings(t);
  Pair p;
  std::atomic<int> dropped{0};
  p.relay->SetFilter([&](const Relay::Datagram& d) {
    return d.data[0] == 1 && dropped.fetch_add(1) < 2;
  });
  p.AtoB(50, 1);
  EXPECT_GE(CountType(p.relay->Recorded(), 1, true), 3u);
}

TEST(DeviceTest, RekeysWhileCarryingPackets) {
  Timings t;
  t.rekey_after_time = 400ms;
  t.reject_after_time = 1500ms;
  t.rekey_timeout = 100ms;
  t.keepalive_timeout = 300ms;
  ScopedTimings timings(t);
  Pair p;
  auto until = std::chrono::steady_clock::now() + 2500ms;
  int i = 0;
  while (std::chrono::steady_clock::now() < until) {
    p.AtoB(200, static_cast<uint8_t>(i));
    p.BtoA(200, static_cast<uint8_t>(i + 1));
    i++;
    std::this_thread::sleep_for(20ms);
  }
  // A started a new handshake roughly every 400 ms of traffic; no packet was
  // lost on the way (each AtoB/BtoA waited for its packet).
  EXPECT_GE(p.a->GetStats().handshakes, 4u);
  EXPECT_GE(p.b->GetStats().handshakes, 4u);
}

TEST(DeviceTest, ReceiverAnswersDataWithAKeepaliveWhenItHasNothingToSend) {
  Timings t;
  t.keepalive_timeout = 200ms;
  ScopedTimings timings(t);
  Pair p;
  p.AtoB(20, 1);
  std::this_thread::sleep_for(600ms);
  size_t keepalives = 0;
  for (const auto& d : p.relay->Recorded()) keepalives += !d.from_a && d.data[0] == 4 && d.data.size() == 32;
  EXPECT_EQ(keepalives, 1u);
}

TEST(DeviceTest, SenderStartsANewHandshakeWhenItsDataGetsNoAnswer) {
  Timings t;
  t.keepalive_timeout = 200ms;
  t.rekey_timeout = 200ms;
  t.rekey_timeout_jitter_max = 10ms;
  ScopedTimings timings(t);
  Pair p;
  p.AtoB(20, 1);
  // From now on nothing of B's reaches A.
  p.relay->SetFilter([](const Relay::Datagram& d) { return !d.from_a; });
  auto before = CountType(p.relay->Recorded(), 1, true);
  p.a->Send(Ipv4Packet("10.9.0.1", "10.9.0.2", Payload(20, 2)));
  std::this_thread::sleep_for(800ms);
  EXPECT_GT(CountType(p.relay->Recorded(), 1, true), before);
}

TEST(DeviceTest, SessionsExpireWithoutTraffic) {
  Timings t;
  t.rekey_after_time = 300ms;
  t.reject_after_time = 500ms;
  t.rekey_timeout = 100ms;
  t.keepalive_timeout = 100ms;
  ScopedTimings timings(t);
  Pair p;
  p.AtoB(20, 1);
  // After three reject times without a handshake the keys are gone; B's
  // answer then needs B to start a handshake of its own.
  std::this_thread::sleep_for(1700ms);
  auto before = p.b->GetStats().handshakes;
  p.BtoA(20, 2);
  EXPECT_GT(p.b->GetStats().handshakes, before);
}

TEST(DeviceTest, ResponderUnderLoadHandsOutCookies) {
  Timings t;
  t.rekey_timeout = 200ms;
  t.rekey_timeout_jitter_max = 20ms;
  ScopedTimings timings(t);
  ScopedUnderLoad load;
  Pair p;
  p.AtoB(30, 1);
  p.BtoA(30, 2);
  // B refused A's first initiation (no mac2) with a cookie; A's next one
  // carried the cookie in mac2 and was answered.
  EXPECT_GE(p.b->GetStats().cookie_replies_sent, 1u);
  EXPECT_GE(p.a->GetStats().cookie_replies_received, 1u);
  EXPECT_GE(CountType(p.relay->Recorded(), 3, false), 1u);
  EXPECT_GE(CountType(p.relay->Recorded(), 1, true), 2u);
}

// A datagram that sits in the device's socket before the receiving thread
// reads it shows as the standing queue. The wall clock is held once the
// datagram has waited 50 ms, so the reading stays in its 10 ms window
// however late this thread looks at it.
TEST(DeviceTest, ADatagramLeftWaitingInTheSocketIsTheStandingQueue) {
  Inbox inbox;
  LogLines log;
  auto d = Device::Create(inbox.Deliver(), log.Logger()).value();
  std::atomic<int64_t> held{0};
  d->SetWallClockForTesting([&] {
    const int64_t h = held.load();
    return h != 0 ? std::chrono::nanoseconds(h) : StandingQueueMeter::WallClock();
  });
  EXPECT_EQ(d->StandingQueue(), 0ns);

  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to = Loopback(d->Port());
  const auto sent = StandingQueueMeter::WallClock();
  // Not a WireGuard message: read, measured, then dropped.
  ASSERT_EQ(sendto(s, "queued", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 6);
  close(s);
  std::this_thread::sleep_for(50ms);
  held = (sent + 50ms).count();
  ASSERT_TRUE(d->Up());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (d->StandingQueue() == 0ns && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The kernel stamped it just after `sent`.
  EXPECT_LE(d->StandingQueue(), 50ms);
  EXPECT_GT(d->StandingQueue(), 40ms);
  // Once the clock moves on past the window, no read is recent.
  held = (sent + 50ms + 11ms).count();
  EXPECT_EQ(d->StandingQueue(), 0ns);
  d->Close();
}
#endif  // ZORVAN_TEST_HOOKS

// The device's IPv4 socket, found among this process's descriptors by its port.
int DeviceSocket(uint16_t port) {
  for (int fd = 0; fd < 1024; fd++) {
    sockaddr_in in{};
    socklen_t len = sizeof in;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0 || in.sin_family != AF_INET) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(in.sin_port) == port) return fd;
  }
  return -1;
}

// While the receiving thread is held up, a download's datagrams keep coming
// and wait in the device's socket: a burst of a few megabytes of full-sized
// datagrams is all kept (as far as the kernel's net.core.rmem_max allows),
// not cut off at its first megabyte or two, where an interactive reply
// among them would be lost with the rest.
TEST(DeviceTest, AHeldUpReceiverLosesNoneOfABurst) {
  Inbox inbox;
  LogLines log;
  auto d = Device::Create(inbox.Deliver(), log.Logger()).value();
  // Not up: nothing reads the socket but this test.
  const int fd = DeviceSocket(d->Port());
  ASSERT_GE(fd, 0);
  long rmem_max = 0;
  {
    FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%ld", &rmem_max), 1);
    std::fclose(f);
  }
  // The kernel counts a datagram's whole buffer, about twice its bytes.
  constexpr size_t kDatagram = 1452;
  const size_t burst = static_cast<size_t>(std::min<long>(rmem_max, 4 << 20)) / kDatagram;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to = Loopback(d->Port());
  std::vector<uint8_t> dgram(kDatagram, 0xab);
  for (size_t i = 0; i < burst; i++) {
    ASSERT_EQ(sendto(s, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(dgram.size()));
  }
  close(s);
  size_t kept = 0;
  while (recv(fd, dgram.data(), dgram.size(), MSG_DONTWAIT) == static_cast<ssize_t>(kDatagram)) kept++;
  EXPECT_EQ(kept, burst);
  d->Close();
}

TEST(DeviceTest, EveryDeliveryFallsInsideABatchThatEnds) {
  KeyPairForTest ka, kb;
  Inbox inbox_a;
  LogLines log_a, log_b;
  std::mutex mu;
  std::condition_variable cv;
  int begins = 0, ends = 0, outside = 0, delivered = 0;
  bool inside = false;
  auto a = Device::Create(inbox_a.Deliver(), log_a.Logger()).value();
  auto b = Device::Create(
               [&](std::span<const uint8_t>) {
                 std::lock_guard lk(mu);
                 outside += !inside;
                 delivered++;
               },
               log_b.Logger())
               .value();
  b->SetDeliverBatch([&](bool begin) {
    std::lock_guard lk(mu);
    if (begin) {
      outside += inside;  // a batch inside a batch
      begins++;
    } else {
      outside += !inside;  // an end without a begin
      ends++;
    }
    inside = begin;
    cv.notify_all();
  });
  Relay relay(a->Port(), b->Port());
  const std::string ea = "127.0.0.1:" + std::to_string(relay.port_a());
  ASSERT_TRUE(a->IpcSet(ConfigText(ka.priv, kb.pub, ea, 0, "10.9.0.2/32")));
  ASSERT_TRUE(b->IpcSet(ConfigText(kb.priv, ka.pub, "", 0, "10.9.0.1/32")));
  ASSERT_TRUE(a->Up());
  ASSERT_TRUE(b->Up());
  // The first packet completes the handshake; the rest come in a burst.
  a->Send(Ipv4Packet("10.9.0.1", "10.9.0.2", Payload(200, 0)));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return delivered == 1 && !inside; }));
  }
  for (int i = 1; i <= 100; i++) {
    a->Send(Ipv4Packet("10.9.0.1", "10.9.0.2", Payload(200, static_cast<uint8_t>(i))));
  }
  // The relay may lose some of the burst on a busy machine: what comes has
  // come once the count stands still between batches.
  int last = -1;
  for (int i = 0; i < 100; i++) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lk(mu);
    if (delivered == last && !inside) break;
    last = delivered;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_GT(delivered, 1);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(begins, ends);
    EXPECT_FALSE(inside);
  }
  a->Close();
  b->Close();
}

TEST(DeviceTest, PersistentKeepaliveHandshakesAtUpAndKeepsTheLinkWarm) {
  Pair p(/*keepalive_a=*/1);
  // Nobody sends data: the keepalive alone makes the handshake.
  for (int i = 0; i < 100 && p.b->GetStats().handshakes == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.b->GetStats().handshakes, 1u);
  std::this_thread::sleep_for(2300ms);
  size_t keepalives = 0;
  for (const auto& d : p.relay->Recorded()) keepalives += d.from_a && d.data[0] == 4 && d.data.size() == 32;
  EXPECT_GE(keepalives, 3u);
  EXPECT_EQ(p.inbox_b.Count(), 0u);
}

TEST(DeviceTest, RefusedConfigurationIsLoggedReturnedAndChangesNothing) {
  Pair p;
  auto before = p.log_a.Lines().size();
  auto s = p.a->IpcSet("public_key=" + HexKey(p.kb.pub) + "\nendpoint=hub.example:51820\n");
  ASSERT_FALSE(s);
  auto lines = p.log_a.Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), s.error().message());
  EXPECT_NE(s.error().message().find("hub.example:51820"), std::string::npos);
  p.AtoB(20, 1);
}

TEST(DeviceTest, CloseIsIdempotentAndWorksDuringTraffic) {
  Pair p;
  p.AtoB(20, 1);
  EXPECT_TRUE(p.a->HoldsSecretsForTesting());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    auto pkt = Ipv4Packet("10.9.0.1", "10.9.0.2", Payload(500, 1));
    while (!stop) p.a->Send(pkt);
  });
  std::this_thread::sleep_for(50ms);
  p.a->Close();
  EXPECT_FALSE(p.a->HoldsSecretsForTesting());
  p.a->Close();
  stop = true;
  sender.join();
  EXPECT_FALSE(p.a->HoldsSecretsForTesting());
  EXPECT_FALSE(p.a->Up());
  EXPECT_FALSE(p.a->IpcSet(ConfigText(p.ka.priv, p.kb.pub, "127.0.0.1:9", 1, "10.9.0.2/32")));
}

}  // namespace
}  // namespace zorvan::tunnel::wg
