// How large a connection's windows are: the receive window follows what the
// reader takes per round trip, the send buffer follows the congestion window
// as far as the path's rate × round trip asks,
// both within one budget per interface, and a brake gives up receive-window
// growth while datagrams stand queued in front of the tunnel's reader.
//
// Pure arithmetic on counters and times, without lwIP: conn.cc applies what
// it decides to the connection's pcb, under the core lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace zorvan::tunnel::netstack {

using WindowClock = std::chrono::steady_clock;

// What all connections of one interface may hold, received or to be sent.
inline constexpr size_t kWindowBudget = size_t{32} << 20;
// How often at least the receive window looks back at the reader's pace
// (every two round trips otherwise), to follow it down on paths of
// kFollowFromUs or more (see ReceiveControl::OnRead).
inline constexpr auto kSettle = std::chrono::milliseconds(50);
inline constexpr int64_t kFollowFromUs = 2'000;
// Where each connection starts, whatever the budget: the starting windows.
inline constexpr size_t kStartReceive = size_t{256} << 10;
inline constexpr size_t kStartSend = size_t{256} << 10;
// The brake never takes a bulk connection's window below this.
inline constexpr size_t kBrakeFloor = size_t{64} << 10;
// The brake looks at the standing queue this often, and acts above the high
// mark and lets go below the low one.
inline constexpr auto kBrakeInterval = std::chrono::milliseconds(10);
inline constexpr auto kQueueHigh = std::chrono::microseconds(250);
inline constexpr auto kQueueLow = std::chrono::microseconds(125);
// The least of the receiver's round trips that no loss touched shows a
// queue standing on the path when it is above the least round trip by
// kPathQueueHold (the window stops growing) or kPathQueueDown (it comes
// down): a device's queue holds a set number of packets, whose wait follows
// from the rate, not from the round trip.
inline constexpr auto kPathQueueHold = std::chrono::microseconds(3'000);
inline constexpr auto kPathQueueDown = std::chrono::microseconds(6'000);

// What the buffers of an interface may take of memory, charged as they are
// allocated (see memory.h).
inline constexpr size_t kTunnelMemory = size_t{40} << 20;

// The bytes every connection of an interface may hold, taken and given back
// as their windows and buffers grow and end; and the same account's memory
// charge, which stops windows from growing once only an eighth of its limit
// is left, before anything held has to be pruned.
struct WindowBudget {
  size_t limit = kWindowBudget;
  size_t used = 0;
  size_t memory_limit = kTunnelMemory;
  size_t charged = 0;

  // Up to want more bytes; returns how many were granted.
  size_t Take(size_t want) {
    size_t left = used < limit ? limit - used : 0;
    const size_t stop = memory_limit - memory_limit / 8;
    left = std::min(left, charged < stop ? stop - charged : 0);
    const size_t got = want < left ? want : left;
    used += got;
    return got;
  }
  // Taken regardless of the limit (a connection's starting windows).
  void Force(size_t n) { used += n; }
  void Give(size_t n) { used -= n < used ? n : used; }
};

// The receive side of one connection: how far its window may reach.
//
// The window covers `buf` bytes, read or not: what the reader has not taken
// yet plus the room announced to the sender. Each round trip the reader's
// take is measured; while it rises, buf becomes twice the take at once, so
// the window stays ahead of rate × round trip, as a kernel's receive
// auto-tuning does. On a lossy path a hole stops the reader until the
// sender repairs it, a round trip or more later, while the sender goes on
// sending beyond it: the window must carry that too, or it holds the sender
// to half its pace whenever holes keep coming, and the reader's take, halved
// with it, keeps the window where it is. So the most the sender got beyond a
// hole in the round is added to twice the take. When the pace falls (a start
// faster than what follows, a busier machine), buf follows it down slowly on
// all but the shortest paths, toward what the best round of the last look
// back asked for (every two round trips, kSettle at least), an eighth per
// look. On those paths the recent round trips also show when the sender is
// held by something slower than the window: while a queue stands on the
// way, buf stops growing, and while it is long buf follows the pace down to
// a little above it (see OnRead). The brake (see Brake) can lower it too.
// Lowered, the window closes only as data arrives and is not reopened: an
// announced window is never taken back.
//
// The round trip is the receiver's own: the time from offering a window's
// right edge to receiving the byte at that edge, in order or beyond a hole
// (the sender can send that byte only after hearing of the edge, so it
// takes at least one round trip, more while the sender is not held by the
// window); the smallest sample counts, never less than the floor (the
// handshake's round trip) and never more than a quarter above it.
struct ReceiveControl {
  size_t buf = 0;     // the bytes the window may cover, read or not
  size_t unread = 0;  // received in order, not yet taken by the reader
  // The brake's ceiling for buf (none while max); see Brake.
  size_t cap = std::numeric_limits<size_t>::max();
  // What the reader's pace asks for (buf grows toward it within cap and budget).
  size_t desired = 0;

  // The receiver's round-trip estimate.
  int64_t floor_us = 0;  // the handshake's round trip, 0 if unknown
  int64_t rtt_us = 0;    // the smallest sample, 0 before the first
  bool timing = false;
  uint32_t timed_edge = 0;
  WindowClock::time_point timed_at;
  WindowClock::time_point filled_at;  // when the sender last reached our edge
  // The edge the last arrival saw, and how long the sender takes to send
  // what the timed edge opened beyond it, at the last look's pace (no
  // queue, see OnArrival).
  uint32_t last_edge = 0;
  bool edge_known = false;
  int64_t timed_extra_us = 0;
  // The recent round trip, queue included (samples smoothed by a quarter),
  // and whether a sample came since the last look back.
  int64_t recent_us = 0;
  bool sampled = false;
  // When a segment last arrived beyond a hole or filled one; the least of
  // the samples since the last look back that began a round trip after
  // that (clean ones, 0 if none), and how many there were.
  WindowClock::time_point hole_at;
  int64_t clean_least = 0;
  int clean_samples = 0;
  // Whether clean samples ever showed a device's queue, after which the
  // window grows by small steps (see OnRead), and the step it may grow by
  // per look once a queue stood (see Faster).
  bool device_seen = false;
  size_t step = 0;
  // The queue the last look saw standing on the way, and whether one ever
  // stood (see OnRead).
  enum class PathQueue { kNone, kShort, kLong } queue = PathQueue::kNone;
  bool queue_seen = false;

  // The reader's take since the round began, what arrived meanwhile, and
  // the most that arrived beyond a hole; what the best round asked for since
  // the last look back (see OnRead), when that was, and whether buf may come
  // down to Target at the next Grow.
  WindowClock::time_point round_at;
  size_t copied = 0;
  size_t came = 0;
  size_t held = 0;
  size_t space = 0;
  // What the reader took since the last look back, the reader's pace per
  // round trip at that look, and desired as it left it.
  size_t look_got = 0;
  size_t last_pace = 0;
  size_t look_desired = 0;
  WindowClock::time_point settled_at;
  bool shrink = false;

  // For the brake: bytes that arrived since its last look, whether the
  // reader took any, and when it last cut this connection.
  size_t arrived = 0;
  bool read_since_brake = false;
  WindowClock::time_point braked_at;

  void Start(size_t initial, WindowClock::time_point now);
  // n bytes arrived in order; rcv_nxt is just past them, and edge is the
  // right edge the window now reaches (rcv_nxt + the room offered);
  // filled_hole: they include segments that came out of order, held until
  // a lost one before them arrived.
  void OnArrival(size_t n, uint32_t rcv_nxt, uint32_t edge, WindowClock::time_point now,
                 bool filled_hole = false);
  // A segment ending at end arrived beyond a hole at rcv_nxt: what lies
  // between them waits for the hole's repair.
  void OnHeld(uint32_t end, uint32_t rcv_nxt, WindowClock::time_point now);
  // Data up to end arrived: a round-trip sample if it reaches the timed edge.
  void Reached(uint32_t end, WindowClock::time_point now);
  // The round trip used for tuning, in microseconds.
  int64_t RoundTripUs() const;
  // The reader took n bytes. Updates desired once a round trip has passed.
  void OnRead(size_t n, WindowClock::time_point now);
  // Whether the sender filled the window in the last round trips: a bulk
  // transfer, held by our window rather than by what it has to send.
  bool Bulk(WindowClock::time_point now) const;
  // desired grown toward want, as fast as the path allows (see OnRead).
  size_t Faster(size_t want) const;
  // What buf should be now, before the budget has its say.
  size_t Target() const { return desired < cap ? desired : cap; }
  // Grows buf toward Target, at most to max_window, by what the budget grants.
  void Grow(WindowBudget& budget, size_t max_window);
};

// One look of the brake at every receiving connection of an interface, with
// the standing queue in front of the tunnel's reader and the time since the
// last look. Above kQueueHigh, each bulk connection gives up window in
// proportion to its share of what arrived (its share of the queue's bytes),
// at most a quarter of its window, once per round trip, never below
// kBrakeFloor; below kQueueLow, a connection that was braked and whose reader
// keeps taking regains an eighth per look, until nothing holds it back.
// Between the marks nothing changes. Returns the bytes given back (buf is
// lowered in place: the caller returns them to the budget).
size_t Brake(std::span<ReceiveControl* const> conns, std::chrono::nanoseconds queue,
             std::chrono::nanoseconds since_last, WindowClock::time_point now);

// What the path asks of a connection's send buffer: a congestion window that
// grows without loss, as it does on a short path, only lengthens a queue on
// the way once the flight exceeds rate × round trip. The buffer grows no
// further than four times what the path delivered in its least round trip:
// twice the flight that keeps the path full, as a kernel's send-buffer
// tuning keeps, and that again for a flight that doubles each round trip
// while the sender starts (the measure lags the flight by one).
//
// The least round trip is the least smoothed estimate of the connection's
// life: one taken later, with the queue that a large buffer made, would let
// the buffer grow with its own queue.
struct SendControl {
  size_t need = 0;      // four times the most delivered per least round trip
  int64_t rtt_us = 0;   // the least round trip, 0 before the first
  WindowClock::time_point round_at;
  size_t acked = 0;     // acknowledged since the round began

  void Start(WindowClock::time_point now) { round_at = now; }
  // n more bytes were acknowledged; srtt_us is the sender's smoothed round
  // trip (0 while unknown).
  void OnAcked(size_t n, int64_t srtt_us, WindowClock::time_point now);
  // The most the buffer may grow to for the path (no limit while the round
  // trip is unknown).
  size_t Limit() const { return rtt_us == 0 ? std::numeric_limits<size_t>::max() : need; }
};

// The send buffer a connection should have: about twice what its congestion
// window and the far end's window let it keep in flight, as a kernel's
// send-buffer tuning does, but no more than the path's limit (see
// SendControl), and never below the start.
size_t SendTarget(size_t cwnd, size_t snd_wnd, size_t limit);

}  // namespace zorvan::tunnel::netstack
