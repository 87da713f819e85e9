/*
 * Builds the help text from tables and publishes it as kUsage. Build holds one table for each
 * section and passes it to Section, which works out the two-column layout, so no entry carries its
 * own padding. The finished string lives in Text for the rest of the run, and kUsage is a view of
 * it. The number of lines and entries is also checked in usage_test.cc, so adding, removing or
 * rewrapping an entry means changing the counts there.
 */
#include "usage.h"

#include <string>
#include <vector>

#include "zorvan/endpoints.h"

namespace zorvan::cmd {

namespace {

// `lines` needs at least one string: with none, Section would print nothing for a short synopsis
// and a bare synopsis for a long one.
struct Entry {
  std::string synopsis;
  std::vector<std::string> lines;
};

// Two blanks, the synopsis, and the description from column `column`; a
// synopsis longer than `fits` ends its line and the description starts on
// the next one. Every further description line is indented to the column.
void Section(std::string& out, const std::vector<Entry>& entries, size_t column, size_t fits) {
  // Columns count from 1, so column 32 means 31 blanks before the text.
  const std::string indent(column - 1, ' ');
  for (const auto& e : entries) {
    std::string first = "  " + e.synopsis;
    if (e.synopsis.size() <= fits) {
      // `fits` must be at most `column` - 3, or this unsigned subtraction wraps. "zorvan ls" makes
      // `first` 11 long and gets 20 blanks, which brings it to 31. Lengths are in bytes, so a
      // synopsis with characters outside ASCII would push its description out of line.
      first.append(column - 1 - first.size(), ' ');
    } else {
      // "zorvan rename <instance> <name>" has 31 characters, over the limit of 26, so it stands
      // alone and its description begins with the plain indent.
      out += first + "\n";
      first = indent;
    }
    for (size_t i = 0; i < e.lines.size(); ++i) {
      out += (i == 0 ? first : indent) + e.lines[i] + "\n";
    }
  }
}

std::string Build() {
  const std::string keysPage = std::string(endpoints::kSiteHost) + "/app/settings/keys";
  // Entries print in this order. usage_test.cc reads the login description at a fixed place, so
  // login has to stay first and its synopsis short enough to share a line. "zorvan timeline
  // <instance>" is exactly 26 long and still fits, with three blanks after it.
  const std::vector<Entry> commands = {
      {"zorvan login [--key KEY]", {"Save an API key from " + keysPage}},
      {"zorvan whoami", {"Who you are signed in as, and your balance"}},
      {"zorvan ls", {"Your rentals"}},
      {"zorvan launch [flags]", {"Rent a machine"}},
      {"zorvan rename <instance> <name>",
       {"Name a rental, or off to clear it. Its name", "works anywhere an id does"}},
      {"zorvan tag <instance> <tags>",
       {"Tag a rental with its project, or off to clear", "them. The console splits spend by tag"}},
      {"zorvan stop <instance>", {"Stop a rental and stop paying for it"}},
      {"zorvan stop-at <instance> <when>", {"Stop it later: 2h, 90m, 18:00, +1h, or off"}},
      {"zorvan idle-stop <instance> <minutes>", {"Stop it once every card idles that long, or off"}},
      {"zorvan cap <instance> <dollars>", {"Stop it once it has cost that much, or off"}},
      {"zorvan resume <instance> [launch flags]", {"Rent again from the disk a stopped rental saved"}},
      {"zorvan defaults [--idle M] [--cap USD] [--save-disk on|off]",
       {"What new rentals stop at; off clears one"}},
      {"zorvan alert <card> <dollars> [--region CODE]",
       {"Tell me when that card is rentable at or under", "that price per hour (zorvan watch says it)"}},
      {"zorvan alerts [rm <id>]", {"Your price alerts, and where each stands"}},
      {"zorvan ledger [--month 2026-09] [--earn] [--entries]",
       {"A month as CSV for your accountant: charges, or", "with --earn earnings and payouts. One line per",
        "rental per day; --entries lists every one"}},
      {"zorvan ssh-keys [add <name> [file] | rm <name>]",
       {"Your saved SSH public keys, which Launch offers.", "add reads ~/.ssh/id_ed25519.pub by default"}},
      {"zorvan watch [--interval 1m] [--no-notify]",
       {"Notify you when a rental stops, sits idle, or", "your spend limit is near"}},
      {"zorvan note <instance> <text>",
       {"A note on a rental: what it was for, what came", "of it. off clears it"}},
      {"zorvan budgets [set <tag> <dollars> | rm <tag>]",
       {"Monthly budgets on project tags; at one, new", "launches with the tag are refused"}},
      {"zorvan statement [--month 2026-09]",
       {"A month of the account on one page (last month", "by default)"}},
      {"zorvan scheduled [cancel <id>]",
       {"Launches waiting to start (launch --at), and", "the last week's"}},
      {"zorvan presets [launch <name> | rm <name>]",
       {"Saved launches; launch takes launch's flags", "after the name"}},
      {"zorvan webhooks [deliveries <id>]",
       {"Where your events are sent, and the last 20", "sends. Add one signed in, in Settings"}},
      {"zorvan spend [--by rental|tag|person] [--daily]",
       {"This month's spend by rental, tag or person", "(owners and admins), or the last 14 days"}},
      {"zorvan timeline <instance>",
       {"A rental's story: launched, changed, idle,", "stopped, and what it cost, in your local time"}},
      {"zorvan status", {"Whether Zorvan is up, and the last 30 days"}},
      {"zorvan workflows", {"Your Draftery workflows and how each last ran"}},
      {"zorvan run <workflow> [--cap USD|off]",
       {"Run a saved workflow now; it stops at the cap,", "USD 10 unless you say"}},
      {"zorvan runs [<run> [approve | stop | again]]", {"Runs, one step by step, and what to do next"}},
      {"zorvan machines", {"The machines you lend: status, price, earned"}},
      {"zorvan pause <machine> <when>",
       {"No new rentals on it until then: 1h, 18:00,", "tomorrow, monday (09:00), or off"}},
      {"zorvan connect <instance>", {"Connection details for a rental"}},
      {"zorvan ssh <instance>", {"Open a shell on a rental"}},
      {"zorvan version", {"This build, and whether a newer one is out"}},
  };
  // This table uses column 20 and a limit of 15. "--max-price USD" is exactly 15 long, which
  // leaves two blanks before its description; that is the least the layout test can recognise as
  // the end of a synopsis. "--when-cheaper WAIT", at 19, goes on a line of its own.
  const std::vector<Entry> launchFlags = {
      {"--gpu N", {"how many cards (default 1)"}},
      {"--card CODE",
       {"which card, by catalogue code: h100, a100, rtx4090.", "Without it the scheduler picks."}},
      {"--min-vram GB", {"only cards with at least this much memory each"}},
      {"--image REF", {"container image (default zorvan/instance-base:latest)"}},
      {"--command ...",
       {"what to run in it; everything after this flag is the command.",
        "A custom --image usually needs one: most base images run a",
        "default entrypoint that exits at once, and a container that",
        "exits ends the rental you just paid for."}},
      {"--region CODE", {"restrict to a region, e.g. us-east"}},
      {"--max-price USD", {"refuse anything dearer, per hour"}},
      {"--name NAME", {"what to call it, in place of its id"}},
      {"--tag TAG", {"the project it belongs to; repeat for more than one"}},
      {"--preset NAME", {"start from a saved launch (Launch, Save this setup)"}},
      {"--like RENTAL",
       {"start from that rental's image, cards and stops; any flag", "after it changes one thing"}},
      {"--at TIME",
       {"start it then rather than now: 2026-10-08T09:00 (your",
        "time) or with a zone; nothing is held until it starts"}},
      {"--when-cheaper WAIT",
       {"start once a card is at or under --max-price, waiting up to",
        "WAIT (24h, 3d, 7d at most); nothing is held until it starts"}},
      {"--ssh", {"open a shell once it is ready"}},
  };
  const std::vector<Entry> stopFlags = {
      {"--save-disk",
       {"on stop-at, idle-stop or cap: snapshot /workspace before", "any automatic stop"}},
  };
  // ZORVAN_API stays last because the test compares the final line of the help with its
  // description and the built-in address.
  const std::vector<Entry> environment = {
      {"ZORVAN_API_KEY", {"use this key instead of the saved one"}},
      {"ZORVAN_API",
       {"point at a different control plane (default " + std::string(endpoints::kDefaultAPI) + ")"}},
  };

  std::string out = "zorvan \u2014 rent GPU machines and connect to them.\n\nUsage:\n";
  Section(out, commands, 32, 26);
  // Section ends its last line with a line feed, so the one in front of each heading makes exactly
  // one empty line. The layout test relies on that empty line to find where a section stops.
  out += "\nLaunch flags:\n";
  Section(out, launchFlags, 20, 15);
  out += "\nStop flags:\n";
  Section(out, stopFlags, 20, 15);
  out += "\nEnvironment:\n";
  Section(out, environment, 20, 15);
  return out;
}

// The static is built on the first call and keeps its address afterwards, so a view of it stays
// valid. Returning a copy instead would leave kUsage pointing at a destroyed temporary.
const std::string& Text() {
  static const std::string text = Build();
  return text;
}

}  // namespace

// Set while the program's globals are being initialised, so another file's global initialiser may
// still find it empty; code that runs from main on sees the full text. The extern declaration in
// usage.h is what gives this constant external linkage.
const std::string_view kUsage = Text();

}  // namespace zorvan::cmd
