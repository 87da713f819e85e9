// A user-space TCP/IP stack (lwIP) behind one virtual packet interface.
//
// The interface has exactly one local address; IP packets that the stack
// sends leave through the output function given to Create, and packets that
// arrive for it are handed to Input. Connections are dialled through the
// stack with DialTCP and read and written like blocking sockets.
//
// lwIP keeps one stack per process: every Netstack is one interface of that
// stack, and a connection is bound to the interface it was dialled through.
// The stack's own thread runs lwIP's timers and input; every other use of it
// takes the stack's core lock.
//
// Flow control: a connection's receive window reopens only as its reader
// consumes data, so a slow reader slows the remote sender instead of making
// data pile up here. The receive window grows with what the reader takes
// per round trip and the send buffer with the congestion window (each
// starts at 256 KiB); together a tunnel's connections hold at most 32 MiB,
// and a new connection still gets its starting windows. While datagrams stand queued in front of
// the tunnel's reader (see SetQueueProbe), bulk connections give up window
// growth, so interactive replies do not wait behind them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zorvan::tunnel::netstack {

struct StackState;
struct ConnState;

// One TCP connection through the stack. Read and Write block; Close (from any
// thread) ends both and wakes whoever waits in them.
class Conn {
 public:
  explicit Conn(std::shared_ptr<ConnState> s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one byte into buf, or 0 at the end of the remote's data.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all of data (waiting for room in the send buffer).
  base::Status Write(std::span<const uint8_t> data);
  // Closes the connection at once: a FIN when everything received was read,
  // otherwise a reset. Idempotent.
  void Close();

#ifdef ZORVAN_TEST_HOOKS
  // The state behind the connection (stack_state.h), for tests that look
  // inside it.
  ConnState* StateForTesting() const { return s_.get(); }
#endif

 private:
  std::shared_ptr<ConnState> s_;
};

class Netstack {
 public:
  using Output = std::function<void(std::span<const uint8_t> ip_packet)>;

  // An interface with one local address (IPv4 or IPv6, no prefix length), the
  // given name servers (kept; names are not resolved through the tunnel) and
  // MTU. Fails on an address that does not parse.
  static base::Result<std::unique_ptr<Netstack>> Create(std::string_view address,
                                                        std::vector<std::string> dns, int mtu);
  ~Netstack();

  // Where outbound packets go; set before any connection is dialled.
  void SetOutput(Output out);
  // Called with true before a write hands the stack a burst of segments and
  // with false right after, on the writing thread: the output may send what
  // the burst produced together, at the end of that call.
  using Burst = std::function<void(bool begin)>;
  void SetBurst(Burst burst);
  // How long datagrams stand queued in front of whoever feeds Input (the
  // shortest wait over the last few milliseconds). Asked about every 10 ms
  // while connections are read, from a reading thread with no lock of the
  // stack held.
  void SetQueueProbe(std::function<std::chrono::nanoseconds()> probe);
  // An inbound IP packet (copied). Ignored once closed.
  void Input(std::span<const uint8_t> ip_packet);
  // Called with true before a run of Input calls on one thread and with false
  // after it: the thread keeps the stack's lock across the run instead of
  // taking it for each packet, so that readers and writers of connections
  // take turns with it once per run, not once per packet (every turn puts
  // one thread to sleep and wakes another, which a busy machine may not
  // schedule for milliseconds).
  void BatchInput(bool begin);

  // A TCP connection to "host:port" (host a numeric address; an IPv6 address
  // in square brackets). Ends early, with the context's error, when ctx ends.
  base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view target);

  // Ends every connection of this interface and removes the interface.
  // Idempotent.
  void Close();

  int mtu() const;
  const std::vector<std::string>& dns() const;

#ifdef ZORVAN_TEST_HOOKS
  // The state behind the interface (stack_state.h), for tests that look
  // inside it, fire its timers or dial without waiting.
  const std::shared_ptr<StackState>& StateForTesting() const { return s_; }
#endif

  // What the interface's buffers take of memory now, and what its
  // connections' windows and send buffers reserve (see memory.h).
  struct MemoryUse {
    size_t charged = 0;
    size_t reserved = 0;
  };
  MemoryUse Memory() const;

 private:
  explicit Netstack(std::shared_ptr<StackState> s) : s_(std::move(s)) {}
  std::shared_ptr<StackState> s_;
};

// Splits "host:port" (host may be "[v6]"); the port must be 0-65535.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view target);

}  // namespace zorvan::tunnel::netstack
