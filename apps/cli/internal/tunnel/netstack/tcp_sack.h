// Selective acknowledgements (RFC 2018) for the tunnel's TCP stack, which
// has none of its own: the option bytes (and the reading of the other options
// the stack rewrites), a sender's record of what the far end holds, and the
// rewriting of outbound segments that carry the options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvan::tunnel::netstack {

// A range of sequence space, [left, right).
struct SeqRange {
  uint32_t left = 0;
  uint32_t right = 0;
  bool operator==(const SeqRange&) const = default;
};

// What the stack reads from the options of a TCP header.
struct TcpOptions {
  size_t scale_at = 0;           // where a window scale option's shift is, or 0 without one
  bool permitted = false;        // a SYN's SACK-permitted option
  std::vector<SeqRange> blocks;  // the blocks of a SACK option, as sent
};
TcpOptions ReadTcpOptions(std::span<const uint8_t> options);

// The SACK-permitted option, padded to a 32-bit boundary.
inline constexpr uint8_t kSackPermittedOption[4] = {1, 1, 4, 2};
// At most this many blocks fit beside no other option.
inline constexpr size_t kMaxSackBlocks = 4;
// A SACK option for the first kMaxSackBlocks ranges, padded to a 32-bit
// boundary; empty for none.
std::vector<uint8_t> SackOption(std::span<const SeqRange> ranges);

// Appends options (a multiple of 4 bytes) to the TCP header of the IPv4 or
// IPv6 packet `ip`, whose TCP header starts at tcp_at, and mends the lengths
// and checksums. False, with the packet unchanged, when they do not fit.
bool AppendTcpOptions(std::vector<uint8_t>& ip, size_t tcp_at, std::span<const uint8_t> options);

// Sets the TCP checksum of an IPv4 or IPv6 packet whose TCP header starts
// at tcp_at.
void SetTcpChecksum(std::vector<uint8_t>& ip, size_t tcp_at);

// A sender's scoreboard: the ranges above the cumulative acknowledgement that
// the far end reported holding. Ranges are kept sorted and disjoint; all of
// them lie within one window, so sequence comparisons are safe.
class SackBoard {
 public:
  // Records a reported block; una and nxt bound what may be reported
  // (a block outside them is stale or forged and is ignored).
  void Add(SeqRange r, uint32_t una, uint32_t nxt);
  // Forgets what the cumulative acknowledgement una now covers.
  void Prune(uint32_t una);
  void Clear() { ranges_.clear(); }
  bool empty() const { return ranges_.empty(); }
  // Whether [left, right) was reported whole.
  bool Covers(uint32_t left, uint32_t right) const;
  // How many reported bytes lie at or above seq.
  uint32_t BytesFrom(uint32_t seq) const;
  // Just past the highest reported byte.
  std::optional<uint32_t> Highest() const;
  const std::vector<SeqRange>& ranges() const { return ranges_; }

 private:
  static constexpr size_t kMaxRanges = 64;
  std::vector<SeqRange> ranges_;
};

}  // namespace zorvan::tunnel::netstack
