// Rental references, the rental list and stopping a rental.
#include <cstdio>
#include <map>
#include <string>

#include "api/client.h"
#include "base/quote.h"
#include "base/tabwriter.h"
#include "base/utf8.h"
#include "commands.h"
#include "common.h"
#include "patterns.h"
#include "watch/money.h"
#include "zorvan/endpoints.h"

namespace zorvan::cmd {

using base::Fail;
using base::Result;

// Shown only, never sent: the guard keeps an id from driving the terminal.
std::string shortID(std::string_view id) { return base::SafeCell(base::ShortID(id)); }

// Turns what the user typed into a rental id. A full UUID is returned as it is, with no request
// and no check that such a rental exists. For other text the list is fetched, and names are tried
// before id prefixes. The pointers reach into `list`, so the id is copied out on return.
Result<std::string> resolve(const Context& ctx, const api::Client& c, std::string_view ref) {
  if (isUUID(ref)) return std::string(ref);
  std::vector<api::Instance> list = TRY(c.Instances(ctx));
  // A name wins over an id prefix.
  std::vector<const std::string*> named;
  for (const auto& inst : list) {
    // Names must match whole and in the same case; a rental without a name is passed over.
    if (inst.Name && *inst.Name == ref) named.push_back(&inst.ID);
  }
  if (named.size() == 1) return *named[0];
  // Names need not be unique. Two rentals with the same name give an error instead of a guess,
  // since `cmdStop` acts on the answer.
  if (named.size() > 1) {
    return Fail(std::to_string(named.size()) + " rentals are called " + base::Quote(ref) +
                "; use the id `zorvan ls` shows");
  }
  std::vector<const std::string*> prefixed;
  for (const auto& inst : list) {
    if (inst.ID.starts_with(ref)) prefixed.push_back(&inst.ID);
  }
  if (prefixed.size() == 1) return *prefixed[0];
  if (prefixed.empty()) return Fail("no rental matching " + base::Quote(ref) + " \u2014 `zorvan ls` shows yours");
  return Fail(base::Quote(ref) + " matches " + std::to_string(prefixed.size()) + " rentals; use more characters");
}

Status cmdList(const Context& ctx) {
  api::Client c = TRY(client());
  std::vector<api::Instance> list = TRY(c.Instances(ctx));
  if (list.empty()) {
    std::string hint = std::string("No rentals yet. Launch one at https://") + endpoints::kSiteHost + "/app/launch\n";
    std::fwrite(hint.data(), 1, hint.size(), stdout);
    return {};
  }
  // Costs are a courtesy: without them the table still shows.
  std::map<std::string, std::string, std::less<>> cost;
  // A failed spend request leaves the map empty, and each COST cell then reads "-".
  if (auto spend = c.SpendByRental(ctx)) {
    for (const auto& s : *spend) {
      auto micros = watch::Micros(s.Amount);
      if (!micros) continue;
      // 10'000 micro-dollars are one cent, so 9'999 shows as "<$0.01" and not as a zero amount.
      // Zero and negative amounts go to Dollars.
      cost[s.InstanceID] = *micros > 0 && *micros < 10'000 ? "<$0.01" : watch::Dollars(*micros);
    }
  }
  base::TabWriter tw;
  tw.Row({"INSTANCE", "NAME", "STATE", "IMAGE", "USD/HR", "COST"});
  for (const auto& inst : list) {
    auto found = cost.find(inst.ID);
    // An empty name is shown like a missing one. A rental absent from the spend answer, or whose
    // amount did not parse, has no entry in `cost` and gets "-".
    tw.Row({shortID(inst.ID), inst.Name && !inst.Name->empty() ? *inst.Name : "-", inst.State, inst.Image,
            inst.AgreedPricePerHour ? *inst.AgreedPricePerHour : "-", found != cost.end() ? found->second : "-"});
  }
  return tw.Flush(stdout);
}

Status cmdStop(const Context& ctx, const Words& words) {
  if (words.empty()) return Fail("usage: zorvan stop <instance>");
  api::Client c = TRY(client());
  std::string id = TRY(resolve(ctx, c, words[0]));
  // The state printed below comes from this answer; the list is not fetched again.
  api::Instance inst = TRY(c.Stop(ctx, id));
  std::string out = shortID(id) + " is " + base::SafeCell(inst.State) +
                    ". The provider picks this up on its next heartbeat, so `zorvan ls`\n"
                    "may still show it running for a few seconds. Billing stopped at this request.\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace zorvan::cmd
