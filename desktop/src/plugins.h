// The two plug-ins that start-up registers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app.h"
#include "registries.h"

namespace zorvan::desktop {

// Requests made by the page. The page is granted none of its commands; what
// remains is its cookie store, kept in ".cookies" in the application's cache
// folder: opened (or created) at start, written back at the end of the
// process. A folder or file that cannot be made stops the start-up.
class HttpPlugin : public Plugin {
 public:
  ~HttpPlugin() override;
  std::string name() const override { return "http"; }
  base::Status SetUp(App& app) override;
  void OnExit(App& app) override;

 private:
  int fd_ = -1;
  nlohmann::json store_ = nlohmann::json::array();
};

// One event of a child started through the child-process plug-in.
struct ChildEvent {
  enum class Kind { kStdout, kStderr, kReadError, kTerminated };
  Kind kind = Kind::kTerminated;
  // kStdout, kStderr: one line with its terminator, or a piece without one:
  // the last piece that the end of output cuts off, or the first
  // LineSplitter::kMaxUnfinished bytes of a longer line (the rest follows in
  // the next events); kReadError: the failure's text.
  std::string data;
  // kTerminated: the exit code when the child exited, else the signal that
  // ended it.
  std::optional<int> code;
  std::optional<int> signal;
};

// Cuts what a child writes on one output into the lines of its events. A
// line ends with "\n" and keeps it (a "\r" before it stays in the line);
// bytes pass unchanged. A child may print without ever ending its line, so at
// most kMaxUnfinished bytes of an unfinished line are kept: once that many
// wait and more of the line arrives, they are handed on as a piece of their
// own, cut before a UTF-8 character that they would split, and the line goes
// on in the next piece. Each call looks only at the bytes it is given, so a
// long line costs time in proportion to its length.
class LineSplitter {
 public:
  static constexpr size_t kMaxUnfinished = size_t{1} << 20;
  using Emit = std::function<void(std::string)>;

  // Hands on every line (or piece) that `bytes` completes, in order.
  void Feed(std::string_view bytes, const Emit& emit);
  // The output ended: what is left is a line without a terminator.
  void Finish(const Emit& emit);
  // Bytes of the unfinished line kept now (never above kMaxUnfinished).
  size_t unfinished() const { return pending_.size(); }

 private:
  void Cut(const Emit& emit);
  std::string pending_;
};

// The receiving end of a child's events: a queue that holds one event, so
// the child's readers wait until the event before has been taken. The
// termination comes after both outputs have ended and all their lines have
// been delivered; after it the queue is closed. Dropping this end lets the
// readers read and discard whatever the child still writes, so a child whose
// events nobody takes never blocks on a full pipe.
class ChildEvents {
 public:
  struct Queue;
  explicit ChildEvents(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  ChildEvents(ChildEvents&&) noexcept = default;
  ChildEvents& operator=(ChildEvents&&) noexcept;
  ChildEvents(const ChildEvents&) = delete;
  ChildEvents& operator=(const ChildEvents&) = delete;
  ~ChildEvents();

  // Waits for the next event; none once the queue is closed.
  std::optional<ChildEvent> Next();

 private:
  void Leave();
  std::shared_ptr<Queue> q_;
};

struct StartedChild {
  ChildHandle child;
  ChildEvents events;
};

// Starts the program at `path` with `args`, its standard input, output and
// error piped, our environment and working folder. One thread of the
// plug-in per child reads both outputs and collects the child when it ends,
// whoever holds the handle. Our ends of the pipes are close-on-exec, and the
// child gets descriptors 0 to 2 only. A failure is the system's error text.
base::Result<StartedChild> StartChild(const std::string& path,
                                      const std::vector<std::string>& args);

// Child processes: programs that lie beside the application's executable.
class ShellPlugin : public Plugin {
 public:
  ~ShellPlugin() override;
  std::string name() const override { return "shell"; }
  // Records the folder of our own executable. Not finding it does not stop
  // the start-up: each start of a program beside it fails instead.
  base::Status SetUp(App& app) override;
  // The path of `program` in the folder of our own executable; the error is
  // why that folder is unknown.
  base::Result<std::string> Beside(const std::string& program) const;

  // The plug-in that the running application set up; none before that.
  static const ShellPlugin* Current();

 private:
  base::Result<std::string> exe_dir_ = base::Fail("the child-process plug-in is not set up");
};

}  // namespace zorvan::desktop
