// Terminals on rentals: the system ssh in a pseudo-terminal of its own,
// pointed at the loopback port of the rental's tunnel. Output streams to the
// page over the channel it passed to terminal_open, followed by one exit
// notice; typing and resizing come back as commands.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "invoke.h"
#include "registries.h"

namespace zorvan::desktop {

inline constexpr char kNoTunnelText[] = "there is no tunnel open to this rental";
inline constexpr char kTerminalClosedText[] = "this terminal is closed";
inline constexpr char kNotAcceptedText[] = "the terminal did not accept input: ";

// The words after "ssh" that reach a rental through its tunnel's loopback port.
std::vector<std::string> SshArgs(const Forward& forward);

// Terminal sizes below 2 cells become 2.
uint16_t TerminalCells(uint16_t n);

// What the reader thread and the session share about the ssh child.
struct ChildState {
  std::atomic<bool> collected{false};  // ended and waited for
};

// The writer into a terminal. The master side is non-blocking: what it does
// not take at once waits here, in order, and a main-loop watch feeds it in
// as the terminal drains. Each write is answered once its last byte has been
// taken; once ssh has been collected, writes fail at once.
class PtyWriter : public std::enable_shared_from_this<PtyWriter> {
 public:
  // Takes ownership of `fd`, a non-blocking descriptor of the master side.
  PtyWriter(int fd, std::shared_ptr<ChildState> child);
  ~PtyWriter();  // pending writes fail with "this terminal is closed"
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  void Write(std::string data, Reply reply);
  // ssh has been collected: pending writes fail, later ones fail at once.
  void ChildCollected();

 private:
  struct Pending {
    std::string data;
    size_t done = 0;
    Reply reply;
  };
  static gboolean OnWritable(int fd, GIOCondition condition, gpointer self);
  // Feeds the queue to the terminal until it would block; false when the
  // terminal refused with an error (every pending write has then failed).
  void Drain();
  void FailAll(const std::string& text);
  void Watch();

  std::mutex mu_;
  int fd_;
  std::shared_ptr<ChildState> child_;
  std::deque<Pending> queue_;
  unsigned watch_ = 0;
  std::weak_ptr<PtyWriter>* watch_self_ = nullptr;
};

// Sends the ssh child its hang-up signal through a pidfd, but only while the
// reader thread has not collected it.
class ChildKiller {
 public:
  ChildKiller(int pidfd, std::shared_ptr<ChildState> child) : pidfd_(pidfd), child_(std::move(child)) {}
  ~ChildKiller();
  ChildKiller(const ChildKiller&) = delete;
  ChildKiller& operator=(const ChildKiller&) = delete;
  // True when the signal went out.
  bool HangUp();

 private:
  int pidfd_;
  std::shared_ptr<ChildState> child_;
};

// Called by the reader thread: one piece of output (false when the page no
// longer takes it), then the exit status (none when the wait failed).
using OutputFn = std::function<bool(std::span<const uint8_t>)>;
using ExitFn = std::function<void(std::optional<int>)>;

struct PtyChild {
  int master = -1;
  std::shared_ptr<PtyWriter> writer;
  std::unique_ptr<ChildKiller> killer;
};

// Starts `program` (found on PATH) with `args` in a new pseudo-terminal of
// cols x rows cells, and its reader thread.
base::Result<PtyChild> SpawnInPty(const std::string& program, const std::vector<std::string>& args,
                                  uint16_t cols, uint16_t rows, OutputFn on_output,
                                  ExitFn on_exit);

}  // namespace zorvan::desktop
