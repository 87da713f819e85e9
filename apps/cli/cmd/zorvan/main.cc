// zorvan: rent GPU machines and connect to them. One command per process.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/output.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "commands.h"
#include "dispatch.h"

int main(int argc, char** argv) {
  using namespace zorvan;
  base::Context ctx = base::SignalContext();
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Status st;
  // Commands return failures as values; an exception that escapes one
  // anyway is still a failure of the command, reported the same way and
  // with the same exit status, not an abort.
  try {
    st = cmd::run(ctx, args);
  } catch (const std::exception& e) {
    st = base::Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    st = base::Fail("internal error");
  }
  // Results leave through stdio, the column writer and raw writes; whatever
  // way a command wrote them, output that did not get out fails the command
  // here, even one that did not look at its own writes.
  base::Status out = base::FlushStdout();
  if (st && !out) st = std::move(out);
  if (!st) {
    // A reader that went away (`zorvan ledger | head` once head has its
    // lines) is not a fault worth a line: the command ends quietly, with
    // the one failure status.
    if (base::IsBrokenPipe(st.error())) std::_Exit(1);
    // What a person reads passes the terminal guard (a control plane's
    // detail may hold escape sequences); the desktop's machine-facing modes
    // get the text as it came.
    const bool machine = !args.empty() && (args[0] == "keys" || args[0] == "tunnel");
    const std::string& text = st.error().message();
    std::string line = "error: " + (machine ? text : base::SafeLines(text)) + "\n";
    // One write, then out at once.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    std::_Exit(1);
  }
  base::ReleaseSignalContext();
  return 0;
}
