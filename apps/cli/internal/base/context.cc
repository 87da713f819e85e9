/*
 * Implements cancellation and deadlines on a mutex-guarded State that Context handles share. An
 * explicit cancel, a passed deadline or the end of a parent all reach State::Finish, which keeps
 * the first error, makes the eventfd readable, wakes the waiters and then runs the callbacks. A
 * child owns its parent through a shared_ptr, while the parent's callback and the timer queue hold
 * the child weakly, so a dropped child is freed without waiting for either. The signal context and
 * WaitReadable are built on the same handles.
 */
#include "base/context.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvan::base {

Error CanceledError() { return Error::Typed(Canceled{}, kCanceledText); }
Error DeadlineError() { return Error::Typed(DeadlineExceeded{}, kDeadlineText); }

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  int efd = -1;
  // Ids start at 1, so 0 can mean "no callback" both in parent_cb and as OnDone's result.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Link to the parent, removed when this state dies.
  std::shared_ptr<State> parent;
  std::uint64_t parent_cb = 0;

  ~State() {
    if (parent && parent_cb) {
      std::lock_guard lk(parent->mu);
      parent->callbacks.erase(parent_cb);
    }
    if (efd >= 0) ::close(efd);
  }

  // Ends the state with `e` unless it has ended already.
  void Finish(Error e) {
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
      // Taking the callbacks out under the lock makes each run at most once. They run after the
      // lock is released because they may lock this same state, as a child's callback does to read
      // the error.
      cbs.swap(callbacks);
      if (efd >= 0) {
        std::uint64_t one = 1;
        ssize_t r = ::write(efd, &one, sizeof one);
        (void)r;
      }
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// `t` plus `d`, held at the clock's ends instead of wrapping around: a wait
// longer than the clock can count lasts for ever.
Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  Clock::rep sum;
  // Overflow needs both operands of the same sign, so the sign of `d` alone tells which end was
  // passed: a positive time plus the largest duration gives max().
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives to exit
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(s));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // The wait releases the lock, but only this loop erases entries, so `it` stays valid. When
        // Add wakes it with an earlier deadline, the loop starts over from the new front.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        // Finish runs callbacks, and one that derives a context with a deadline calls Add, which
        // would deadlock if mu_ were still held here.
        lk.unlock();
        s->Finish(DeadlineError());
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> queue_;
  bool started_ = false;
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (!parent) return s;
  std::optional<Error> parent_err;
  {
    // The error check and the registration share one hold of the parent's lock. If the parent ends
    // before it, the error is seen here; if after, Finish finds the callback, so the end can't
    // slip between the two.
    std::lock_guard lk(parent->mu);
    s->deadline = parent->deadline;
    if (parent->err) {
      parent_err = parent->err;
    } else {
      std::weak_ptr<Context::State> weak = s;
      s->parent = parent;
      s->parent_cb = parent->next_id++;
      // The raw pointer is enough because the locked child keeps its parent alive. A shared_ptr
      // here would make the parent own itself through its own callback map.
      parent->callbacks.emplace(s->parent_cb, [weak, p = parent.get()] {
        // Runs under no lock; the parent has its error set by now.
        if (auto child = weak.lock()) {
          std::optional<Error> e;
          {
            std::lock_guard lk(p->mu);
            e = p->err;
          }
          child->Finish(e ? *e : CanceledError());
        }
      });
    }
  }
  if (parent_err) s->Finish(*parent_err);
  return s;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const { return Context(NewChild(state_)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = NewChild(state_);
  bool add = false;
  {
    std::lock_guard lk(s->mu);
    // A child can only shorten the inherited deadline. With the parent due in 5s and 10s asked
    // for, the 5s stays and no timer is added, since the parent's end reaches the child. The lock
    // is needed because the parent may already be ending the child on another thread.
    if (!s->deadline || deadline < *s->deadline) {
      s->deadline = deadline;
      add = !s->err;
    }
  }
  // The clock's last instant never comes: no timer for it.
  if (add && deadline != Clock::time_point::max()) {
    // A deadline already passed ends the context here, so the caller gets it back done instead of
    // racing the timer thread.
    if (Clock::now() >= deadline) {
      s->Finish(DeadlineError());
    } else {
      DeadlineTimer::Get().Add(deadline, s);
    }
  }
  return Context(s);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(SaturatingAdd(Clock::now(), timeout));
}

void Context::Cancel() const { state_->Finish(CanceledError()); }

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::SleepUntil(Clock::time_point t) const {
  std::unique_lock lk(state_->mu);
  if (t == Clock::time_point::max()) {
    state_->cv.wait(lk, [&] { return state_->err.has_value(); });
    return false;
  }
  while (!state_->err) {
    // A wakeup that is neither the timeout nor the end waits again for the same absolute time, so
    // it doesn't lengthen the sleep. If the context has ended by the time the timeout is noticed,
    // the end wins and the result is false.
    if (state_->cv.wait_until(lk, t) == std::cv_status::timeout) {
      return !state_->err;
    }
  }
  return false;
}

bool Context::Sleep(Clock::duration d) const { return SleepUntil(SaturatingAdd(Clock::now(), d)); }

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

int Context::Fd() const {
  std::lock_guard lk(state_->mu);
  if (state_->efd < 0) {
    // Created on first use, under the lock Finish takes: either Finish sees the descriptor and
    // writes to it, or the error is seen here and the count starts at 1, readable at once. On
    // failure efd stays negative and the next call tries again.
    state_->efd = ::eventfd(state_->err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->efd;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called after the lock is released, so `fn` may use this context.
  fn();
  return 0;
}

// Once Finish has taken the callbacks this removes nothing and doesn't wait: the callback may
// still be about to run or running. An id of 0 matches no entry.
void Context::RemoveOnDone(CallbackId id) const {
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

namespace {
std::optional<Context> g_signal_ctx;
}

Context SignalContext() {
  if (g_signal_ctx) return *g_signal_ctx;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Context ctx = Context::Background();
  g_signal_ctx = ctx;
  std::thread([ctx, set] {
    for (;;) {
      int sig = 0;
      // The loop keeps taking later signals, whose Cancel finds the error already set and changes
      // nothing.
      if (sigwait(&set, &sig) == 0) ctx.Cancel();
    }
  }).detach();
  return ctx;
}

void ReleaseSignalContext() {
  if (g_signal_ctx) g_signal_ctx->Cancel();
}

bool WaitReadable(const Context& ctx, int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Done() also catches a context that ended after poll returned, so false is given even if only
    // `fd` was reported ready.
    return !(p[1].revents != 0 || ctx.Done());
  }
}

}  // namespace zorvan::base
