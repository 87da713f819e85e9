// The two plug-ins that start-up registers.
#pragma once

#include <memory>
#include <optional>
#include <string>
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
  // kStdout, kStderr: one line with its terminator (a last piece that the end
  // of output cuts off has none); kReadError: the failure's text.
  std::string data;
  // kTerminated: the exit code when the child exited, else the signal that
  // ended it.
  std::optional<int> code;
  std::optional<int> signal;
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
