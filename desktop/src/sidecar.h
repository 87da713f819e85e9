// Tunnels through the command-line program: the desktop starts `zorvan
// tunnel` as a child, hands it the rental's connect description on its
// standard input and judges its first line on standard output; a tunnel that
// came up is stored in `Tunnels` for as long as the child runs. Also how the
// desktop finds and starts a `zorvan` child at all, and how a child's
// standard error becomes a reason text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "invoke.h"
#include "plugins.h"
#include "registries.h"

namespace zorvan::desktop {

inline constexpr char kZorvanMissing[] = "the bundled zorvan binary is missing: ";

// Starts the program `zorvan` that lies beside our own executable with
// `words`. The error says which step failed: `missing` is true when the
// program's path cannot be formed (the text is then the cause alone),
// otherwise the text is the system's error of the start.
struct SpawnFailure {
  bool missing = false;
  std::string text;
};
std::expected<StartedChild, SpawnFailure> SpawnZorvan(const std::vector<std::string>& words);

// The `ssh` value of a ready answer as a Forward; the failure text shows the
// whole value as compact JSON.
base::Result<Forward> ParseForward(const Json& ssh);

// What the desktop keeps of a child's output that it collects whole (a
// tunnel's or `zorvan keys`' standard error): all of it up to kKept bytes;
// beyond that the first and the last kKept / 2 bytes, joined by a line that
// says how many bytes were left out between them. A child printing without
// end then costs a bounded amount of memory.
class KeptOutput {
 public:
  static constexpr size_t kKept = size_t{1} << 20;
  void Add(std::string_view bytes);
  // The bytes kept, joined by "\n[… N bytes left out …]\n" when some were.
  std::string Text() const;

 private:
  static constexpr size_t kHalf = kKept / 2;
  std::string head_;
  std::string tail_;  // what came after head_, trimmed to its last kHalf bytes
  uint64_t total_ = 0;
};

// A reason text from a child's standard error: decoded as UTF-8 (one U+FFFD
// per maximal invalid subpart), trimmed of Unicode white space, one leading
// "error: " removed; `fallback` when nothing is left.
std::string StderrReason(std::string_view bytes, std::string_view fallback);

// Judges the first line that a tunnel child printed: its answer object and
// the forward it reports, or the failure text for the page.
base::Result<std::pair<Json, Forward>> JudgeTunnelAnswer(std::string_view line);

// Takes a tunnel child's events until one decides, as `tunnel_open` does:
// the answer object and forward, or the failure text.
base::Result<std::pair<Json, Forward>> AwaitTunnelAnswer(ChildEvents& events);

// Drains a stored tunnel's events; when the child has ended, forgets the
// tunnel if the one stored under `instance_id` is still this child.
void TunnelWaiter(Tunnels& tunnels, ChildEvents events, std::string instance_id,
                  uint64_t serial);

// `text` as one JSON document (white space around it allowed, nothing else);
// the error is the reader's description of the fault and where it is.
base::Result<Json> ParseJsonDocument(std::string_view text);

}  // namespace zorvan::desktop
