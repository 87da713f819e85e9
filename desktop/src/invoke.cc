/*
 * Carries answers and channel messages from task threads towards the page. Copies of a Reply share
 * one State, where the first answer wins and reaches the sink through the GLib main loop.
 * ChannelQueue is a bounded queue: Push waits for room, Take makes it, and Close fails the waiting
 * pushes.
 */
#include "invoke.h"

#include <glib.h>

#include <mutex>

namespace zorvan::desktop {

struct Reply::State {
  std::mutex mu;
  Sink sink;
  bool answered = false;

  void Answer(bool ok, Json value) {
    Sink s;
    {
      std::lock_guard lock(mu);
      if (answered) return;
      answered = true;
      s = std::move(sink);
    }
    if (!s) return;
    struct Pending {
      Sink sink;
      bool ok;
      Json value;
    };
    // Freed by the destroy notify below, not by the callback, so it is also freed if the source is
    // removed before it runs.
    auto* p = new Pending{std::move(s), ok, std::move(value)};
    // Always through the main loop, whichever thread answers: never run the
    // sink on a task's thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          p->sink(p->ok, std::move(p->value));
          return G_SOURCE_REMOVE;
        },
        p, [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  // Runs once the last copy of the Reply is gone, so reading without the lock is sound. The queued
  // answer holds only the sink and value, not this State.
  ~State() {
    // Never leave a page waiting: a call dropped without an answer fails.
    if (!answered && sink) Answer(false, Json("the command ended without an answer"));
  }
};

base::Result<bool> ChannelQueue::Push(Message m) {
  const size_t cost = m.data.size() + kMessageCost;
  std::unique_lock lock(mu_);
  // An empty message costs 64, so 4096 of them fill the default 262144. The used_ == 0 case admits
  // a message that could never fit otherwise.
  room_.wait(lock, [&] { return closed_ || used_ == 0 || used_ + cost <= capacity_; });
  if (closed_) return base::Fail("the page that opened this channel is gone");
  messages_.push_back(std::move(m));
  used_ += cost;
  bool ask = !listed_;
  listed_ = true;
  return ask;
}

std::optional<ChannelQueue::Message> ChannelQueue::Take(bool* more) {
  std::optional<Message> m;
  {
    std::lock_guard lock(mu_);
    if (!messages_.empty()) {
      m = std::move(messages_.front());
      messages_.pop_front();
      used_ -= m->data.size() + kMessageCost;
    }
    *more = !messages_.empty();
    // Cleared under the same lock as the emptiness check; otherwise a push in between could leave
    // a message with no delivery asked for.
    if (!*more) listed_ = false;
  }
  // Wakes all writers, since a small message may fit where a larger one must wait on.
  if (m) room_.notify_all();
  return m;
}

void ChannelQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    listed_ = false;
    messages_.clear();
    used_ = 0;
  }
  room_.notify_all();
}

bool ChannelQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::Resolve(Json value) const {
  if (state_) state_->Answer(true, std::move(value));
}

void Reply::Reject(std::string text) const {
  if (state_) state_->Answer(false, Json(std::move(text)));
}

bool Reply::answered() const {
  // A default-made reply has nobody to answer, so it counts as answered.
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

}  // namespace zorvan::desktop
