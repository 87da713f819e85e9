// Signing in: the signed-in client, `login` and `whoami`.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/client.h"
#include "base/tabwriter.h"
#include "commands.h"
#include "common.h"
#include "config/config.h"
#include "zorvan/endpoints.h"

namespace zorvan::cmd {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// Every key of the control plane begins with this.
constexpr std::string_view kKeyPrefix = "zorvan_";

constexpr char kNoKeyEntered[] = "no key entered";
constexpr char kLoginCancelled[] = "login cancelled";

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void writeErr(const std::string& s) {
  std::fflush(stderr);
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

enum class LineRead { kLine, kEnded, kCancelled };

// Reads one line of standard input (without its line feed): kEnded when the
// input ended before anything was read, kCancelled when `ctx` ended first.
// A plain blocking read would hold the prompt until a line or the end of
// input came, whatever the user pressed: an interrupt only ends the context.
// So each byte is read only once standard input has it, waiting on the
// context beside it (a signal wins over input that is waiting too).
LineRead readLine(const Context& ctx, std::string& line) {
  line.clear();
  bool any = false;
  char c;
  for (;;) {
    if (!base::WaitReadable(ctx, STDIN_FILENO)) return LineRead::kCancelled;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return any ? LineRead::kLine : LineRead::kEnded;
    any = true;
    if (c == '\n') return LineRead::kLine;
    line += c;
  }
}

// Switches the terminal's echo off while it lives, when standard input is one.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(0) && ::tcgetattr(0, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      active_ = ::tcsetattr(0, TCSANOW, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (active_) {
      ::tcsetattr(0, TCSANOW, &saved_);
      // The line feed the user typed was not echoed either.
      writeErr("\n");
    }
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Asks for the key: one word on one line, blanks around it cut. An interrupt
// or termination signal while it waits is "login cancelled".
Result<std::string> promptKey(const Context& ctx) {
  std::string line;
  LineRead got;
  {
    // Echo goes off before the prompt shows, so nothing typed after it is
    // ever shown. It comes back when this block ends, on every way out, so
    // the terminal echoes again before any error line is written.
    NoEcho quiet;
    writeErr(std::string("Paste an API key from https://") + endpoints::kSiteHost + "/app/settings/keys: ");
    got = readLine(ctx, line);
  }
  if (got == LineRead::kCancelled) return Fail(kLoginCancelled);
  if (got == LineRead::kEnded) return Fail(kNoKeyEntered);
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !isBlank(line[i])) i++;
  std::string word = line.substr(start, i - start);
  while (i < line.size() && isBlank(line[i])) i++;
  if (word.empty() || i != line.size()) return Fail(kNoKeyEntered);
  return word;
}

}  // namespace

Result<api::Client> client() {
  config::Config cfg = TRY(config::Load());
  std::string key = cfg.Key();
  if (key.empty()) return Fail(kNotSignedIn);
  TRY(config::CheckKey(key));
  return api::New(cfg.API(), std::move(key));
}

Status cmdLogin(const Context& ctx, const Words& words) {
  std::string key;
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] == "--key") key = words[i + 1];
  }
  if (key.empty()) key = TRY(promptKey(ctx));
  TRY(config::CheckKey(key));
  if (!key.starts_with(kKeyPrefix)) {
    return Fail("that does not look like a Zorvan API key (they start with `" + std::string(kKeyPrefix) + "`)");
  }
  config::Config cfg = TRY(config::Load());
  cfg.APIKey = key;
  TRY(cfg.Save());
  // The key is saved before it is checked. An interrupt during the check
  // ends the request at once; the key stays saved, and the message says
  // that it was saved but not checked, so nobody reads it as refused.
  api::Client c = api::New(cfg.API(), key);
  auto me = c.Me(ctx);
  if (!me && ctx.Done()) {
    return Fail(Error::Wrap(std::string("saved, but the key was not checked: ") + kLoginCancelled, me.error()));
  }
  if (!me) return Fail(Error::Wrap("saved, but the key did not work: " + me.error().message(), me.error()));
  std::string path = TRY(config::Path());
  writeOut("Signed in as " + base::SafeCell(me->Name) + " (balance " + base::SafeCell(me->Balance) +
           " USD)\nKey saved to " + path + "\n");
  return {};
}

Status cmdWhoami(const Context& ctx) {
  api::Client c = TRY(client());
  api::Profile me = TRY(c.Me(ctx));
  writeOut(base::SafeCell(me.Name) + "\naccount " + base::SafeCell(me.AccountID) + "\nbalance " +
           base::SafeCell(me.Balance) + " USD\n");
  return {};
}

}  // namespace zorvan::cmd
