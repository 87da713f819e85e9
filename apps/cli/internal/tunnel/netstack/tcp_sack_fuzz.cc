// Fuzzes what the stack reads from the far end's TCP options: the SACK
// parser and the sender's record of the ranges, whose invariants are checked
// after every input, and the options written back from that record.
// Input: 4 bytes of the first unacknowledged sequence number, 4 of the span
// sent beyond it, then the option bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunnel/netstack/bytes.h"
#include "tunnel/netstack/tcp_sack.h"

using namespace zorvan::tunnel::netstack;

namespace {

bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// Sorted, disjoint, not touching, and within (una, nxt].
void Check(const SackBoard& b, uint32_t una, uint32_t nxt) {
  const auto& r = b.ranges();
  for (size_t i = 0; i < r.size(); i++) {
    if (!SeqLeq(una, r[i].left) || !SeqLt(r[i].left, r[i].right) || !SeqLeq(r[i].right, nxt)) abort();
    if (i > 0 && !SeqLt(r[i - 1].right, r[i].left)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t una = Load32(data);
  const uint32_t nxt = una + (Load32(data + 4) & 0x3fffffff);
  const auto options = ReadTcpOptions({data + 8, size - 8});
  SackBoard board;
  for (const auto& block : options.blocks) {
    board.Add(block, una, nxt);
    Check(board, una, nxt);
  }
  const uint32_t later = una + (nxt - una) / 2;
  board.Prune(later);
  Check(board, later, nxt);

  // Written back into a pure acknowledgement, the blocks read the same.
  std::vector<uint8_t> ack = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                              0x9c, 0x40, 0, 22, 0, 0, 0, 1, 0, 0, 0, 2, 0x50, 0x10, 0xff, 0xff, 0, 0, 0, 0};
  const auto option = SackOption(board.ranges());
  if (!AppendTcpOptions(ack, 20, option)) abort();
  const auto back = ReadTcpOptions({ack.data() + 40, ack.size() - 40});
  const size_t n = std::min(board.ranges().size(), kMaxSackBlocks);
  if (back.blocks.size() != n) abort();
  for (size_t i = 0; i < n; i++) {
    if (!(back.blocks[i] == board.ranges()[i])) abort();
  }
  return 0;
}
