// `presets`: launches saved in the console, listed, started and forgotten.
#include <cstdio>

#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "common.h"
#include "launch.h"

namespace zorvan::cmd {

namespace {
constexpr char kPresetsUsage[] = "usage: zorvan presets [launch <name> [flags] | rm <name>]";
}

// An empty card reads "any card" and a code is upper-cased, so 8, "h100" and "img" give "8 × H100,
// img".
std::string launchWhat(int64_t count, std::string_view card, std::string_view image) {
  const std::string shown = card.empty() ? "any card" : base::ToUpper(card);
  return std::to_string(count) + " \u00d7 " + shown + ", " + std::string(image);
}

// A count of zero or less is shown as 1.
std::string presetWhat(const api::LaunchRequest& req) {
  return launchWhat(req.GPUCount > 0 ? req.GPUCount : 1, req.GPUModelCode, req.Image);
}

// Both sides are lower-cased, but only the asked name is trimmed. An exact match returns at once,
// even when earlier entries already fit as prefixes; the prefix matches count only once the whole
// list has shown no exact one. The pointers reach into `list`, and the result is a copy.
base::Result<api::LaunchPreset> pickPreset(const std::vector<api::LaunchPreset>& list,
                                           const std::string& name) {
  const std::string want = base::ToLower(base::TrimSpace(name));
  std::vector<const api::LaunchPreset*> candidates;
  for (const auto& p : list) {
    const std::string have = base::ToLower(p.Name);
    if (have == want) return p;
    // Every name starts with the empty string, so without this guard a blank name would pick the
    // sole preset of a one-entry list.
    if (!want.empty() && have.starts_with(want)) candidates.push_back(&p);
  }
  if (candidates.size() == 1) return *candidates[0];
  if (candidates.empty())
    return base::Fail("no saved launch called " + base::Quote(name) +
                      ": save one from Launch in the console");
  return base::Fail(base::Quote(name) + " matches " + std::to_string(candidates.size()) +
                    " saved launches; use more of the name");
}

base::Result<api::LaunchPreset> findPreset(const Context& ctx, const api::Client& client,
                                           const std::string& name) {
  auto list = TRY(client.LaunchPresets(ctx));
  return pickPreset(list, name);
}

Status cmdPresets(const Context& ctx, const Words& words) {
  // Handed on before a client is made: `presets launch ft --image x` becomes `--preset ft --image
  // x`. A lone `launch` has too few words for this branch and fails the size check below.
  if (words.size() >= 2 && words[0] == "launch") {
    Words line = {"--preset", words[1]};
    line.insert(line.end(), words.begin() + 2, words.end());
    return cmdLaunch(ctx, line);
  }
  auto c = TRY(client());
  auto list = TRY(c.LaunchPresets(ctx));
  if (!words.empty()) {
    if (words.size() != 2 || words[0] != "rm") return base::Fail(kPresetsUsage);
    // A prefix is enough here too, if it fits just one preset. Names may repeat, so the removal
    // goes by ID.
    auto p = TRY(pickPreset(list, words[1]));
    TRY(c.RemoveLaunchPreset(ctx, p.ID));
    std::printf("Forgot %s. Rentals started from it keep running.\n", base::Quote(p.Name).c_str());
    return {};
  }
  if (list.empty()) {
    std::fputs(
        "No saved launches. Save one from Launch in the console, then start it with: zorvan presets "
        "launch <name>\n",
        stdout);
    return {};
  }
  base::TabWriter w;
  w.Row({"NAME", "LAUNCHES"});
  for (const auto& p : list) w.Row(std::vector<std::string>{p.Name, presetWhat(p.Request)});
  return w.Flush(stdout);
}

}  // namespace zorvan::cmd
