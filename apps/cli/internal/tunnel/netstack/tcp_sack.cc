// The TCP option bytes the stack reads and writes (window scale, SACK-permitted,
// SACK blocks), and the sender's scoreboard of what the far end holds.
#include "tunnel/netstack/tcp_sack.h"

#include <algorithm>

#include "tunnel/netstack/bytes.h"

namespace zorvan::tunnel::netstack {

namespace {

// Sequence numbers wrap: compare by distance.
bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
bool SeqLeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
// Works across the wrap: for 0xfffff000 and 0x100 the difference is negative as a signed number,
// so 0x100 is the later one and is returned.
uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqLt(a, b) ? b : a; }

// The ones' complement sum of data, as 16-bit big-endian words, added to acc.
uint32_t SumWords(const uint8_t* data, size_t n, uint32_t acc) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += (uint32_t{data[i]} << 8) | data[i + 1];
  // An odd last byte is the high half of a word whose low half is zero.
  if (n & 1) acc += uint32_t{data[n - 1]} << 8;
  return acc;
}

// Folding can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the result is
// 0xfffe.
uint16_t Fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

}  // namespace

TcpOptions ReadTcpOptions(std::span<const uint8_t> o) {
  TcpOptions out;
  for (size_t i = 0; i < o.size() && o[i] != 0;) {
    if (o[i] == 1) {
      i++;
      continue;
    }
    // A length counts its own two bytes, so one below 2 is malformed, and 0 would keep the loop in
    // place for good. Reading stops here, but what came before is kept.
    if (i + 1 >= o.size() || o[i + 1] < 2 || i + o[i + 1] > o.size()) break;
    const size_t len = o[i + 1];
    // The offset is at least 2, which leaves 0 free to mean that there is no such option.
    if (o[i] == 3 && len == 3) out.scale_at = i + 2;
    if (o[i] == 4 && len == 2) out.permitted = true;
    if (o[i] == 5 && len > 2 && (len - 2) % 8 == 0) {
      for (size_t b = i + 2; b + 8 <= i + len; b += 8) out.blocks.push_back({Load32(&o[b]), Load32(&o[b + 4])});
    }
    i += len;
  }
  return out;
}

std::vector<uint8_t> SackOption(std::span<const SeqRange> ranges) {
  const size_t n = std::min(ranges.size(), kMaxSackBlocks);
  if (n == 0) return {};
  // Two one-byte no-ops come first because the option itself is 2 + 8n bytes: for two blocks, 2 +
  // 18 = 20, a multiple of 4.
  std::vector<uint8_t> o = {1, 1, 5, static_cast<uint8_t>(2 + 8 * n)};
  for (size_t i = 0; i < n; i++) {
    for (uint32_t v : {ranges[i].left, ranges[i].right}) {
      for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  return o;
}

void SetTcpChecksum(std::vector<uint8_t>& ip, size_t tcp_at) {
  const size_t tcp_len = ip.size() - tcp_at;
  uint32_t acc = 0;
  if ((ip[0] >> 4) == 4) {
    acc = SumWords(ip.data() + 12, 8, acc);
  } else {
    acc = SumWords(ip.data() + 8, 32, acc);
    acc += static_cast<uint32_t>(tcp_len >> 16);
  }
  acc += 6;  // TCP
  acc += static_cast<uint32_t>(tcp_len & 0xffff);
  // The field lies within the bytes summed below, so an old checksum left in it would spoil the
  // new one.
  ip[tcp_at + 16] = 0;
  ip[tcp_at + 17] = 0;
  Store16(&ip[tcp_at + 16], Fold(SumWords(ip.data() + tcp_at, tcp_len, acc)));
}

bool AppendTcpOptions(std::vector<uint8_t>& ip, size_t tcp_at, std::span<const uint8_t> options) {
  if (options.size() % 4 != 0 || tcp_at + 20 > ip.size()) return false;
  const size_t hdr = (ip[tcp_at + 12] >> 4) * 4u;
  const size_t grown = hdr + options.size();
  // The header length is a 4-bit count of 32-bit words, so 15 * 4 = 60 bytes is the most it can
  // express. Every check precedes the first write, which is what leaves a refused packet
  // unchanged.
  if (grown > 60 || tcp_at + hdr > ip.size() || ip.size() + options.size() > 0xffff) return false;
  // The new options go after those already present and push the payload back. They must not point
  // into ip itself, which the insertion moves.
  ip.insert(ip.begin() + static_cast<std::ptrdiff_t>(tcp_at + hdr), options.begin(), options.end());
  ip[tcp_at + 12] = static_cast<uint8_t>((grown / 4) << 4 | (ip[tcp_at + 12] & 0x0f));
  if ((ip[0] >> 4) == 4) {
    Store16(&ip[2], static_cast<uint32_t>(ip.size()));
    ip[10] = 0;
    ip[11] = 0;
    Store16(&ip[10], Fold(SumWords(ip.data(), tcp_at, 0)));
  } else {
    // IPv6 counts only what follows its fixed 40-byte header, and it has no header checksum to
    // mend.
    Store16(&ip[4], static_cast<uint32_t>(ip.size() - 40));
  }
  // This comes last, since the sum covers the new options, the header length and the segment's
  // length.
  SetTcpChecksum(ip, tcp_at);
  return true;
}

void SackBoard::Add(SeqRange r, uint32_t una, uint32_t nxt) {
  Prune(una);
  // Only what was sent and is not yet acknowledged can be held beyond the
  // acknowledgement; a block below it reports a duplicate (RFC 2883).
  if (!SeqLt(r.left, r.right) || !SeqLt(una, r.right) || !SeqLeq(r.right, nxt)) return;
  // With una at 1000, a block of 500 to 2000 is kept as 1000 to 2000.
  r.left = SeqMax(r.left, una);
  auto at = std::find_if(ranges_.begin(), ranges_.end(), [&](const SeqRange& x) { return SeqLt(r.left, x.left); });
  // Insertion may move the storage, so the iterator is taken anew. The list may overlap until the
  // merging below is done.
  at = ranges_.insert(at, r);
  // Merge with the ranges it touches on either side.
  if (at != ranges_.begin() && SeqLeq(r.left, std::prev(at)->right)) {
    --at;
    at->right = SeqMax(at->right, std::next(at)->right);
    ranges_.erase(std::next(at));
  }
  // One block can bridge several ranges, so this goes on until a gap is found.
  while (std::next(at) != ranges_.end() && SeqLeq(std::next(at)->left, at->right)) {
    at->right = SeqMax(at->right, std::next(at)->right);
    ranges_.erase(std::next(at));
  }
  // An Add leaves at most one range more than before, so dropping one is enough. The highest goes,
  // which keeps the ranges nearest the acknowledgement.
  if (ranges_.size() > kMaxRanges) ranges_.pop_back();
}

void SackBoard::Prune(uint32_t una) {
  while (!ranges_.empty() && SeqLeq(ranges_.front().right, una)) ranges_.erase(ranges_.begin());
  if (!ranges_.empty()) ranges_.front().left = SeqMax(ranges_.front().left, una);
}

// Touching ranges are always merged, so a stretch that was reported whole lies inside a single
// range and no joining is needed here.
bool SackBoard::Covers(uint32_t left, uint32_t right) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const SeqRange& x) { return SeqLeq(x.left, left) && SeqLeq(right, x.right); });
}

uint32_t SackBoard::BytesFrom(uint32_t seq) const {
  uint32_t n = 0;
  for (const auto& x : ranges_) {
    if (SeqLt(seq, x.right)) n += x.right - SeqMax(x.left, seq);
  }
  return n;
}

std::optional<uint32_t> SackBoard::Highest() const {
  if (ranges_.empty()) return std::nullopt;
  return ranges_.back().right;
}

}  // namespace zorvan::tunnel::netstack
