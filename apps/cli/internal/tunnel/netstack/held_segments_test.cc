// What a connection holds beyond a hole, against a far end that the test
// plays itself: it answers the stack's SYN and then sends whatever segments
// it likes, as a hostile host would.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "tunnel/netstack/stack_state.h"
#include "tunnel/netstack/testing.h"

namespace zorvan::tunnel::netstack {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;

// One connection of a fresh stack (10.98.0.2) to a far end (10.98.0.1:7000)
// that exists only as the segments the test hands to Input.
class FakePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = Netstack::Create("10.98.0.2", {}, 1420);
    ASSERT_TRUE(ns.has_value()) << ns.error().message();
    stack = std::move(*ns);
    stack->SetOutput([this](std::span<const uint8_t> p) {
      std::lock_guard lk(mu_);
      out_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    });
    std::thread dial([this] {
      auto c = stack->DialTCP(base::Context::Background(), "10.98.0.1:7000");
      if (c) conn = std::move(*c);
    });
    auto syn = Next([](const TcpSummary& t) { return (t.flags & kSyn) != 0; });
    ASSERT_TRUE(syn.has_value()) << "no SYN";
    local_port_ = syn->src_port;
    ack_ = syn->seq + 1;
    // MSS 536 (the least the stack takes: the most segments per window),
    // window scale 7, SACK permitted.
    const uint8_t options[] = {2, 4, 0x02, 0x18, 1, 3, 3, 7, 1, 1, 4, 2};
    stack->Input(Packet(kIrs, kSyn | kAck, {}, options));
    dial.join();
    ASSERT_TRUE(conn) << "the stack did not connect";
    pcb = conn->StateForTesting()->pcb;
    next = kIrs + 1;
  }
  void TearDown() override {
    if (conn) conn->Close();
    if (stack) stack->Close();
  }

  // An IPv4 segment from the far end with this sequence number, flags, data
  // and options (a multiple of 4 bytes), acknowledging the stack's SYN.
  std::vector<uint8_t> Packet(uint32_t seq, uint8_t flags, std::span<const uint8_t> data,
                              std::span<const uint8_t> options = {}) const {
    const auto b = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
    const size_t total = 40 + options.size() + data.size();
    std::vector<uint8_t> p = {0x45, 0, b(total, 8), b(total, 0), 0, 0, 0, 0, 64, IPPROTO_TCP, 0, 0,
                              10, 98, 0, 1, 10, 98, 0, 2,
                              b(7000, 8), b(7000, 0), b(local_port_, 8), b(local_port_, 0),
                              b(seq, 24), b(seq, 16), b(seq, 8), b(seq, 0),
                              b(ack_, 24), b(ack_, 16), b(ack_, 8), b(ack_, 0),
                              static_cast<uint8_t>((5 + options.size() / 4) << 4), flags, 0xff, 0xff, 0, 0, 0, 0};
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), data.begin(), data.end());
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = b(~sum, 8);
    p[11] = b(~sum, 0);
    SetTcpChecksum(p, 20);
    return p;
  }
  // The byte of the far end's stream at seq (the stream the tests send).
  static uint8_t ByteAt(uint32_t seq) { return static_cast<uint8_t>(seq * 2654435761u >> 24); }
  // Bytes [seq, seq + n) of that stream, and as a segment.
  static std::vector<uint8_t> Stream(uint32_t seq, size_t n) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = ByteAt(seq + static_cast<uint32_t>(i));
    return d;
  }
  std::vector<uint8_t> Data(uint32_t seq, size_t n, uint8_t flags = kAck) const {
    return Packet(seq, flags, Stream(seq, n));
  }

  // The next segment the stack sends that matches, waiting up to 2 s.
  std::optional<TcpSummary> Next(std::function<bool(const TcpSummary&)> match) {
    std::unique_lock lk(mu_);
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      while (!out_.empty()) {
        auto t = TcpOf(out_.front());
        out_.pop_front();
        if (t && match(*t)) return t;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout && out_.empty()) return std::nullopt;
    }
  }
  // The SACK blocks of the last segment the stack sent once what it holds
  // back left (see HoldAck), forgetting the rest.
  std::vector<SeqRange> LastBlocks() {
    std::this_thread::sleep_for(30ms);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 2s, [&] { return !out_.empty(); });
    std::vector<SeqRange> blocks;
    if (!out_.empty()) {
      const auto& p = out_.back();
      const size_t tcp = (p[20 + 12] >> 4) * 4u;
      blocks = ReadTcpOptions(std::span(p).subspan(40, tcp - 20)).blocks;
    }
    out_.clear();
    return blocks;
  }

  // Reads exactly n bytes from the connection.
  std::vector<uint8_t> ReadN(size_t n) {
    std::vector<uint8_t> got(n);
    size_t at = 0;
    while (at < n) {
      auto r = conn->Read(std::span(got).subspan(at));
      if (!r || *r == 0) break;
      at += *r;
    }
    got.resize(at);
    return got;
  }

  // What the connection holds beyond its hole: its held segments' count,
  // and whether the index agrees with lwIP's queue (same segments, same
  // ranges, same totals).
  size_t HeldChecked() {
    CoreLock core;
    const HeldSegments* h = HeldOf(pcb);
    if (pcb->ooseq == nullptr) {
      EXPECT_EQ(h, nullptr) << "an index for an empty queue";
      return 0;
    }
    if (h == nullptr) {
      ADD_FAILURE() << "a queue with no index";
      return 0;
    }
    size_t n = 0, bytes = 0;
    std::map<uint32_t, uint32_t, SeqOrder> ranges;
    std::optional<std::pair<uint32_t, uint32_t>> run;
    auto it = h->segs.begin();
    for (const tcp_seg* q = pcb->ooseq; q != nullptr; q = q->next, ++it, n++) {
      if (it == h->segs.end() || it->second.seg != q || it->first != q->tcphdr->seqno) {
        ADD_FAILURE() << "the index and the queue differ at segment " << n;
        return n;
      }
      bytes += it->second.bytes;
      const uint32_t left = q->tcphdr->seqno, right = left + TCP_TCPLEN(q);
      if (run && run->second == left) {
        run->second = right;
      } else {
        if (run) ranges.insert(*run);
        run = {left, right};
      }
    }
    if (run) ranges.insert(*run);
    EXPECT_TRUE(it == h->segs.end()) << "the index holds more than the queue";
    EXPECT_EQ(bytes, h->bytes);
    EXPECT_TRUE(ranges == h->ranges) << "the ranges held are not what the queue covers";
    return n;
  }

  // Thread CPU time, in nanoseconds.
  static int64_t CpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  // Sets the connection's receive window (and what it announced) to w.
  void Window(uint32_t w) {
    CoreLock core;
    conn->StateForTesting()->rcv.buf = w;
    pcb->rcv_wnd = pcb->rcv_ann_wnd = w;
    pcb->rcv_ann_right_edge = pcb->rcv_nxt + w;
  }
  // The most segments the connection holds beyond its hole now.
  size_t Cap() {
    CoreLock core;
    return zorvan_ooseq_pbufs_limit(pcb);
  }

  static constexpr uint32_t kIrs = 0xfffff000;  // the far end's first sequence number: it wraps soon
  std::unique_ptr<Netstack> stack;
  std::unique_ptr<Conn> conn;
  tcp_pcb* pcb = nullptr;
  uint32_t next = 0;  // the far end's next sequence number

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
  uint16_t local_port_ = 0;
  uint32_t ack_ = 0;
};

// However a flood beyond a hole arrives, a connection holds the segments
// nearest the hole, up to its cap, and the byte that fills the hole brings
// all of them to the reader, byte-exact.
TEST_F(FakePeer, HoldsTheNearestSegmentsUpToItsCap) {
  enum Order { kRising, kFalling, kShuffled };
  for (Order order : {kRising, kFalling, kShuffled}) {
    SCOPED_TRACE(order);
    const size_t flood = Cap() + Cap() / 2;
    std::vector<uint32_t> seqs(flood);
    std::iota(seqs.begin(), seqs.end(), next + 1);
    if (order == kFalling) std::reverse(seqs.begin(), seqs.end());
    if (order == kShuffled) std::shuffle(seqs.begin(), seqs.end(), std::mt19937(7));
    for (uint32_t s : seqs) stack->Input(Data(s, 1));
    // The window, and with it the cap, may have grown meanwhile.
    const size_t cap = Cap();
    ASSERT_LT(cap, flood);
    EXPECT_EQ(HeldChecked(), cap);
    {
      CoreLock core;
      const HeldSegments* h = HeldOf(pcb);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->segs.begin()->first, next + 1);
      EXPECT_EQ(std::prev(h->segs.end())->first, next + cap) << "a nearer segment was pruned before a further one";
    }
    stack->Input(Data(next, 1));
    EXPECT_EQ(HeldChecked(), 0u);
    EXPECT_EQ(ReadN(cap + 1), Stream(next, cap + 1));
    next += static_cast<uint32_t>(cap + 1);
  }
}

// Segments that overlap, repeat, cover and cut into what is held, in any
// order: the index follows every change lwIP makes to its queue, and the
// reader gets the stream byte-exact once the holes are filled.
TEST_F(FakePeer, TheIndexFollowsTheQueueThroughOverlaps) {
  std::mt19937 rng(1);
  for (int round = 0; round < 20; round++) {
    for (int i = 0; i < 60; i++) {
      const uint32_t at = next + 1 + rng() % 3000;
      stack->Input(Data(at, 1 + rng() % 200));
      HeldChecked();
      if (HasFailure()) return;
    }
    // Part of the way in order, which delivers what it reaches and drops
    // what it covers.
    const uint32_t part = 1 + rng() % 1500;
    stack->Input(Data(next, part));
    HeldChecked();
    const uint32_t end = [&] {
      CoreLock core;
      return pcb->rcv_nxt;
    }();
    ASSERT_EQ(ReadN(end - next), Stream(next, end - next));
    next = end;
  }
  // A FIN held beyond the hole drops whatever was held beyond it; the rest
  // in order brings everything up to it.
  stack->Input(Data(next + 4100, 100));
  stack->Input(Data(next + 4300, 100));
  stack->Input(Data(next + 4050, 10, kAck | kFin));
  HeldChecked();
  {
    CoreLock core;
    const HeldSegments* h = HeldOf(pcb);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::prev(h->ranges.end())->second, next + 4061) << "held beyond the FIN";
  }
  stack->Input(Data(next, 4050));
  EXPECT_EQ(HeldChecked(), 0u);
  EXPECT_EQ(ReadN(4061), Stream(next, 4060));
}

// The acknowledgements name what is held as it changes, and a range pruned
// leaves them at once.
TEST_F(FakePeer, AcknowledgementsNameWhatIsHeldAndNotWhatWasPruned) {
  const SeqRange a{next + 100, next + 200}, b{next + 300, next + 400}, c{next + 500, next + 600};
  for (const auto& r : {a, b, c}) {
    // Two segments per range, the second first.
    stack->Input(Data(r.left + 50, 50));
    stack->Input(Data(r.left, 50));
  }
  // The range that just grew first, then those reported before.
  EXPECT_EQ(LastBlocks(), (std::vector<SeqRange>{c, b, a}));
  {
    CoreLock core;
    EXPECT_EQ(PruneHeld(pcb, 1), 50u) << "not the furthest segment alone";
    EXPECT_EQ(PruneHeld(pcb, 50), 50u);
  }
  // Anything that makes the stack acknowledge: a segment it holds already.
  stack->Input(Data(a.left, 10));
  EXPECT_EQ(LastBlocks(), (std::vector<SeqRange>{a, b}));
  // Filling the hole up to b leaves b alone.
  stack->Input(Data(next, 100));
  stack->Input(Data(next + 200, 90));
  EXPECT_EQ(LastBlocks(), (std::vector<SeqRange>{b}));
  EXPECT_EQ(HeldChecked(), 2u);
}

// A segment held beyond a hole that runs past the window keeps only what the
// window takes, as one taken in order does: filling the hole brings the
// reader everything up to the edge, and nothing is left over that the window
// no longer has room for.
TEST_F(FakePeer, AHeldSegmentEndsAtTheWindowsEdge) {
  Window(2000);
  stack->Input(Data(next + 1000, 1100));  // 100 bytes past the edge
  EXPECT_EQ(HeldChecked(), 1u);
  stack->Input(Data(next, 1000));
  EXPECT_EQ(ReadN(2000), Stream(next, 2000));
  EXPECT_EQ(HeldChecked(), 0u);
}

// Placing a segment costs the same however many are held: the last of a
// long rising flood beyond a hole (each placed behind all the others) cost
// about what the first did. Walking the queue from its head, the last cost
// many times the first. (Each cost is the least of several runs of
// segments, which leaves out what other work on the machine added.)
TEST_F(FakePeer, PlacingASegmentDoesNotWalkWhatIsHeld) {
  constexpr uint32_t kFlood = 24000, kRun = 200, kRuns = 10;
  Window(8 << 20);
  ASSERT_GE(Cap(), kFlood);
  std::vector<std::vector<uint8_t>> segs;
  for (uint32_t i = 0; i < kFlood; i++) segs.push_back(Data(next + 1 + i, 1));
  uint32_t sent = 0;
  auto cost = [&] {
    int64_t least = INT64_MAX;
    for (uint32_t r = 0; r < kRuns; r++) {
      const int64_t t0 = CpuNs();
      for (uint32_t i = 0; i < kRun; i++) stack->Input(segs[sent++]);
      least = std::min(least, CpuNs() - t0);
    }
    return least;
  };
  const int64_t first = cost();
  while (sent < kFlood - kRun * kRuns) stack->Input(segs[sent++]);
  const int64_t last = cost();
  EXPECT_EQ(HeldChecked(), kFlood);
  EXPECT_LT(last, 10 * first) << "first " << first / 1000 << " us, last " << last / 1000 << " us";
}

// Filling the hole in front of a long flood hands it over in one pass: it
// costs less than the flood's arrival did. Appending each held segment to
// the chain by walking it costs tens of times more.
TEST_F(FakePeer, FillingTheHoleBehindAFloodTakesOnePass) {
  constexpr uint32_t kFlood = 24000;
  Window(8 << 20);
  std::vector<std::vector<uint8_t>> segs;
  for (uint32_t i = 0; i < kFlood; i++) segs.push_back(Data(next + 1 + i, 1));
  const int64_t t0 = CpuNs();
  for (const auto& s : segs) stack->Input(s);
  const int64_t flood = CpuNs() - t0;
  ASSERT_EQ(HeldChecked(), kFlood);
  const int64_t t1 = CpuNs();
  stack->Input(Data(next, 1));
  const int64_t fill = CpuNs() - t1;
  EXPECT_LT(fill, flood) << "the flood " << flood / 1000 << " us, the fill " << fill / 1000 << " us";
  EXPECT_EQ(ReadN(kFlood + 1), Stream(next, kFlood + 1));
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
