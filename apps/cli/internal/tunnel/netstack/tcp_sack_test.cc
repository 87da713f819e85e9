// The TCP option reader and writer, and the scoreboard, on hand-made options.
#include "tunnel/netstack/tcp_sack.h"

#include <gtest/gtest.h>

namespace zorvan::tunnel::netstack {
namespace {

// Feeds the blocks to a fresh scoreboard in order and returns a copy of what it then holds. Each
// block brings its own una and nxt, so a case can place its window anywhere, even across the wrap.
std::vector<SeqRange> After(std::initializer_list<std::pair<SeqRange, std::pair<uint32_t, uint32_t>>> adds) {
  SackBoard b;
  for (const auto& [r, window] : adds) b.Add(r, window.first, window.second);
  return b.ranges();
}

// The ranges are worked out while the table is built, and the loop at the end only compares them,
// naming the case that differs.
TEST(SackBoard, KeepsReportedRangesSortedAndMerged) {
  const std::pair<uint32_t, uint32_t> w{1000, 9000};  // una, nxt
  struct Case {
    const char* name;
    std::vector<SeqRange> got;
    std::vector<SeqRange> want;
  } cases[] = {
      {"one", After({{{2000, 3000}, w}}), {{2000, 3000}}},
      {"out of order", After({{{5000, 6000}, w}, {{2000, 3000}, w}}), {{2000, 3000}, {5000, 6000}}},
      {"touching", After({{{2000, 3000}, w}, {{3000, 4000}, w}}), {{2000, 4000}}},
      {"bridging", After({{{2000, 3000}, w}, {{5000, 6000}, w}, {{2500, 5500}, w}}), {{2000, 6000}}},
      {"repeated", After({{{2000, 3000}, w}, {{2000, 3000}, w}}), {{2000, 3000}}},
      // Below the acknowledgement (a duplicate report), beyond what was sent,
      // or empty: ignored.
      {"below una", After({{{500, 1000}, w}}), {}},
      {"beyond nxt", After({{{8000, 9500}, w}}), {}},
      {"empty", After({{{3000, 3000}, w}}), {}},
      {"reversed", After({{{4000, 3000}, w}}), {}},
      {"straddling una", After({{{500, 2000}, w}}), {{1000, 2000}}},
      // Sequence numbers wrap.
      {"wrapped", After({{{0xfffff000u, 0x100}, {0xffffe000u, 0x1000}}, {{0x200, 0x300}, {0xffffe000u, 0x1000}}}),
       {{0xfffff000u, 0x100}, {0x200, 0x300}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SackBoard, AnswersForTheSender) {
  SackBoard b;
  b.Add({2000, 3000}, 1000, 9000);
  b.Add({5000, 6000}, 1000, 9000);
  EXPECT_TRUE(b.Covers(2000, 3000));
  EXPECT_TRUE(b.Covers(2500, 2600));
  // The range held ends at 3000, so the second half of this stretch is missing; a partial overlap
  // does not count.
  EXPECT_FALSE(b.Covers(2500, 3500));
  EXPECT_FALSE(b.Covers(1000, 2000));
  // Both ranges lie above 1000 and count in full, 1000 bytes each.
  EXPECT_EQ(b.BytesFrom(1000), 2000u);
  // From 2500 the first range gives its last 500 bytes and the second all 1000.
  EXPECT_EQ(b.BytesFrom(2500), 1500u);
  // The right edge is exclusive, so nothing is held at 6000 itself.
  EXPECT_EQ(b.BytesFrom(6000), 0u);
  EXPECT_EQ(b.Highest(), 6000u);
  // The acknowledgement moves past the first range and into the second.
  b.Prune(5500);
  EXPECT_EQ(b.ranges(), (std::vector<SeqRange>{{5500, 6000}}));
  // An acknowledgement that reaches a range's right edge covers all of it, so the range is dropped
  // rather than left empty.
  b.Prune(6000);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.Highest(), std::nullopt);
}

TEST(SackBoard, StaysBounded) {
  SackBoard b;
  // Blocks of 10 bytes with gaps of 10 between them never touch, so none merge and only the limit
  // can hold the count down. The last ends at 20990, well below nxt, so none is refused for its
  // place.
  for (uint32_t i = 0; i < 1000; i++) b.Add({1000 + 20 * i, 1010 + 20 * i}, 1000, 1'000'000);
  EXPECT_LE(b.ranges().size(), 64u);
  // The first block survives because the limit discards from the high end.
  EXPECT_EQ(b.ranges().front(), (SeqRange{1000, 1010}));
}

// The malformed cases expect what was read before the fault, which here is nothing: after a zero
// length or an end of options, the SACK-permitted bytes that follow must not be seen.
TEST(TcpOptions, ReadsWhatTheFarEndSays) {
  struct Case {
    const char* name;
    std::vector<uint8_t> options;
    bool permitted;
    std::vector<SeqRange> blocks;
  } cases[] = {
      {"permitted, as in a SYN", {2, 4, 5, 0xb4, 1, 1, 4, 2}, true, {}},
      {"two blocks", {1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 9}, false, {{1, 2}, {5, 9}}},
      {"after a timestamp", {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 1, 1, 5, 10, 0, 0, 1, 0, 0, 0, 2, 0}, false,
       {{256, 512}}},
      {"length not a whole block", {5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, false, {}},
      {"length past the end", {5, 18, 0, 0, 0, 1, 0, 0, 0, 2}, false, {}},
      {"zero length", {5, 0, 4, 2}, false, {}},
      {"end of options first", {0, 4, 2}, false, {}},
      {"truncated kind", {1, 1, 5}, false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    const auto got = ReadTcpOptions(c.options);
    EXPECT_EQ(got.permitted, c.permitted) << c.name;
    EXPECT_EQ(got.blocks, c.blocks) << c.name;
  }
}

TEST(TcpOptions, WritesAtMostFourBlocks) {
  EXPECT_TRUE(SackOption({}).empty());
  // One range more than an option can hold, to show that the last is left out.
  const std::vector<SeqRange> five = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  const auto o = SackOption(five);
  // Two bytes of padding, two of kind and length, and four blocks of 8: 4 + 32 = 36.
  ASSERT_EQ(o.size(), 36u);
  EXPECT_EQ(o[2], 5);
  // The length leaves out the padding: 2 + 4 * 8 = 34.
  EXPECT_EQ(o[3], 34);
  const auto back = ReadTcpOptions(o);
  EXPECT_EQ(back.blocks, std::vector<SeqRange>(five.begin(), five.begin() + 4));
}

// A pure IPv4 acknowledgement, 10.0.0.2:40000 -> 10.0.0.1:22, checksums set.
std::vector<uint8_t> Ack4() {
  std::vector<uint8_t> p = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                            0x9c, 0x40, 0, 22, 0, 0, 0, 1, 0, 0, 0, 2, 0x50, 0x10, 0xff, 0xff, 0, 0, 0, 0};
  return p;
}

// The ones' complement sum over the pseudo-header and the segment: 0xffff
// when the checksum is right.
uint16_t Verify4(const std::vector<uint8_t>& p) {
  // The stored checksum is summed along with the rest, so a right one fills the total up to all
  // ones. The sum is written out here rather than shared with the code under test, so a mistake
  // there cannot hide itself.
  uint32_t acc = 0;
  auto add = [&](const uint8_t* d, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += (d[i] << 8) | d[i + 1];
    if (n & 1) acc += d[n - 1] << 8;
  };
  add(&p[12], 8);
  // The protocol number and the TCP length complete the pseudo-header; 20 is the size of the IPv4
  // header, taken to have no options.
  acc += 6 + (p.size() - 20);
  add(&p[20], p.size() - 20);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// The same check over the 20 bytes of the IPv4 header alone, its own checksum field included.
uint16_t VerifyIpHeader(const std::vector<uint8_t>& p) {
  uint32_t acc = 0;
  for (size_t i = 0; i < 20; i += 2) acc += (p[i] << 8) | p[i + 1];
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

TEST(TcpOptions, AppendMendsLengthsAndChecksums) {
  auto p = Ack4();
  // This sets the TCP checksum only; the one in the IP header is written by the append below.
  SetTcpChecksum(p, 20);
  EXPECT_EQ(Verify4(p), 0xffff);
  // Two blocks make 4 + 16 = 20 bytes, so the packet grows from 40 to 60 and the TCP header from 5
  // words to 10.
  const auto o = SackOption(std::vector<SeqRange>{{100, 200}, {300, 400}});
  ASSERT_TRUE(AppendTcpOptions(p, 20, o));
  EXPECT_EQ(p.size(), 40 + o.size());
  EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>(p.size()));
  EXPECT_EQ(p[32] >> 4, static_cast<int>((20 + o.size()) / 4));
  EXPECT_EQ(VerifyIpHeader(p), 0xffff);
  EXPECT_EQ(Verify4(p), 0xffff);
  // The packet had no options before, so the new ones start right after the two 20-byte headers.
  EXPECT_EQ(ReadTcpOptions({p.data() + 40, o.size()}).blocks, (std::vector<SeqRange>{{100, 200}, {300, 400}}));
}

TEST(TcpOptions, AppendRefusesWhatDoesNotFit) {
  auto p = Ack4();
  // A copy to compare with at the end, since a refusal must not leave the packet half changed.
  const auto before = p;
  // Three bytes would end the header off a 32-bit boundary, which its length field cannot express.
  const std::vector<uint8_t> odd = {1, 1, 1};
  EXPECT_FALSE(AppendTcpOptions(p, 20, odd));
  const std::vector<uint8_t> big(44, 1);  // a 64-byte header
  EXPECT_FALSE(AppendTcpOptions(p, 20, big));
  EXPECT_EQ(p, before);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
