// The window control's arithmetic (see window.h).
#include "tunnel/netstack/window.h"

#include <algorithm>

namespace zorvan::tunnel::netstack {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Without any estimate yet (no handshake measured), and the least a round
// is ever taken to be.
constexpr int64_t kDefaultRoundTripUs = 1000;
constexpr int64_t kMinRoundTripUs = 100;

bool SeqGeq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

int64_t Us(WindowClock::duration d) { return duration_cast<microseconds>(d).count(); }

}  // namespace

void ReceiveControl::Start(size_t initial, WindowClock::time_point now) {
  buf = initial;
  desired = initial;
  unread = 0;
  round_at = now;
  settled_at = now;
  braked_at = now - std::chrono::hours(1);
  filled_at = braked_at;
  hole_at = braked_at;
}

void ReceiveControl::OnArrival(size_t n, uint32_t rcv_nxt, uint32_t edge, WindowClock::time_point now,
                               bool filled_hole) {
  unread += n;
  arrived += n;
  came += n;
  // Data that waited behind a lost segment came late by the loss's repair,
  // not by the path: no sample from it.
  if (filled_hole) {
    timing = false;
    hole_at = now;
  }
  Reached(rcv_nxt, now);
  if (!timing) {
    timing = true;
    timed_edge = edge;
    timed_at = now;
    // The sender reaches the edge only after sending what it opened since
    // the last arrival (a read that freed much at once, a repair's data
    // taken), at its pace: that time is no queue.
    const size_t opened = edge_known && SeqGeq(edge, last_edge) ? edge - last_edge : 0;
    timed_extra_us = last_pace == 0 ? 0
                                    : static_cast<int64_t>(static_cast<double>(opened) * RoundTripUs() / last_pace);
  }
  last_edge = edge;
  edge_known = true;
}

void ReceiveControl::OnHeld(uint32_t end, uint32_t rcv_nxt, WindowClock::time_point now) {
  held = std::max<size_t>(held, end - rcv_nxt);
  // A segment beyond a hole reaching the edge shows the round trip as well
  // as one in order: where holes come every round trip (a queue on the way
  // that overflows), in-order data reaches the edge only with a repair, and
  // that is no sample.
  hole_at = now;
  Reached(end, now);
}

void ReceiveControl::Reached(uint32_t end, WindowClock::time_point now) {
  if (!timing || !SeqGeq(end, timed_edge)) return;
  // The sender reached the edge offered a round ago.
  const int64_t sample = std::max<int64_t>(1, Us(now - timed_at));
  rtt_us = rtt_us == 0 ? sample : std::min(rtt_us, sample);
  // Less the time the sender took to send what the edge opened at once,
  // but never below the round trip itself.
  const int64_t queued = std::max(sample - timed_extra_us, std::min(sample, RoundTripUs()));
  recent_us = recent_us == 0 ? queued : recent_us + (queued - recent_us) / 4;
  sampled = true;
  // A sender that repairs a loss is held by its congestion control rather
  // than by the window for a round trip or more, and reaches the edge late
  // without any queue on the way: only samples clear of that are clean.
  if (timed_at - hole_at > microseconds(RoundTripUs())) {
    clean_least = clean_least == 0 ? queued : std::min(clean_least, queued);
    clean_samples++;
  }
  filled_at = now;
  timing = false;
}

int64_t ReceiveControl::RoundTripUs() const {
  int64_t rtt = rtt_us;
  if (floor_us > 0) {
    // A sample is a round trip only while the sender is held by the window;
    // otherwise it is the time the sender takes to send a window, which
    // grows with the window it would size; and a queue that a large window
    // made stand on the way lengthens it too, which would grow the window
    // and the queue further. A quarter more than the handshake's is let in.
    rtt = std::clamp(rtt == 0 ? floor_us : rtt, floor_us, floor_us + floor_us / 4);
  }
  if (rtt == 0) rtt = kDefaultRoundTripUs;
  return std::max(rtt, kMinRoundTripUs);
}

void ReceiveControl::OnRead(size_t n, WindowClock::time_point now) {
  unread -= std::min(n, unread);
  copied += n;
  read_since_brake = true;
  const int64_t rtt = RoundTripUs();
  const int64_t elapsed = Us(now - round_at);
  if (elapsed < rtt) return;
  // The reader's pace per round trip (a reader that came back after a pause
  // took what piled up over many), no faster than data came meanwhile: a
  // reader that takes a backlog at once did not make the path faster.
  const size_t got = std::min(copied, came);
  const size_t take = static_cast<size_t>(static_cast<double>(got) * rtt / elapsed);
  // Twice the take lets the sender double its pace in the next round trip
  // (as it does while it starts) before the window holds it back; what it
  // sent beyond a hole waits a round trip more for the repair. The window
  // does not grow while a queue stands on the way (see below).
  const size_t need = 2 * take + held;
  if (queue == PathQueue::kNone) desired = std::max(desired, Faster(need));
  space = std::max(space, need);
  look_got += got;
  copied = 0;
  came = 0;
  held = 0;
  round_at = now;
  if (now - settled_at < std::max<WindowClock::duration>(microseconds(2 * rtt), kSettle)) return;
  const size_t best = space;
  const size_t pace =
      static_cast<size_t>(static_cast<double>(look_got) * rtt / std::max<int64_t>(1, Us(now - settled_at)));
  const bool timed = sampled;
  const int64_t clean = clean_least;
  const int cleans = clean_samples;
  space = 0;
  look_got = 0;
  sampled = false;
  clean_least = 0;
  clean_samples = 0;
  settled_at = now;
  // On a short path the window is small beside what a stall of the reader
  // lets pile up, and a queue stands for microseconds: it is kept.
  if (floor_us < kFollowFromUs) return;
  // Where the sender is held by something slower than the window (a far
  // end's tunnel that seals slower than its TCP sends, a slow link), a
  // larger window only lengthens a queue in front of it, ahead of every
  // interactive reply, until it overflows there. The receiver sees that
  // queue in its round trips. In the recent ones (every sample): up to an
  // eighth above the least, none stands and the window grows; from there to
  // a quarter a short one stands and the window is held; above, the window
  // comes down an eighth per look, to a quarter above the pace. What waited
  // behind holes is not added there: with a queue that long, the holes are
  // most likely what overflowed it, and a window that carries them keeps it
  // overflowing.
  //
  // A device's queue (a tunnel's, a router's) holds a set number of
  // packets, a wait that follows from its length and the rate and may be
  // far less than an eighth of the round trip: shares of it overflow such a
  // queue before they show one. So the least clean sample of the look
  // counts as well, against marks in time (kPathQueueHold, kPathQueueDown,
  // or the shares where those are less): a standing queue lengthens every
  // sample, and what a repair makes late is left out. Where it shows a long
  // queue, the window comes down to the pace and the hold mark's worth
  // above it; the first time, from the start, by half at once (a start
  // doubles the window each round trip, and the queue it overflows shows
  // a round trip later). Once it showed a queue, the recent round trips are
  // read against the same marks, and the window grows per look by no more
  // than the hold mark's worth at the pace, less the queue that stands (see
  // Faster): a sender that probes for more fills whatever the window lets
  // stand, between probes the least round trip shows none, and a queue that
  // holds a few times the hold mark overflows after a few steps.
  //
  // Without any sample (the sender never reached the edge) the window is
  // not what holds the sender: it grows as before until a queue was first
  // seen, and after that is held while one was, and follows twice the pace
  // down an eighth per look. Nor is a queue taken from samples while the
  // pace still rises by a quarter or more per look, until a queue was first
  // seen: a sender that starts sends in bursts, which lengthen them (they
  // do not stay in the recent round trip either).
  const bool rising = !queue_seen && pace > last_pace + last_pace / 4;
  last_pace = pace;
  if (rising) recent_us = 0;
  const int64_t hold = std::min<int64_t>(rtt / 8, kPathQueueHold.count());
  const int64_t down = std::min<int64_t>(rtt / 4, kPathQueueDown.count());
  if (!timed) {
    if (queue != PathQueue::kNone) queue = PathQueue::kShort;
    if (queue_seen) desired = std::min(desired, std::max(2 * pace, desired - desired / 8));
  } else {
    // Once a device's queue stood, against the marks in time too.
    const int64_t short_from = device_seen ? hold : rtt / 8;
    const int64_t long_from = device_seen ? down : rtt / 4;
    queue = rising || recent_us < rtt + short_from ? PathQueue::kNone
            : recent_us <= rtt + long_from         ? PathQueue::kShort
                                                   : PathQueue::kLong;
  }
  // What a queue of `us` holds at the pace, and the hold mark's worth.
  const auto at_pace = [&](int64_t us) { return static_cast<size_t>(static_cast<double>(pace) * us / rtt); };
  const size_t hold_bytes = at_pace(hold);
  // A device's queue that overflows every round trip leaves no clean sample
  // at all. Once one stood, such a look takes the recent round trips
  // instead, and any queue they show is a long one: it overflows.
  const int64_t measured = clean != 0 ? clean : device_seen && timed ? recent_us : 0;
  const PathQueue seen = measured == 0 || measured < rtt + hold ? PathQueue::kNone
                         : measured <= rtt + down && clean != 0 ? PathQueue::kShort
                                                                : PathQueue::kLong;
  // Two clean samples of a start's look that agree mark a device's queue.
  if (clean != 0 && seen != PathQueue::kNone && (!rising || cleans >= 2)) device_seen = true;
  size_t above = pace / 4;
  bool halve = false;
  if (!rising && seen != PathQueue::kNone) {
    if (seen == PathQueue::kLong) {
      above = hold_bytes;
      halve = !queue_seen;
    }
    queue = std::max(queue, seen);
  }
  if (queue != PathQueue::kNone) queue_seen = true;
  if (queue == PathQueue::kLong) {
    desired = std::min(desired, std::max(pace + above, halve ? desired / 2 : desired - desired / 8));
  } else if (queue == PathQueue::kNone) {
    // Once per look back, the window follows a pace that fell, an eighth at
    // a time: a window far above twice the pace lets the sender keep
    // several round trips of data in flight.
    desired = std::max(Faster(best), desired - desired / 8);
  }
  look_desired = desired;
  step = desired / 8;
  if (device_seen) {
    // The window grows per look by no more than what is left below the hold
    // mark, at the pace: what one step adds shows in the round trips only
    // after the next.
    const int64_t queued = std::max(measured, recent_us);
    const int64_t room = queued == 0 ? hold : std::clamp<int64_t>(rtt + hold - queued, 0, hold);
    step = std::min(step, std::max<size_t>(1, at_pace(room)));
  }
  shrink = true;
}

size_t ReceiveControl::Faster(size_t want) const {
  // Once a queue stood, the path's rate was found: the window grows back
  // toward it by a step per look at most (an eighth, less where a device's
  // queue stood, see OnRead), as a burst of reads (one round's take far
  // above the pace) would otherwise double it, and the round trips show a
  // queue that growth made only a round trip or two later.
  return queue_seen ? std::min(want, std::max(desired, look_desired + step)) : want;
}

void ReceiveControl::Grow(WindowBudget& budget, size_t max_window) {
  const size_t target = std::min(Target(), max_window);
  if (target > buf) {
    buf += budget.Take(target - buf);
  } else if (shrink && target < buf) {
    // Lowered as the brake lowers it: the window closes as data arrives
    // and is not reopened until the reader is below the new size.
    const size_t lowered = std::max({target, buf - buf / 8, kStartReceive});
    if (lowered < buf) {
      budget.Give(buf - lowered);
      buf = lowered;
    }
  }
  shrink = false;
}

bool ReceiveControl::Bulk(WindowClock::time_point now) const {
  return now - filled_at <= microseconds(2 * RoundTripUs()) + kBrakeInterval;
}

size_t Brake(std::span<ReceiveControl* const> conns, nanoseconds queue, nanoseconds since_last,
             WindowClock::time_point now) {
  size_t total = 0;
  for (const auto* c : conns) total += c->arrived;
  size_t given = 0;
  if (queue > kQueueHigh && total > 0 && since_last.count() > 0) {
    // The bytes standing in the queue: its wait at the rate data arrives.
    const double standing = static_cast<double>(total) * queue.count() / since_last.count();
    for (auto* c : conns) {
      if (!c->Bulk(now)) continue;
      // A bulk connection gives up growth at once; it is cut once per round
      // trip at most, as a cut shows in the queue only a round trip later.
      c->cap = std::min(c->cap, c->buf);
      if (c->arrived == 0 || now - c->braked_at < microseconds(c->RoundTripUs())) continue;
      const double share = static_cast<double>(c->arrived) / total;
      const size_t cut = std::min(c->buf / 4, static_cast<size_t>(standing * share));
      const size_t lowered = std::max(kBrakeFloor, c->buf - cut);
      if (lowered < c->buf) {
        given += c->buf - lowered;
        c->buf = lowered;
        c->cap = lowered;
        c->braked_at = now;
      }
    }
  } else if (queue < kQueueLow) {
    for (auto* c : conns) {
      if (c->cap == std::numeric_limits<size_t>::max() || !c->read_since_brake) continue;
      c->cap += std::max<size_t>(c->cap / 8, 1);
      if (c->cap >= c->desired) c->cap = std::numeric_limits<size_t>::max();
    }
  }
  for (auto* c : conns) {
    c->arrived = 0;
    c->read_since_brake = false;
  }
  return given;
}

void SendControl::OnAcked(size_t n, int64_t srtt_us, WindowClock::time_point now) {
  acked += n;
  if (srtt_us > 0 && (rtt_us == 0 || srtt_us < rtt_us)) rtt_us = srtt_us;
  if (rtt_us == 0) return;
  const int64_t rtt = std::max(rtt_us, kMinRoundTripUs);
  const int64_t elapsed = Us(now - round_at);
  if (elapsed < rtt) return;
  // What was delivered per least round trip (after a pause, spread over it).
  const size_t take = static_cast<size_t>(static_cast<double>(acked) * rtt / elapsed);
  need = std::max(need, 4 * take);
  acked = 0;
  round_at = now;
}

size_t SendTarget(size_t cwnd, size_t snd_wnd, size_t limit) {
  return std::max(kStartSend, std::min(2 * std::min(cwnd, snd_wnd), limit));
}

}  // namespace zorvan::tunnel::netstack
