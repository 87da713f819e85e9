// `status`: whether the service is up, part by part, and how each part fared
// over the last 30 days. It asks without a key, so it works signed out.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/tabwriter.h"
#include "base/utf8.h"
#include "config/config.h"
#include "reports.h"

namespace zorvan::cmd {

namespace {
constexpr std::size_t kStatusWindow = 30;
}  // namespace

std::string statusNow(const std::optional<api::StatusCheck>& current) {
  if (!current) return "not measured";
  if (!current->Fresh) return "no recent check";
  return current->OK ? "up" : "down";
}

std::string pct(double fraction) {
  double tenths = std::floor(fraction * 1000) / 10;
  if (tenths == 0) tenths = 0;  // no "-0.0%"
  char out[64];
  std::snprintf(out, sizeof out, "%.1f%%", tenths);
  return out;
}

std::string statusShare(const api::StatusComponent& c, std::size_t window) {
  // The last `window` entries by place; 128-bit sums never wrap.
  const std::size_t from = c.Days.size() > window ? c.Days.size() - window : 0;
  __int128 checks = 0, ok = 0, expected = 0;
  for (std::size_t i = from; i < c.Days.size(); ++i) {
    checks += c.Days[i].Checks;
    ok += c.Days[i].OK;
    expected += c.Days[i].Expected;
  }
  if (checks == 0) return "not measured yet";
  if (c.Key == "settlement") {
    if (expected == 0) return "not measured yet";
    return pct(std::min(double(checks) / double(expected), 1.0)) + " of expected passes ran";
  }
  return pct(double(ok) / double(checks)) + " of checks passed";
}

Status cmdStatus(const Context& ctx, const Words& words) {
  if (!words.empty()) return base::Fail("usage: zorvan status");
  const config::Config cfg = TRY(config::Load());
  // The status page is public: no key goes with the request.
  const api::Client c = api::New(cfg.API(), "");
  const api::ServiceStatus s = TRY(c.Status(ctx));
  if (!s.CollectingSince) {
    std::fputs("Zorvan is not measuring its status yet.\n", stdout);
    return {};
  }
  base::TabWriter w;
  w.Row({"PART", "NOW", "LAST 30 DAYS"});
  for (const auto& comp : s.Components) {
    w.Row(std::vector<std::string>{base::ToLower(comp.Label), statusNow(comp.Current),
                                   statusShare(comp, kStatusWindow)});
  }
  return w.Flush(stdout);
}

}  // namespace zorvan::cmd
