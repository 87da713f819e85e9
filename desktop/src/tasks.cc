#include "tasks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zorvan::desktop {
namespace {

class Pool {
 public:
  Pool() {
    unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) std::thread([this] { Work(); }).detach();
  }
  void Push(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

void SpawnTask(std::function<void()> task) {
  // Never destroyed: its threads live as long as the process.
  static Pool* pool = new Pool();
  pool->Push(std::move(task));
}

}  // namespace zorvan::desktop
