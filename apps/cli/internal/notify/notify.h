// Desktop notifications: one notification per call, shown by the desktop's
// notification service through the system's notify-send program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace zorvan::notify {

// The notifier's program, found on the search path.
inline constexpr char kProgram[] = "notify-send";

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
// API key; its standard streams go to the null device.
Prepared Command(std::string_view title, std::string_view body);

// Shows one notification and waits for the notifier to end. Fails when it
// cannot start ("exec: notify-send: No such file or directory") or exits with
// another status than 0 ("exit status 1").
base::Status Send(std::string_view title, std::string_view body);

}  // namespace zorvan::notify
