// Protocol constants of the WireGuard engine: message types and sizes, the
// handshake's construction and labels, and the timing rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorvan::tunnel::wg {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kCookieNonceSize = 24;
inline constexpr size_t kTimestampSize = 12;

enum MessageType : uint8_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

// type(1) reserved(3) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1 mac2
inline constexpr size_t kInitiationSize = 148;
// type(1) reserved(3) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1 mac2
inline constexpr size_t kResponseSize = 92;
// type(1) reserved(3) receiver(4) nonce(24) cookie(16+16)
inline constexpr size_t kCookieReplySize = 64;
// type(1) reserved(3) receiver(4) counter(8), then the sealed payload
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;
inline constexpr size_t kPaddingMultiple = 16;
// The largest datagram the engine reads or writes.
inline constexpr size_t kMaxDatagramSize = 65535;
inline constexpr size_t kMaxPacketSize = kMaxDatagramSize - kTransportMinSize;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);

// Timing rules. The defaults are the protocol's; builds with test hooks can
// shorten them (see SetTimingsForTesting in device.h).
struct Timings {
  Clock::duration rekey_after_time = 120s;
  Clock::duration reject_after_time = 180s;
  Clock::duration rekey_attempt_time = 90s;
  Clock::duration rekey_timeout = 5s;
  Clock::duration keepalive_timeout = 10s;
  Clock::duration cookie_refresh_time = 120s;
  Clock::duration rekey_timeout_jitter_max = 333ms;
  uint64_t rekey_after_messages = kRekeyAfterMessages;
  uint64_t reject_after_messages = kRejectAfterMessages;
};

// The timings in force (the defaults unless a test changed them).
const Timings& CurrentTimings();

// A responder stops answering handshakes without a valid mac2 once it sees
// more than this many handshake messages per second; it stays in that state
// for one second after the rate falls.
inline constexpr int kUnderLoadHandshakesPerSecond = 64;
inline constexpr auto kUnderLoadAfter = 1s;
// An initiation that follows the previous one from the same peer faster than
// this is dropped.
inline constexpr auto kHandshakeInitiationRate = 20ms;

// Packets that wait for a session while a handshake runs.
inline constexpr size_t kMaxStagedPackets = 256;

}  // namespace zorvan::tunnel::wg
