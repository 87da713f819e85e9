// `version` and `--version`, with the release check.
#include <cstdio>
#include <cstdlib>

#include "api/transport.h"
#include "base/output.h"
#include "base/utf8.h"
#include "commands.h"
#include "common.h"
#include "version_check.h"
#include "zorvan/endpoints.h"

namespace zorvan::cmd {

namespace {

constexpr std::size_t kReleaseLimit = 64;
constexpr auto kCheckTime = std::chrono::seconds(3);
// The check's bound is its context's deadline; the exchange itself gets a
// limit far beyond it.
constexpr auto kNoLimit = std::chrono::hours(24);

// `path` brings its own leading "/"; none is added.
std::string siteAddress(std::string_view path) {
  return std::string("https://") + endpoints::kSiteHost + std::string(path);
}

// A variable set to the empty string counts as not set.
bool nonEmpty(const char* v) { return v != nullptr && v[0] != '\0'; }

}  // namespace

std::optional<SemVer> semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto n = wholeNumber(text.substr(0, dot));
    if (!n || *n < 0) return std::nullopt;
    parts[i] = *n;
    if (!last) text.remove_prefix(dot + 1);
  }
  return SemVer{parts[0], parts[1], parts[2]};
}

// Parts compare as numbers, so 1.10.0 is later than 1.9.0, and equal versions give false.
bool newer(std::string_view a, std::string_view b) {
  auto va = semver(a), vb = semver(b);
  if (!va || !vb) return false;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  return va->patch > vb->patch;
}

std::optional<std::string> latestVersion(const base::Context& ctx, const api::HTTPClient& http,
                                         std::string_view base) {
  if (!http.conn) return std::nullopt;
  while (base.ends_with('/')) base.remove_suffix(1);
  const api::Request req{ctx, "GET", std::string(base) + "/latest", {}, std::nullopt};
  std::string body;
  auto out = http.conn->Exchange(req, http.Timeout, false, [&body](long status, std::string_view data) {
    if (status != 200) return false;
    // `body` never grows past the limit, so the subtraction cannot wrap. Once 64 bytes are held,
    // the false below says that no more is wanted.
    body.append(data.substr(0, kReleaseLimit - body.size()));
    return body.size() < kReleaseLimit;
  });
  // The status is tested again because the callback's refusal leaves nothing but an empty body.
  if (out.err || !out.answered || out.status != 200) return std::nullopt;
  std::string_view text = base::TrimSpace(body);
  // Since the text must be a version, an error page sent with status 200 does not reach the user's
  // terminal.
  if (!semver(text)) return std::nullopt;
  return std::string(text);
}

std::string updateNotice(std::string_view latest) {
  return "\nzorvan " + std::string(latest) + " is out. What changed: " + siteAddress("/changelog") +
         "\nUpdate: brew upgrade --cask zorvan, or curl -fsSL " + siteAddress("/install") + " | sh\n";
}

Status cmdVersion(const Context& ctx) {
  // The version line never waits for the check.
  std::printf("%s\n", endpoints::kVersionText);
  // Output that did not get out is the command's error, and the release
  // check is not worth starting for it.
  TRY(base::FlushStdout());
  // Any non-empty value turns the check off, even "0". The version line has been printed by then.
  if (nonEmpty(std::getenv("ZORVAN_NO_UPDATE_CHECK"))) return {};

  const char* override_ = std::getenv("ZORVAN_CLI_BASE");
  const std::string base = nonEmpty(override_) ? override_ : endpoints::kDownloadBase;
  const Context check = ctx.WithTimeout(kCheckTime);
  api::HTTPClient http = api::New("", "").HTTP;
  http.Timeout = kNoLimit;
  auto latest = latestVersion(check, http, base);
  // Comes after the exchange has returned, as cancelling earlier would cut it short.
  check.Cancel();
  // A failed check is silent and the command still succeeds. The notice goes to standard error, so
  // a script reading standard output gets the version line alone.
  if (latest && newer(*latest, endpoints::kVersionText)) {
    std::fputs(updateNotice(*latest).c_str(), stderr);
    std::fflush(stderr);
  }
  return {};
}

}  // namespace zorvan::cmd
