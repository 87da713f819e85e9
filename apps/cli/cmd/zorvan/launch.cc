// `launch`: the launch flags, and the flow that rents now, schedules for a
// time or waits for a price, and with --ssh waits for the rental.
#include "launch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "common.h"
#include "sshkey/sshkey.h"
#include "wgkey/wgkey.h"

namespace zorvan::cmd {

using namespace std::chrono_literals;

namespace {

// Goes to standard error from launchFrom, so the lines on standard output stay free of it. It is
// advice and does not stop the launch.
constexpr char kImageNote[] =
    "note: --image was given without --command. If that image's default entrypoint\n"
    "      exits straight away the rental ends within seconds, and you are billed\n"
    "      for it. Add e.g. --command sleep infinity to keep it alive.\n";

// Gives one comma-separated text, the form parseTags reads, so that a merged list passes through
// the same checks as a typed one. Stored {"a", "b"} and new {"c"} give "a,b,c"; two empty lists
// give an empty text with no stray comma.
std::string joinTags(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto* list : {&a, &b}) {
    for (const auto& t : *list) {
      if (!out.empty()) out += ',';
      out += t;
    }
  }
  return out;
}

void scheduleHint(const std::string& id) {
  std::printf("See it with:  zorvan scheduled    Cancel it with:  zorvan scheduled cancel %s\n",
              shortID(id).c_str());
}

// The pause between two looks at a rental and the longest total wait. With 5 s and 5 min that is
// about sixty looks at most. The error text in waitReady spells out five minutes, so it has to
// change together with the limit.
struct WaitTiming {
  std::chrono::milliseconds poll = 5s;
  std::chrono::milliseconds limit = 5min;
};

WaitTiming waitTiming() {
  WaitTiming t;
#ifdef ZORVAN_TEST_HOOKS
  // Test builds only: the tests shorten the wait for a rental.
  auto ms = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    const char* v = std::getenv(name);
    // An unset, empty, non-numeric or negative setting keeps the default. Zero is accepted: a
    // limit of 0 makes waitReady fail without asking even once.
    if (v == nullptr || *v == '\0') return std::nullopt;
    auto n = wholeNumber(v);
    if (!n || *n < 0) return std::nullopt;
    return std::chrono::milliseconds(*n);
  };
  if (auto p = ms("ZORVAN_TEST_READY_POLL_MS")) t.poll = *p;
  if (auto l = ms("ZORVAN_TEST_READY_LIMIT_MS")) t.limit = *l;
#endif
  return t;
}

}  // namespace

std::optional<std::string> flagValue(const Words& words, std::string_view flag) {
  // Comparing i + 1 with the size skips a flag that is the last word, and also holds for an empty
  // list, where size() - 1 would wrap round to a huge number.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == flag) return words[i + 1];
  }
  return std::nullopt;
}

api::LaunchRequest baseRequest(const std::string& snapshotID) {
  api::LaunchRequest req;
  req.Image = kDefaultImage;
  req.GPUCount = 1;
  req.ConnectMethods = {"ssh"};
  req.RestoreSnapshotID = snapshotID;
  return req;
}

// One pass from left to right that stops at the first bad word. Single-valued flags overwrite what
// `req` holds, so the last one wins and beats a stored request; regions, tags and command words
// add to what is there.
base::Result<bool> parseLaunch(const Words& words, api::LaunchRequest& req) {
  bool wantShell = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    // Ends the reading, so a later --ssh belongs to the command and does not ask for a shell; to
    // count, it must stand before --command. A stored "python train.py" followed by "--command
    // --fast" becomes "python train.py --fast".
    if (flag == "--command" || flag == "--cmd") {
      // Everything after it is the command, stored words first.
      req.Command.insert(req.Command.end(), words.begin() + i + 1, words.end());
      return wantShell;
    }
    // Handled ahead of the table because it takes no value; below, the next word would be
    // swallowed as one.
    if (flag == "--ssh") {
      wantShell = true;
      continue;
    }
    // A flag needs an entry here and, if it changes the request, a branch below. The four that
    // launchFrom reads are listed so that they are accepted and their values are stepped over.
    static const char* const kValued[] = {"--gpu",    "--card",      "--min-vram", "--image",
                                          "--region", "--max-price", "--name",     "--tag",
                                          "--like",   "--preset",    "--at",       "--when-cheaper"};
    bool known = false;
    for (const char* k : kValued) known = known || flag == k;
    if (!known)
      return base::Fail("launch does not take " + base::Quote(flag) + ". Run zorvan help for its flags");
    // A following word that begins with two hyphens counts as a missing value, so "--name --ssh"
    // is an error and not a rental called "--ssh". A single "-" and an empty word both pass as
    // values.
    if (i + 1 >= words.size() || words[i + 1].starts_with("--")) return base::Fail(flag + " needs a value");
    const std::string& value = words[++i];

    if (flag == "--gpu") {
      // Text that is no number gets a different answer from a number below 1, because it is
      // probably a card: "--gpu H100" is told to use "--card h100", while "--gpu 0" is told the
      // minimum.
      auto n = wholeNumber(value);
      if (!n)
        return base::Fail("--gpu is how many cards, not " + base::Quote(value) +
                          ". To choose the card, use --card " + base::ToLower(value));
      if (*n < 1) return base::Fail("--gpu is how many cards, at least 1, not " + std::to_string(*n));
      req.GPUCount = *n;
    } else if (flag == "--card") {
      req.GPUModelCode = base::ToLower(value);
    } else if (flag == "--min-vram") {
      auto n = wholeNumber(value);
      if (!n || *n < 1)
        return base::Fail("--min-vram is whole gigabytes per card, not " + base::Quote(value));
      req.MinVramGB = *n;
    } else if (flag == "--image") {
      req.Image = value;
    } else if (flag == "--region") {
      req.Regions.push_back(value);
    } else if (flag == "--max-price") {
      // Kept as typed, with no check of the number here. An empty value still sets the optional,
      // which is why launchFrom tests for both unset and empty.
      req.MaxPricePerHour = value;
    } else if (flag == "--name") {
      req.Name = TRY(parseName(value));
    } else if (flag == "--tag") {
      // The new tags are parsed alone first, which settles words such as off, and then once more
      // joined to the present ones, so that duplicates and the limit of eight are judged on the
      // total. Five tags and then four pass separately but fail as nine.
      auto added = TRY(parseTags(value));
      // off, none and an empty list add nothing; what is there stays.
      if (!added.empty()) req.Tags = TRY(parseTags(joinTags(req.Tags, added)));
    }
    // --like, --preset, --at and --when-cheaper are read by launchFrom.
  }
  return wantShell;
}

bool shouldWarnAboutImage(const api::LaunchRequest& req) {
  // An empty image is no choice of image, so it gets no note. The entrypoint is not looked at: a
  // request that has one but no command still gets the note.
  return !req.Image.empty() && req.Image != kDefaultImage && req.Command.empty();
}

void printLaunched(const api::LaunchResult& result) {
  const std::string id = shortID(result.Instance.ID);
  std::printf("Rented %s on %s (%s) at %s USD/hr\n", id.c_str(), base::SafeCell(result.Chosen.Name).c_str(),
              base::SafeCell(result.Chosen.RegionCode).c_str(),
              base::SafeCell(result.Chosen.PricePerHour).c_str());
  if (result.Replayed)
    std::fputs(
        "The first try got through and its answer was lost, so this is that rental. Nothing was rented "
        "twice.\n",
        stdout);
  std::printf("Billing starts once it is running. Stop it with:  zorvan stop %s\n", id.c_str());
}

// Asks at once and then after each pause. An error from Connect ends the wait immediately; it is
// not retried.
Status waitReady(const Context& ctx, const api::Client& client, const std::string& id) {
  const WaitTiming timing = waitTiming();
  const auto deadline = base::Clock::now() + timing.limit;
  // The deadline is tested only before a look, so the whole wait can overrun the limit by one
  // pause and one request.
  while (base::Clock::now() < deadline) {
    auto conn = TRY(client.Connect(ctx, id));
    if (conn.Ready) return {};
    // These states end the wait, since the rental will not become ready from them; any other state
    // is asked about again. The bare state word stands in when there is no detail.
    if (conn.State == "failed" || conn.State == "ended" || conn.State == "interrupted")
      // The control plane's words, kept on the error's one line.
      return base::Fail(base::SafeCell(conn.Detail ? *conn.Detail : conn.State));
    // A false Sleep means that the context ended during the pause, and its error becomes the
    // result. The dereference relies on Err() being set by then.
    if (!ctx.Sleep(timing.poll)) return std::unexpected(*ctx.Err());
  }
  return base::Fail("it did not become reachable within five minutes");
}

// The order matters: a stored request replaces `req` whole, the flags are laid over it, this
// machine's keys go in, and only then is the request scheduled or launched. Each TRY before that
// point leaves with nothing rented.
Status launchFrom(const Context& ctx, const Words& words, const std::string& snapshotID) {
  api::LaunchRequest req = baseRequest(snapshotID);

  // One client for the whole flow, made when first needed: --like and
  // --preset need it before the flags are read, a plain launch after them.
  std::optional<api::Client> signedIn;
  // The pointer leads into signedIn, which outlives all its uses in this function. A failed
  // sign-in returns from the lambda and leaves signedIn empty.
  auto signIn = [&signedIn]() -> base::Result<const api::Client*> {
    if (!signedIn) signedIn = TRY(client());
    return &*signedIn;
  };

  if (auto like = flagValue(words, "--like")) {
    const api::Client& c = *TRY(signIn());
    const std::string id = TRY(resolve(ctx, c, *like));
    auto again = TRY(c.LaunchAgain(ctx, id));
    req = againRequest(again.Request, snapshotID);
    for (const auto& note : again.NotRepeated) std::fprintf(stderr, "note: %s\n", base::SafeCell(note).c_str());
    std::printf("Launching like %s: %lld GPU(s), %s\n", shortID(id).c_str(),
                static_cast<long long>(req.GPUCount), base::SafeCell(req.Image).c_str());
  }

  if (auto preset = flagValue(words, "--preset")) {
    if (std::find(words.begin(), words.end(), "--like") != words.end())
      return base::Fail("use --like or --preset, not both");
    const api::Client& c = *TRY(signIn());
    auto saved = TRY(findPreset(ctx, c, *preset));
    req = againRequest(saved.Request, snapshotID);
    std::printf("Launching %s: %lld GPU(s), %s\n", base::SafeCell(saved.Name).c_str(),
                static_cast<long long>(req.GPUCount), base::SafeCell(req.Image).c_str());
  }

  // Must come after both stored requests, or they would wipe out the flags. With a preset of 8
  // cards, "--gpu 2" launches 2.
  const bool wantShell = TRY(parseLaunch(words, req));
  if (shouldWarnAboutImage(req)) {
    // Standard output is buffered and standard error is not, so without the flush the note could
    // appear ahead of the "Launching" line.
    std::fflush(stdout);
    std::fputs(kImageNote, stderr);
  }

  const api::Client& c = *TRY(signIn());

  // Set after againRequest, which clears the keys of a stored request, so the rental gets the keys
  // of the machine that launches it.
  auto pair = TRY(wgkey::LoadOrCreate());
  req.WGUserPublicKey = pair.Public;

  auto ssh = sshkey::publicSSHKey();
  if (!ssh)
    return std::unexpected(base::Error::Wrap("no SSH public key: " + ssh.error().message(), ssh.error()));
  req.SSHPublicKey = ssh->line;
  if (ssh->created) {
    if (auto path = sshkey::Path())
      std::fprintf(stderr, "No SSH key in ~/.ssh, so Zorvan made one for its rentals: %s\n", path->c_str());
  }

  // Looked at before --at, so the clash between the two is checked here. This branch and the next
  // one return before Launch.
  if (auto wait = flagValue(words, "--when-cheaper")) {
    if (wantShell)
      return base::Fail(
          "--ssh needs the rental now; leave it off with --when-cheaper and connect once it starts");
    if (flagValue(words, "--at")) return base::Fail("use --at or --when-cheaper, not both");
    if (!req.MaxPricePerHour || req.MaxPricePerHour->empty())
      return base::Fail("--when-cheaper needs --max-price: it is the price to wait for");
    auto d = TRY(parseWait(*wait));
    // The wait becomes a fixed instant once, so the UTC time sent and the local time printed are
    // the same moment.
    const Time until = Time::Now().Add(d);
    auto scheduled = TRY(c.WaitForPrice(ctx, base::FormatRFC3339(until.UTC()), req));
    std::printf("Waiting for a card at or under %s USD/hr until %s. Nothing is held until it starts.\n",
                req.MaxPricePerHour->c_str(), localTime(until).c_str());
    scheduleHint(scheduled.ID);
    return {};
  }

  if (auto at = flagValue(words, "--at")) {
    if (wantShell)
      return base::Fail("--ssh needs the rental now; leave it off with --at and connect once it starts");
    const Time start = TRY(parseStartAt(*at, Time::Now()));
    auto scheduled = TRY(c.ScheduleLaunch(ctx, base::FormatRFC3339(start.UTC()), req));
    std::printf("Scheduled %s for %s. Nothing is held until it starts.\n", shortID(scheduled.ID).c_str(),
                localTime(start).c_str());
    scheduleHint(scheduled.ID);
    return {};
  }

  // From here on the rental exists. Its id is printed before the wait because a failure in
  // waitReady or cmdSSH does not stop the rental, and the user needs the id to do so.
  auto result = TRY(c.Launch(ctx, req));
  printLaunched(result);
  if (!wantShell) return {};

  std::fflush(stdout);
  std::fputs("Waiting for it to finish provisioning...\n", stderr);
  TRY(waitReady(ctx, c, result.Instance.ID));
  std::fflush(stdout);
  return cmdSSH(ctx, {result.Instance.ID});
}

Status cmdLaunch(const Context& ctx, const Words& words) { return launchFrom(ctx, words, ""); }

}  // namespace zorvan::cmd
