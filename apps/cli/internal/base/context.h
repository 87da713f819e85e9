// Context: the cancellation and deadline carrier passed to every request,
// sleep and dial. It is a cheap, copyable handle to shared state; cancelling a
// context cancels every context derived from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zorvan::base {

using Clock = std::chrono::steady_clock;

// Payloads that mark why a context ended; test with err.Is<Canceled>().
struct Canceled {};
struct DeadlineExceeded {};

inline constexpr char kCanceledText[] = "context canceled";
inline constexpr char kDeadlineText[] = "context deadline exceeded";

Error CanceledError();
Error DeadlineError();

class Context {
 public:
  // A context that never ends unless cancelled.
  static Context Background();

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context (and its children) with "context canceled". Idempotent.
  void Cancel() const;

  bool Done() const;
  // Why the context ended; nothing while it lives.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until `d` has passed (true) or the context ends first (false).
  bool Sleep(Clock::duration d) const;
  bool SleepUntil(Clock::time_point t) const;
  // Waits until the context ends.
  void Wait() const;

  // A file descriptor that becomes readable once the context ends, for
  // poll()-based loops. Owned by the context; do not close or read it.
  int Fd() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). Callbacks run on the thread that ends the context and
  // must not block. Returns an id for RemoveOnDone.
  using CallbackId = std::uint64_t;
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveOnDone(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The program's signal context: a background context cancelled by the first
// SIGINT or SIGTERM. Call once, first thing in main, before any thread
// starts: it blocks both signals in the calling thread (so in every thread
// started later) and waits for them on a thread of its own. Later signals do
// nothing more. SIGPIPE is ignored so that a closed pipe or socket is an error
// value, not the end of the process.
Context SignalContext();

// Releases the signal context: cancels it. The process is about to end.
void ReleaseSignalContext();

// Waits until `fd` can be read (or is at its end, or failed: the read tells
// which) or `ctx` ends; false when `ctx` ended, which wins over waiting input.
bool WaitReadable(const Context& ctx, int fd);

}  // namespace zorvan::base
