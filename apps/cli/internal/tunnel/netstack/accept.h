// What the stack takes from the far end. The machine at the other end of a
// tunnel is someone else's, and every packet from it is hostile input: before
// lwIP sees a packet it passes two tests here, and what fails either is
// dropped and counted.
//
// Screen looks at the packet alone: its IP header and lengths, that it is for
// our address, its checksums, and what it carries. Only TCP and ICMP or
// ICMPv6 echo requests pass; fragments, IPv6 extension headers, router
// advertisements, multicast listener messages, UDP and everything else never
// reach lwIP. A TCP segment's header length and option lengths must hold
// together (lwIP's option reader trusts them).
//
// Judge looks at a segment against its connection: the window test (a
// segment must overlap the receive window; a zero window takes only what
// starts at its edge, so that a probe's acknowledgement still counts), the
// reset and SYN rules against blind injection, and the acknowledgement's
// range (no more than was sent, no older than the largest window the far
// end announced behind what it acknowledged). A segment that fails is
// dropped whole, its acknowledgement and window included, and the stack's
// own bookkeeping (windows, selective acknowledgements, recovery, pacing)
// never sees it. Unless it is a reset, it is answered with an
// acknowledgement, as a peer's keepalives and its resends of what we
// acknowledged already (our acknowledgement lost) rely on; those answers
// are limited to one per connection per AnswerLimit::kInterval.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tunnel/netstack/segment.h"

namespace zorvan::tunnel::netstack {

// Why a packet from the far end was dropped.
enum class Drop : uint8_t {
  kMalformed,     // the IP header or its lengths do not hold together
  kNotOurs,       // addressed to another address than the interface's
  kChecksum,      // an IP, TCP or ICMP checksum is wrong
  kFragment,      // an IPv4 or IPv6 fragment
  kExtension,     // an IPv6 extension header
  kRouterAdvert,  // an ICMPv6 router advertisement
  kMld,           // an ICMPv6 multicast listener message
  kUdp,
  kIcmp,          // ICMP or ICMPv6 other than an echo request
  kProtocol,      // any other protocol
  kTcpHeader,     // a TCP header length out of bounds
  kTcpOptions,    // a TCP option whose length is wrong or runs past the header
  kWindow,        // outside the receive window
  kReset,         // a reset in the window but not at its left edge
  kSyn,           // a SYN on an established connection
  kNoAck,         // no ACK flag on an established connection
  kAckRange,      // acknowledges what was never sent, or far behind what was
  kCount
};
inline constexpr size_t kDropKinds = static_cast<size_t>(Drop::kCount);

// A packet that passed Screen: a TCP segment (parsed) or an echo request.
struct Screened {
  std::optional<Drop> drop;
  std::optional<Segment> tcp;
};
// `local` is the interface's address, 4 or 16 bytes in network order.
Screened Screen(std::span<const uint8_t> ip, std::span<const uint8_t> local);

// What Judge reads of the connection a segment is for, in sequence space.
struct ConnView {
  // After the far end's FIN, nothing more of its sequence space is
  // acceptable: only acknowledgements at rcv_nxt.
  enum class State { kSynSent, kSynchronized, kFinReceived } state = State::kSynchronized;
  uint32_t rcv_nxt = 0;
  uint32_t rcv_edge = 0;  // just past the furthest byte the window takes
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t max_snd_wnd = 0;  // the largest window the far end announced
};

struct Verdict {
  std::optional<Drop> drop;  // none: the stack takes the segment
  enum class Reply {
    kNone,
    kAck,    // our acknowledgement goes back (limited: see AnswerLimit)
    kReset,  // lwIP answers it with a reset, and takes nothing of it
  } reply = Reply::kNone;
};
Verdict Judge(const Segment& seg, const ConnView& c);

// The answers to unacceptable segments of one connection: at most one per
// interval, so a flood of them is not answered in kind.
class AnswerLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{10};
  // Whether an answer may go now; if so, it counts as sent.
  bool Allow(Clock::time_point now) {
    if (any_ && now - last_ < kInterval) return false;
    any_ = true;
    last_ = now;
    return true;
  }

 private:
  bool any_ = false;
  Clock::time_point last_;
};

}  // namespace zorvan::tunnel::netstack
