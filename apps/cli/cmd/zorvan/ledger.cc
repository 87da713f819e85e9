// `ledger`: a month of the account's ledger as CSV, copied to standard
// output as it arrives.
#include <unistd.h>

#include "base/quote.h"
#include "common.h"
#include "patterns.h"
#include "reports.h"

namespace zorvan::cmd {

base::Result<LedgerArgs> parseLedgerArgs(const Words& words, SysTime now) {
  LedgerArgs a{.month = utcMonth(now)};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--earn") {
      a.side = "earn";
    } else if (w == "--entries") {
      a.detail = "entries";
    } else if (w == "--month") {
      if (i + 1 == words.size()) return base::Fail("--month needs a month, e.g. 2026-09");
      a.month = words[++i];
    } else {
      return base::Fail("ledger does not take " + base::Quote(w));
    }
  }
  if (!isMonth(a.month)) return base::Fail(base::Quote(a.month) + " is not a month: use 2026-09");
  return a;
}

Status cmdLedger(const Context& ctx, const Words& words) {
  const LedgerArgs a = TRY(parseLedgerArgs(words, std::chrono::system_clock::now()));
  const api::Client c = TRY(client());
  // Straight to the descriptor: the CSV is the whole of standard output.
  return c.LedgerCSV(ctx, a.month, a.side, a.detail, api::FdWriter(STDOUT_FILENO));
}

}  // namespace zorvan::cmd
