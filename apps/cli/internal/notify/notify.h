// Desktop notifications: one notification per call, shown by the desktop's
// notification service through the system's notify-send program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace zorvan::notify {

// The notifier's program, found on the search path.
inline constexpr char kProgram[] = "notify-send";

// How long one notifier may take. notify-send waits for the notification
// service's answer, up to 25 s when the service is stuck; a notification
// that late is worth nothing, and the caller has more to do.
inline constexpr std::chrono::seconds kWait{10};

// A notifier child ready to start.
struct Prepared {
  std::vector<std::string> argv;
  base::SpawnOptions options;
};

// The command that shows `title` and `body`: notify-send, "--", then the
// title and the body as arguments of their own (no shell, no script text, so
// no character in them needs quoting). notify-send reads C escapes in the
// body, so every backslash in it is doubled to arrive as written. The child
// gets ZORVAN_TITLE and ZORVAN_BODY (replacing inherited ones) and not the
// API key.
Prepared Command(std::string_view title, std::string_view body);

// Shows one notification and waits for the notifier to end, at most `wait`.
// The child's standard input and output are the null device; its standard
// error is read while it runs (so a talkative notifier never stalls on a
// full pipe) and its first line kept as the reason of a failure.
//
// Fails
//  - without starting anything when `ctx` has already ended, with the
//    context's error;
//  - when it cannot start: "exec: notify-send: No such file or directory";
//  - when it ends badly: "exit status 1", or "exit status 1: <the first line
//    of its standard error>" when it printed one (the line as it came: the
//    caller guards it for a terminal);
//  - when it is not done within `wait`: "notify-send did not finish within
//    10s"; the child is killed and collected first;
//  - when `ctx` ends while it runs, with the context's error; the child is
//    killed and collected first.
base::Status Send(const base::Context& ctx, std::string_view title, std::string_view body,
                  std::chrono::nanoseconds wait = kWait);

}  // namespace zorvan::notify
